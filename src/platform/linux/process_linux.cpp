// Child processes on Linux: posix_spawn, a pidfd to learn of the child's end, and one thread
// per child that reads its output and reaps it.
//
// What this asks of the rest of the program: never set SIGCHLD to SIG_IGN (the kernel would
// reap children behind our back) and never call waitpid(-1, ...).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process.h"
#include "platform/process_child.h"
#include "platform/linux/unique_fd.h"

extern char** environ;

namespace hp::platform {

namespace {

// Called directly: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A close-on-exec pipe whose ends are never 0, 1 or 2: if one of those were free and got
// reused, the dup2 onto the child's standard streams could clobber another pipe end.
Result<std::pair<UniqueFd, UniqueFd>> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errnoError("pipe", errno));
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (auto& e : ends) {
    if (e.get() < 3) {
      const int moved = ::fcntl(e.get(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return fail(errnoError("pipe", errno));
      e = UniqueFd(moved);
    }
  }
  return std::pair{std::move(ends[0]), std::move(ends[1])};
}

// posix_spawn's attribute and file-action objects, released on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actionsInit = false, attrInit = false;
  ~SpawnSetup() {
    if (actionsInit) posix_spawn_file_actions_destroy(&actions);
    if (attrInit) posix_spawnattr_destroy(&attr);
  }
};

std::vector<std::string> buildEnv(const ProcessOptions& o) {
  std::vector<std::string> env;
  if (!o.replaceEnv)
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [k, v] : o.env) {
    const std::string prefix = k + "=";
    std::erase_if(env, [&](const std::string& s) { return s.starts_with(prefix); });
    env.push_back(prefix + v);
  }
  return env;
}

}  // namespace

std::string ExitStatus::text() const {
  if (signal != 0) {
    const char* d = sigdescr_np(signal);
    std::string s = d ? d : fmt::format("signal {}", signal);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return "signal: " + s;
  }
  return fmt::format("exit status {}", code);
}

namespace {

struct LinuxChild final : Process::Impl {
  // One kept stream: read by the I/O thread, read out by anyone under `mu`.
  struct Stream : KeptOutput {
    UniqueFd fd;  // our read end while it is open
  };

  pid_t pid = -1;
  pid_t pgid = 0;  // the child's own group, 0 when it shares ours
  UniqueFd pidfd;
  UniqueFd wakeRead, wakeWrite;
  UniqueFd stdinFd;

  bool reaped = false;
  Stream out, err;

  const KeptOutput& kept(bool e) const override { return e ? err : out; }

  void wake() {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(wakeWrite.get(), &c, 1);  // a full pipe is already a wake-up
  }

  void kill() override {
    {
      std::lock_guard lk(mu);
      if (killed || ioDone) return;
      killed = true;
      // While the child is unreaped its pid (and so its group id) cannot be reused.
      if (!reaped) ::kill(pgid ? -pgid : pid, SIGKILL);
    }
    wake();
  }

  // Reads what is there; false at end of file or on an error.
  bool readSome(Stream& s) {
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(s.fd.get(), buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lk(mu);
        s.keep(std::string_view(buf, static_cast<std::size_t>(n)));
        if (static_cast<std::size_t>(n) < sizeof buf) return true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
  }

  void reap() {
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    std::lock_guard lk(mu);
    reaped = true;
    if (r == pid) {
      if (WIFEXITED(st))
        status = ExitStatus{WEXITSTATUS(st), 0};
      else if (WIFSIGNALED(st))
        status = ExitStatus{-1, WTERMSIG(st)};
    }
    pidfd.reset();
    cv.notify_all();
  }

  // Reads both output pipes and reaps the child, in one thread so that neither a chatty
  // child nor a full pipe can stall the other.
  void loop() override {
    for (;;) {
      pollfd fds[4];
      int n = 0;
      fds[n++] = {wakeRead.get(), POLLIN, 0};
      const int pidAt = pidfd ? n : -1;
      if (pidfd) fds[n++] = {pidfd.get(), POLLIN, 0};
      const int outAt = out.fd ? n : -1;
      if (out.fd) fds[n++] = {out.fd.get(), POLLIN, 0};
      const int errAt = err.fd ? n : -1;
      if (err.fd) fds[n++] = {err.fd.get(), POLLIN, 0};

      if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
        if (errno == EINTR) continue;
        break;  // cannot happen with valid descriptors; fall through to the cleanup below
      }
      if (outAt >= 0 && fds[outAt].revents && !readSome(out)) out.fd.reset();
      if (errAt >= 0 && fds[errAt].revents && !readSome(err)) err.fd.reset();
      if (pidAt >= 0 && fds[pidAt].revents) reap();
      if (fds[0].revents) {
        char buf[64];
        [[maybe_unused]] auto r = ::read(wakeRead.get(), buf, sizeof buf);
      }

      bool stop = false;
      {
        std::lock_guard lk(mu);
        // After a kill the output may be held open by a grandchild that escaped it; take
        // what is already written and stop there.
        stop = reaped && (killed || (!out.fd && !err.fd));
      }
      if (stop) break;
    }
    if (out.fd) readSome(out);
    if (err.fd) readSome(err);
    if (!reaped_locked()) {
      // Only reached if poll failed: still never leave a zombie.
      ::kill(pgid ? -pgid : pid, SIGKILL);
      reap();
    }
    std::lock_guard lk(mu);
    out.fd.reset();
    err.fd.reset();
    ioDone = true;
    cv.notify_all();
  }

  bool reaped_locked() {
    std::lock_guard lk(mu);
    return reaped;
  }
};

LinuxChild& linuxChild(const std::shared_ptr<Process::Impl>& impl) { return static_cast<LinuxChild&>(*impl); }

}  // namespace

Result<Process> Process::start(const Context& ctx, ProcessOptions opts) {
  if (ctx.done()) return fail(ctx.err().wrap(fmt::format("start {}", opts.program)));
  if (opts.program.empty()) return fail("start: no program given");

  auto impl = std::make_shared<LinuxChild>();
  impl->out.mode = opts.stdoutMode;
  impl->err.mode = opts.stderrMode;
  impl->out.tail = TailBuffer(opts.tailBytes);
  impl->err.tail = TailBuffer(opts.tailBytes);

  SpawnSetup setup;
  if (int e = posix_spawn_file_actions_init(&setup.actions); e != 0) return fail(errnoError("spawn", e));
  setup.actionsInit = true;
  if (int e = posix_spawnattr_init(&setup.attr); e != 0) return fail(errnoError("spawn", e));
  setup.attrInit = true;
  auto& fa = setup.actions;

  // The child's ends of the pipes; closed here once the child has its copies.
  UniqueFd childIn, childOut, childErr;
  int e = 0;
  switch (opts.stdinMode) {
    case Input::Null: e = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0); break;
    case Input::Inherit: break;
    case Input::Pipe: {
      HP_TRY(auto p, makePipe());
      childIn = std::move(p.first);
      impl->stdinFd = std::move(p.second);
      e = posix_spawn_file_actions_adddup2(&fa, childIn.get(), 0);
      break;
    }
  }
  if (e != 0) return fail(errnoError("spawn", e));
  auto setOutput = [&](LinuxChild::Stream& s, UniqueFd& childEnd, int target) -> Result<void> {
    int r = 0;
    switch (s.mode) {
      case Output::Discard: r = posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY, 0); break;
      case Output::Inherit: break;
      case Output::Capture:
      case Output::Tail: {
        HP_TRY(auto p, makePipe());
        s.fd = std::move(p.first);
        childEnd = std::move(p.second);
        if (::fcntl(s.fd.get(), F_SETFL, O_NONBLOCK) != 0) return fail(errnoError("pipe", errno));
        r = posix_spawn_file_actions_adddup2(&fa, childEnd.get(), target);
        break;
      }
    }
    if (r != 0) return fail(errnoError("spawn", r));
    return ok();
  };
  HP_CHECK(setOutput(impl->out, childOut, 1));
  HP_CHECK(setOutput(impl->err, childErr, 2));
  // Descriptors opened without close-on-exec elsewhere in the program stay with us.
  if (int r = posix_spawn_file_actions_addclosefrom_np(&fa, 3); r != 0) return fail(errnoError("spawn", r));
  if (!opts.dir.empty()) {
    if (int r = posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str()); r != 0)
      return fail(errnoError("spawn", r));
  }

  // The child starts with default signal handling and nothing blocked, whatever we ignore
  // or block (an ignored SIGPIPE here must not become one in FFmpeg).
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (opts.group == ProcessGroup::NewGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attr, 0);
  } else if (opts.group == ProcessGroup::NewSession) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<char*> argv;
  argv.push_back(opts.program.data());
  for (auto& a : opts.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto envStrings = buildEnv(opts);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  HP_TRY(auto wake, makePipe());
  impl->wakeRead = std::move(wake.first);
  impl->wakeWrite = std::move(wake.second);
  ::fcntl(impl->wakeRead.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(impl->wakeWrite.get(), F_SETFL, O_NONBLOCK);

  pid_t pid = -1;
  const bool search = opts.program.find('/') == std::string::npos;
  const int r = search ? posix_spawnp(&pid, opts.program.c_str(), &fa, &setup.attr, argv.data(), envp.data())
                       : posix_spawn(&pid, opts.program.c_str(), &fa, &setup.attr, argv.data(), envp.data());
  if (r != 0) return fail(errnoError(fmt::format("start {}", opts.program), r));
  childIn.reset();
  childOut.reset();
  childErr.reset();

  impl->pid = pid;
  if (opts.group != ProcessGroup::Inherit) impl->pgid = pid;
  impl->pidfd = UniqueFd(pidfdOpen(pid));
  if (!impl->pidfd) {
    const int err = errno;
    ::kill(impl->pgid ? -impl->pgid : pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return fail(errnoError(fmt::format("start {}: watch", opts.program), err));
  }

  Impl::watch(ctx, impl);
  return Process(std::move(impl));
}

Process::~Process() {
  if (!impl_) return;
  impl_->hook.reset();
  linuxChild(impl_).stdinFd.reset();
  impl_->kill();
  if (impl_->io.joinable()) impl_->io.join();
}

int Process::pid() const { return impl_ ? linuxChild(impl_).pid : -1; }

bool Process::running() const {
  if (!impl_) return false;
  std::lock_guard lk(impl_->mu);
  return !linuxChild(impl_).reaped;
}

Result<void> Process::writeStdin(std::span<const std::uint8_t> data) {
  if (!impl_ || !linuxChild(impl_).stdinFd) return fail("write to child: its input is not open");
  const int fd = linuxChild(impl_).stdinFd.get();

  // A reader that is gone raises SIGPIPE, which would end this whole program. Block it on
  // this thread for the write and take back a SIGPIPE that the write raised.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  const bool wasPending = sigismember(&pendingBefore, SIGPIPE);

  int err = 0;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  if (err == EPIPE && !wasPending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err != 0) return fail(errnoError("write to child", err));
  return ok();
}

void Process::closeStdin() {
  if (impl_) linuxChild(impl_).stdinFd.reset();
}

}  // namespace hp::platform
