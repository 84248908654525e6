#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/process.h"

namespace hp::platform {
namespace {

using namespace std::chrono_literals;

ProcessOptions sh(std::string script) {
  ProcessOptions o;
  o.program = "sh";
  o.args = {"-c", std::move(script)};
  o.stdoutMode = Output::Capture;
  o.stderrMode = Output::Capture;
  return o;
}

// Polls `cond` until it holds; the test's own time-out catches a hang.
template <typename F>
void eventually(F cond) {
  while (!cond()) std::this_thread::sleep_for(5ms);
}

// The process state letter from /proc, or 0 when the pid no longer exists.
char procState(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!std::getline(f, all)) return 0;
  auto close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? 0 : all[close + 2];
}

// True when `pid` is no child of ours any more (reaped, not a zombie we still hold).
bool reapedByUs(int pid) {
  int st = 0;
  return ::waitpid(pid, &st, WNOHANG) < 0 && errno == ECHILD;
}

TEST(Process, ExitStatus) {
  struct Case {
    std::string script;
    int code, signal;
    std::string text;
  };
  const Case cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
  };
  for (const auto& c : cases) {
    auto r = run(Context::background(), sh(c.script));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status.code, c.code) << c.script;
    EXPECT_EQ(r->status.signal, c.signal) << c.script;
    EXPECT_EQ(r->status.text(), c.text);
    EXPECT_EQ(r->status.success(), c.code == 0);
  }
}

TEST(Process, StartFailures) {
  ProcessOptions missing;
  missing.program = "hp-no-such-program";
  auto r = Process::start(Context::background(), missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "start hp-no-such-program: No such file or directory");

  auto badDir = sh("true");
  badDir.dir = "/nonexistent/folder";
  EXPECT_FALSE(Process::start(Context::background(), badDir));

  auto ended = Context::background().withCancel();
  ended.cancel();
  auto late = Process::start(ended, sh("true"));
  ASSERT_FALSE(late);
  EXPECT_TRUE(is(late.error(), ErrCanceled));
}

// The arguments reach the program as they are: no shell splits, expands or runs them.
TEST(Process, ArgumentsAreNotInterpreted) {
  ProcessOptions o;
  o.program = "printf";
  o.args = {"%s|", "two words", "$HOME", "a;b", "'q'\"", "*", "", "`id`"};
  o.stdoutMode = Output::Capture;
  auto r = run(Context::background(), o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "two words|$HOME|a;b|'q'\"|*||`id`|");
}

TEST(Process, EnvironmentAndWorkingFolder) {
  ::setenv("HP_TEST_INHERITED", "from parent", 1);
  auto added = sh("printf '%s/%s/%s' \"$HP_TEST_INHERITED\" \"$HP_TEST_ADDED\" \"$PWD\"");
  added.env = {{"HP_TEST_ADDED", "first"}, {"HP_TEST_ADDED", "second"}};
  added.dir = "/usr/lib";
  auto r = run(Context::background(), added);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "from parent/second//usr/lib");

  ProcessOptions replaced;
  replaced.program = "/usr/bin/env";
  replaced.replaceEnv = true;
  replaced.env = {{"ONLY", "this one"}};
  replaced.stdoutMode = Output::Capture;
  r = run(Context::background(), replaced);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "ONLY=this one\n");
}

// A child that fills both pipes: reading one to its end before the other would deadlock.
TEST(Process, ChattyChildOnBothStreams) {
  auto o = sh(
      "i=0; while [ $i -lt 4 ]; do head -c 300000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | tr '\\0' e >&2;"
      " i=$((i+1)); done; echo end");
  auto r = run(Context::background(), o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out.size(), 1200004u);
  EXPECT_EQ(r->err.size(), 1200000u);
  EXPECT_EQ(r->out.substr(r->out.size() - 4), "end\n");
  EXPECT_EQ(r->err.find_first_not_of('e'), std::string::npos);
}

TEST(Process, TailKeepsOnlyTheLastBytes) {
  auto o = sh("head -c 1000000 /dev/zero | tr '\\0' x >&2; printf 'last words' >&2");
  o.stderrMode = Output::Tail;
  o.tailBytes = 64;
  auto r = run(Context::background(), o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->err, std::string(54, 'x') + "last words");

  TailBuffer t(4);
  const std::pair<std::string, std::string> steps[] = {{"ab", "ab"}, {"cd", "abcd"}, {"e", "bcde"},
                                                       {"fghij", "ghij"}, {"", "ghij"}, {"k", "hijk"}};
  for (const auto& [write, want] : steps) {
    t.write(write);
    EXPECT_EQ(t.text(), want);
  }
}

TEST(Process, StdinPipe) {
  ProcessOptions o;
  o.program = "cat";
  o.stdinMode = Input::Pipe;
  o.stdoutMode = Output::Capture;
  auto p = Process::start(Context::background(), o);
  ASSERT_TRUE(p);
  // More than a pipe holds, while cat writes it back: both sides must keep moving.
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(p->writeStdin(data));
  p->closeStdin();
  EXPECT_TRUE(p->wait().success());
  EXPECT_EQ(p->stdoutText(), data);
  EXPECT_FALSE(p->writeStdin("more"));

  // A child that has gone: an error, not a SIGPIPE that ends the test program.
  o.program = "true";
  auto gone = Process::start(Context::background(), o);
  ASSERT_TRUE(gone);
  gone->wait();
  auto w = gone->writeStdin(std::string(1 << 17, 'x'));
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message().find("Broken pipe"), std::string::npos);
}

TEST(Process, CancelKillsAndReaps) {
  auto ctx = Context::background().withCancel();
  ProcessOptions o;
  o.program = "sleep";
  o.args = {"100"};
  auto p = Process::start(ctx, o);
  ASSERT_TRUE(p);
  const int pid = p->pid();
  EXPECT_TRUE(p->running());
  ctx.cancel();
  // Reaped without anyone waiting: no zombie in between. running() turns false only after
  // the reaping thread has recorded the status, a moment after /proc forgets the pid.
  eventually([&] { return !p->running(); });
  EXPECT_EQ(procState(pid), 0);
  EXPECT_TRUE(reapedByUs(pid));
  const auto st = p->wait();
  EXPECT_EQ(st.signal, SIGKILL);
}

TEST(Process, DestructorKillsAndReaps) {
  int pid = 0;
  {
    auto p = Process::start(Context::background(), sh("sleep 100"));
    ASSERT_TRUE(p);
    pid = p->pid();
  }
  EXPECT_EQ(procState(pid), 0);
  EXPECT_TRUE(reapedByUs(pid));
}

// Becomes the parent of orphaned grandchildren, so the test can see how they ended.
class Subreaper {
 public:
  Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

int readPid(Process& p) {
  eventually([&] { return p.stdoutText().find('\n') != std::string::npos || !p.running(); });
  return std::stoi(p.stdoutText());
}

TEST(Process, KillEndsTheWholeGroup) {
  Subreaper reaper;
  auto ctx = Context::background().withCancel();
  auto o = sh("sleep 100 & echo $!; wait");
  o.group = ProcessGroup::NewGroup;
  auto p = Process::start(ctx, o);
  ASSERT_TRUE(p);
  const int grandchild = readPid(*p);
  ctx.cancel();
  EXPECT_EQ(p->wait().signal, SIGKILL);
  int st = 0;
  ASSERT_EQ(::waitpid(grandchild, &st, 0), grandchild);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

// A grandchild outside the group keeps the output pipe open after its parent exits; wait()
// follows the output to its end, unless the process was killed.
TEST(Process, KillStopsWaitingForEscapedOutput) {
  Subreaper reaper;
  auto p = Process::start(Context::background(), sh("setsid sleep 100 & echo $!"));
  ASSERT_TRUE(p);
  const int escaped = readPid(*p);
  eventually([&] { return !p->running(); });
  p->kill();
  EXPECT_EQ(p->wait().code, 0);
  ::kill(escaped, SIGKILL);
  int st = 0;
  ::waitpid(escaped, &st, 0);
}

}  // namespace
}  // namespace hp::platform
