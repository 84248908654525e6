// Child processes on Windows: CreateProcessW, each child in a job object of its own that ends
// everything left in it when the job's last handle closes - when the Process goes, or when
// this program dies in any way - so no FFmpeg or system tool outlives us. kill() ends the
// child alone (ProcessGroup::Inherit) or the whole job (NewGroup, NewSession).
//
// Output is read through overlapped named pipes by one thread per child that also waits for
// its end, so neither a chatty child nor a full pipe can stall the other. Only the handles
// meant for the child are inherited (the attribute list names them).
//
// The program and its arguments are quoted by the C runtime's rules, which is how the programs
// we start (FFmpeg, the system tools) read their command line. Batch files are refused: they
// would run through cmd.exe, whose own parsing would reinterpret the arguments.

#include "platform/windows/win.h"

#include <atomic>
#include <cstring>

#include "core/text.h"
#include "platform/process.h"
#include "platform/process_child.h"
#include "platform/windows/process_windows.h"

namespace hp::platform {

using win::UniqueHandle;

namespace win {

std::wstring quoteArg(std::wstring_view a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(a);
  std::wstring out = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t slashes = 0;
    while (i < a.size() && a[i] == L'\\') {
      ++i;
      ++slashes;
    }
    if (i == a.size()) {
      // Doubled, so the closing quote stays a quote.
      out.append(slashes * 2, L'\\');
      break;
    }
    if (a[i] == L'"') {
      out.append(slashes * 2 + 1, L'\\');
      out.push_back(L'"');
    } else {
      out.append(slashes, L'\\');
      out.push_back(a[i]);
    }
  }
  out.push_back(L'"');
  return out;
}

std::wstring commandLine(std::string_view program, const std::vector<std::string>& args) {
  std::wstring line = quoteArg(widen(program));
  for (const auto& a : args) {
    line.push_back(L' ');
    line += quoteArg(widen(a));
  }
  return line;
}

}  // namespace win

namespace {

bool hasSeparator(std::string_view p) { return p.find_first_of("/\\:") != std::string_view::npos; }

bool isFile(const std::wstring& p) {
  const DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program's full path: a path as given (".exe" added when it has no extension and the
// name alone is not a file), a bare name looked up in PATH only - never in the current folder.
Result<std::wstring> findProgram(const std::string& program) {
  const std::wstring w = win::widen(program);
  if (hasSeparator(program)) {
    if (isFile(w)) return w;
    if (std::filesystem::path(w).extension().empty() && isFile(w + L".exe")) return w + L".exe";
    return fail(win::windowsError("start " + program, ERROR_FILE_NOT_FOUND));
  }
  const DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(n, L'\0');
  if (n) path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), n));
  wchar_t found[MAX_PATH * 4];
  const DWORD got = ::SearchPathW(path.c_str(), w.c_str(), L".exe", static_cast<DWORD>(std::size(found)), found, nullptr);
  if (got == 0 || got >= std::size(found)) return fail(win::windowsError("start " + program, ERROR_FILE_NOT_FOUND));
  return std::wstring(found, got);
}

// Environment names compare without case on Windows.
bool sameName(std::wstring_view entry, std::wstring_view name) {
  if (entry.size() <= name.size() || entry[name.size()] != L'=') return false;
  return ::CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(),
                                static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

std::wstring buildEnv(const ProcessOptions& o) {
  std::vector<std::wstring> env;
  if (!o.replaceEnv) {
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
      for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) env.emplace_back(p);
      ::FreeEnvironmentStringsW(block);
    }
  }
  for (const auto& [k, v] : o.env) {
    const std::wstring name = win::widen(k);
    std::erase_if(env, [&](const std::wstring& e) { return sameName(e, name); });
    env.push_back(name + L"=" + win::widen(v));
  }
  std::wstring block;
  for (const auto& e : env) {
    block += e;
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

SECURITY_ATTRIBUTES inheritable() { return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

Result<UniqueHandle> openNul(bool write) {
  auto sa = inheritable();
  UniqueHandle h(::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fail(win::lastError("open NUL"));
  return h;
}

// An inheritable copy of one of our standard handles, or NUL when we have none.
Result<UniqueHandle> inheritStd(DWORD which, bool write) {
  const HANDLE h = ::GetStdHandle(which);
  if (h && h != INVALID_HANDLE_VALUE) {
    HANDLE dup = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
      return UniqueHandle(dup);
  }
  return openNul(write);
}

// One overlapped named pipe: our end (`ours`, overlapped, not inherited) and the child's
// (`theirs`, inheritable). `childReads` picks the direction.
Result<std::pair<UniqueHandle, UniqueHandle>> makePipe(bool childReads) {
  static std::atomic<unsigned> counter{0};
  const std::wstring name = win::widen(fmt::format("\\\\.\\pipe\\hearthplay-{}-{}-{}", ::GetCurrentProcessId(),
                                                   counter.fetch_add(1), ::GetTickCount64()));
  UniqueHandle ours(::CreateNamedPipeW(
      name.c_str(), (childReads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64 * 1024, 64 * 1024, 0, nullptr));
  if (!ours) return fail(win::lastError("pipe"));
  auto sa = inheritable();
  UniqueHandle theirs(::CreateFileW(name.c_str(), childReads ? GENERIC_READ : GENERIC_WRITE, 0, &sa, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!theirs) return fail(win::lastError("pipe"));
  return std::pair{std::move(ours), std::move(theirs)};
}

// The attribute list that limits inheritance to the given handles.
struct AttributeList {
  std::vector<std::uint8_t> storage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  std::vector<HANDLE> handles;
  ~AttributeList() {
    if (list) ::DeleteProcThreadAttributeList(list);
  }
  bool init(std::vector<HANDLE> hs) {
    handles = std::move(hs);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage.resize(size);
    auto* l = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(l, 1, 0, &size)) return false;
    list = l;
    return ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                       handles.size() * sizeof(HANDLE), nullptr, nullptr);
  }
};

}  // namespace

std::string ExitStatus::text() const {
  if (signal != 0) return fmt::format("signal: {}", signal);
  // NTSTATUS failures (an access violation is 0xC0000005) read best in hex.
  if (code < 0) return fmt::format("exit status 0x{:08x}", static_cast<std::uint32_t>(code));
  return fmt::format("exit status {}", code);
}

namespace {

struct WindowsChild final : Process::Impl {
  struct Stream : KeptOutput {
    UniqueHandle pipe;  // our end while it is open
    UniqueHandle event;
    OVERLAPPED ov{};
    bool pending = false;
    char buf[64 * 1024];
  };

  UniqueHandle process;
  UniqueHandle job;
  DWORD pid = 0;
  bool group = false;  // kill() ends the whole job
  UniqueHandle wakeEvent;
  UniqueHandle stdinPipe;
  UniqueHandle stdinEvent;

  bool exited = false;
  Stream out, err;

  const KeptOutput& kept(bool e) const override { return e ? err : out; }

  void kill() override {
    {
      std::lock_guard lk(mu);
      if (killed || ioDone) return;
      killed = true;
      // Our handle keeps the process (and its id) from being reused while it is unreaped.
      if (!exited) {
        if (group)
          ::TerminateJobObject(job.get(), 1);
        else
          ::TerminateProcess(process.get(), 1);
      }
    }
    ::SetEvent(wakeEvent.get());
  }

  // Starts the next read; false at end of file or on an error (the stream is closed then).
  bool issue(Stream& s) {
    std::memset(&s.ov, 0, sizeof s.ov);
    s.ov.hEvent = s.event.get();
    if (::ReadFile(s.pipe.get(), s.buf, sizeof s.buf, nullptr, &s.ov) || ::GetLastError() == ERROR_IO_PENDING) {
      s.pending = true;  // done or not, the event says so
      return true;
    }
    s.pipe.reset();
    return false;
  }

  // The read finished: keeps its bytes and starts the next one.
  void complete(Stream& s) {
    DWORD n = 0;
    const bool okRead = ::GetOverlappedResult(s.pipe.get(), &s.ov, &n, FALSE);
    s.pending = false;
    if (n > 0) {
      std::lock_guard lk(mu);
      s.keep(std::string_view(s.buf, n));
    }
    if (!okRead) {
      s.pipe.reset();
      return;
    }
    issue(s);
  }

  // Cancels a read still in flight and waits until the system lets go of its buffer.
  void finish(Stream& s) {
    if (!s.pipe) return;
    if (s.pending) {
      ::CancelIoEx(s.pipe.get(), &s.ov);
      DWORD n = 0;
      ::GetOverlappedResult(s.pipe.get(), &s.ov, &n, TRUE);
      s.pending = false;
      if (n > 0) {
        std::lock_guard lk(mu);
        s.keep(std::string_view(s.buf, n));
      }
    }
    s.pipe.reset();
  }

  void loop() override {
    if (out.pipe) issue(out);
    if (err.pipe) issue(err);
    for (;;) {
      HANDLE hs[4];
      DWORD n = 0;
      hs[n++] = wakeEvent.get();
      bool exitedNow;
      {
        std::lock_guard lk(mu);
        exitedNow = exited;
      }
      const int procAt = exitedNow ? -1 : static_cast<int>(n);
      if (!exitedNow) hs[n++] = process.get();
      const int outAt = out.pipe ? static_cast<int>(n) : -1;
      if (out.pipe) hs[n++] = out.event.get();
      const int errAt = err.pipe ? static_cast<int>(n) : -1;
      if (err.pipe) hs[n++] = err.event.get();

      const DWORD r = ::WaitForMultipleObjects(n, hs, FALSE, INFINITE);
      if (r == WAIT_FAILED) break;
      const int at = static_cast<int>(r - WAIT_OBJECT_0);
      if (at == outAt) complete(out);
      if (at == errAt) complete(err);
      if (at == procAt) {
        DWORD code = 0;
        ::GetExitCodeProcess(process.get(), &code);
        std::lock_guard lk(mu);
        exited = true;
        status = ExitStatus{static_cast<int>(code), 0};
        cv.notify_all();
      }
      bool stop = false;
      {
        std::lock_guard lk(mu);
        // After a kill the output may be held open by a grandchild that escaped it; take
        // what is already there and stop.
        stop = exited && (killed || (!out.pipe && !err.pipe));
      }
      if (stop) break;
    }
    {
      std::lock_guard lk(mu);
      if (!exited) {
        // Only reached if the wait failed: still never leave the child behind.
        ::TerminateJobObject(job.get(), 1);
        ::WaitForSingleObject(process.get(), INFINITE);
        DWORD code = 0;
        ::GetExitCodeProcess(process.get(), &code);
        exited = true;
        status = ExitStatus{static_cast<int>(code), 0};
      }
    }
    finish(out);
    finish(err);
    std::lock_guard lk(mu);
    ioDone = true;
    cv.notify_all();
  }
};

WindowsChild& windowsChild(const std::shared_ptr<Process::Impl>& impl) { return static_cast<WindowsChild&>(*impl); }

}  // namespace

Result<Process> Process::start(const Context& ctx, ProcessOptions opts) {
  if (ctx.done()) return fail(ctx.err().wrap(fmt::format("start {}", opts.program)));
  if (opts.program.empty()) return fail("start: no program given");
  HP_TRY(std::wstring exe, findProgram(opts.program));
  const std::string ext = win::narrow(std::filesystem::path(exe).extension().native());
  if (equalFold(ext, ".bat") || equalFold(ext, ".cmd"))
    return failf("start {}: batch files are not started directly", opts.program);

  auto impl = std::make_shared<WindowsChild>();
  impl->out.mode = opts.stdoutMode;
  impl->err.mode = opts.stderrMode;
  impl->out.tail = TailBuffer(opts.tailBytes);
  impl->err.tail = TailBuffer(opts.tailBytes);
  impl->group = opts.group != ProcessGroup::Inherit;

  // The child's ends; closed here once the child has its copies.
  UniqueHandle childIn, childOut, childErr;
  switch (opts.stdinMode) {
    case Input::Null: {
      HP_TRY(childIn, openNul(false));
      break;
    }
    case Input::Inherit: {
      HP_TRY(childIn, inheritStd(STD_INPUT_HANDLE, false));
      break;
    }
    case Input::Pipe: {
      HP_TRY(auto p, makePipe(true));
      impl->stdinPipe = std::move(p.first);
      childIn = std::move(p.second);
      impl->stdinEvent.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!impl->stdinEvent) return fail(win::lastError("event"));
      break;
    }
  }
  auto setOutput = [&](WindowsChild::Stream& s, UniqueHandle& childEnd, DWORD which) -> Result<void> {
    switch (s.mode) {
      case Output::Discard: {
        HP_TRY(childEnd, openNul(true));
        break;
      }
      case Output::Inherit: {
        HP_TRY(childEnd, inheritStd(which, true));
        break;
      }
      case Output::Capture:
      case Output::Tail: {
        HP_TRY(auto p, makePipe(false));
        s.pipe = std::move(p.first);
        childEnd = std::move(p.second);
        s.event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!s.event) return fail(win::lastError("event"));
        break;
      }
    }
    return ok();
  };
  HP_CHECK(setOutput(impl->out, childOut, STD_OUTPUT_HANDLE));
  HP_CHECK(setOutput(impl->err, childErr, STD_ERROR_HANDLE));

  impl->wakeEvent.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!impl->wakeEvent) return fail(win::lastError("event"));

  impl->job.reset(::CreateJobObjectW(nullptr, nullptr));
  if (!impl->job) return fail(win::lastError(fmt::format("start {}: job", opts.program)));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(impl->job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return fail(win::lastError(fmt::format("start {}: job", opts.program)));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = childIn.get();
  si.StartupInfo.hStdOutput = childOut.get();
  si.StartupInfo.hStdError = childErr.get();
  std::vector<HANDLE> inherit;
  for (HANDLE h : {childIn.get(), childOut.get(), childErr.get()})
    if (std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  AttributeList attrs;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  if (attrs.init(inherit)) {
    si.lpAttributeList = attrs.list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  } else {
    si.StartupInfo.cb = sizeof si.StartupInfo;
  }
  // No console window ever shows for a child; a new session has no console at all.
  if (opts.group == ProcessGroup::NewSession)
    flags |= DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  else
    flags |= CREATE_NO_WINDOW | (opts.group == ProcessGroup::NewGroup ? CREATE_NEW_PROCESS_GROUP : 0);

  std::wstring cmdline = win::commandLine(opts.program, opts.args);
  std::wstring env = buildEnv(opts);
  std::wstring dir = opts.dir.native();
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe.c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags, env.data(),
                        dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi)) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_DIRECTORY)
      return fail(win::windowsError(fmt::format("start {}: working folder {}", opts.program, win::pathText(opts.dir)), e));
    return fail(win::windowsError(fmt::format("start {}", opts.program), e));
  }
  impl->process.reset(pi.hProcess);
  UniqueHandle thread(pi.hThread);
  impl->pid = pi.dwProcessId;
  if (!::AssignProcessToJobObject(impl->job.get(), pi.hProcess)) {
    const DWORD e = ::GetLastError();
    ::TerminateProcess(pi.hProcess, 1);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    return fail(win::windowsError(fmt::format("start {}: job", opts.program), e));
  }
  ::ResumeThread(thread.get());
  childIn.reset();
  childOut.reset();
  childErr.reset();

  Impl::watch(ctx, impl);
  return Process(std::move(impl));
}

Process::~Process() {
  if (!impl_) return;
  impl_->hook.reset();
  windowsChild(impl_).stdinPipe.reset();
  impl_->kill();
  if (impl_->io.joinable()) impl_->io.join();
  // Closing the job ends whatever the child left running in it.
  windowsChild(impl_).job.reset();
}

int Process::pid() const { return impl_ ? static_cast<int>(windowsChild(impl_).pid) : -1; }

bool Process::running() const {
  if (!impl_) return false;
  std::lock_guard lk(impl_->mu);
  return !windowsChild(impl_).exited;
}

Result<void> Process::writeStdin(std::span<const std::uint8_t> data) {
  if (!impl_ || !windowsChild(impl_).stdinPipe) return fail("write to child: its input is not open");
  auto& c = windowsChild(impl_);
  while (!data.empty()) {
    OVERLAPPED ov{};
    ov.hEvent = c.stdinEvent.get();
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
    DWORD n = 0;
    if (!::WriteFile(c.stdinPipe.get(), data.data(), chunk, nullptr, &ov) && ::GetLastError() != ERROR_IO_PENDING)
      return fail(win::lastError("write to child"));
    if (!::GetOverlappedResult(c.stdinPipe.get(), &ov, &n, TRUE)) return fail(win::lastError("write to child"));
    data = data.subspan(n);
  }
  return ok();
}

void Process::closeStdin() {
  if (impl_) windowsChild(impl_).stdinPipe.reset();
}

}  // namespace hp::platform
