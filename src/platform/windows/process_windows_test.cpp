/*
 * Starts a real helper program through the process API and checks what comes back: arguments,
 * piped data, exit codes, environment, start errors and the ways a child is ended. child() builds
 * the options with both outputs captured, and the first argument tells the helper what to do.
 * Tests use run() when only the result matters and Process::start when they must act on a live
 * child. endsWithin() works from a bare process id, for processes that have no Process object here
 * to ask. The helper must lie in the test program's own folder.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/files.h"
#include "core/testing/tempdir.h"
#include "platform/foreground.h"
#include "platform/windows/win.h"

namespace hp::platform {
namespace {
using namespace std::chrono_literals;

// The helper program sits beside the test program.
std::string childPath() {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return win::pathText(std::filesystem::path(self).parent_path() / L"hp_win_child.exe");
}

ProcessOptions child(std::vector<std::string> args) {
  ProcessOptions o;
  o.program = childPath();
  o.args = std::move(args);
  o.stdoutMode = Output::Capture;
  o.stderrMode = Output::Capture;
  return o;
}

// Waits (generously) until the process is gone.
bool endsWithin(std::uint32_t pid, std::chrono::milliseconds limit) {
  // SYNCHRONIZE is the only right a wait needs. While the handle is open the id can't pass to
  // another process.
  win::UniqueHandle h(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!h) return true;  // already gone
  return ::WaitForSingleObject(h.get(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

// In the sample with escaped quotes, quoteArg turns the single backslash before a quote into
// three, but leaves the pair before "slash" as two, since no quote follows them.
TEST(WindowsProcess, ArgumentsArriveAsGiven) {
  // What the C runtime's parser is known to trip over: spaces, quotes, backslashes before
  // quotes and at the end, empty arguments, text beyond ASCII.
  const std::vector<std::string> args = {"plain", "", "two words", "quote\"inside", "trailing\\",
                                         "back\\\\slash \\\"quoted\\\"", "tab\there", "ünïcødé", "-i", "C:\\a b\\c"};
  // "args" selects the helper's mode and is not echoed, so the expected text is built from `args`
  // alone. The empty argument must come back as a blank line, which shows it was not dropped.
  std::vector<std::string> all = {"args"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = run(Context::background(), child(all));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->status.success()) << r->status.text() << " " << r->err;
  std::string want;
  for (const auto& a : args) want += a + "\n";
  EXPECT_EQ(r->out, want);
}

TEST(WindowsProcess, InputOutputExitCodesAndEnvironment) {
  {
    auto p = Process::start(Context::background(), [] {
      auto o = child({"cat"});
      o.stdinMode = Input::Pipe;
      return o;
    }());
    ASSERT_TRUE(p) << p.error().message();
    // 307200 bytes against pipe buffers of 64 KiB: the write can finish only because the reader
    // thread drains the echoed output meanwhile.
    std::string big(300 * 1024, 'x');  // more than the pipe holds at once
    ASSERT_TRUE(p->writeStdin(big));
    // The helper sees end of input only now; with the pipe still open it would go on waiting for
    // more.
    p->closeStdin();
    EXPECT_TRUE(p->wait().success());
    EXPECT_EQ(p->stdoutText().size(), big.size());
  }
  auto code = run(Context::background(), child({"exit", "7"}));
  ASSERT_TRUE(code);
  EXPECT_EQ(code->status.code, 7);
  EXPECT_EQ(code->status.text(), "exit status 7");

  auto tail = child({"stderr", "0123456789"});
  tail.stderrMode = Output::Tail;
  tail.tailBytes = 4;
  auto t = run(Context::background(), tail);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->err, "6789");

  auto env = child({"env", "HP_CHILD_TEST"});
  // buildEnv removes an entry whose name matches before adding the new one, so a single variable
  // is left, holding "second".
  env.env = {{"HP_CHILD_TEST", "first"}, {"hp_child_test", "second"}};  // names ignore case
  auto e = run(Context::background(), env);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->out, "second\n");
  // Nothing inherited and nothing added: the child gets an empty environment block and must still
  // start.
  env.env.clear();
  env.replaceEnv = true;
  e = run(Context::background(), env);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->out, "<unset>\n");
}

TEST(WindowsProcess, StartFailuresAreErrors) {
  ProcessOptions none;
  none.program = "C:\\no\\such\\program.exe";
  auto missing = Process::start(Context::background(), none);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrNotExist)) << missing.error().message();

  // The program itself exists, so this failure comes from CreateProcessW refusing the folder.
  auto badDir = child({"exit", "0"});
  badDir.dir = "C:\\no\\such\\folder";
  EXPECT_FALSE(Process::start(Context::background(), badDir));

  ProcessOptions bat;
  testing::TempDir d;
  // The file has to exist, because the program lookup comes before the extension check and would
  // otherwise fail with "not found".
  ASSERT_TRUE(writeFileAtomic(d.path / "x.bat", std::string_view("@echo hi\r\n")));
  bat.program = win::pathText(d.path / "x.bat");
  auto b = Process::start(Context::background(), bat);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message().find("batch files"), std::string::npos);

  Context done = Context::background().withCancel();
  done.cancel();
  EXPECT_FALSE(Process::start(done, child({"exit", "0"})));
}

TEST(WindowsProcess, KillCancelAndDestructionEndTheChild) {
  auto p = Process::start(Context::background(), child({"sleep", "60000"}));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->running());
  p->kill();
  // A killed child is ended with exit code 1, so it can't pass for a success.
  EXPECT_FALSE(p->wait().success());
  EXPECT_FALSE(p->running());

  Context ctx = Context::background().withCancel();
  auto q = Process::start(ctx, child({"sleep", "60000"}));
  ASSERT_TRUE(q);
  ctx.cancel();
  EXPECT_FALSE(q->wait().success());

  // Copied out of the block because the Process, whose destructor is under test, is gone after it.
  std::uint32_t pid = 0;
  {
    auto r = Process::start(Context::background(), child({"sleep", "60000"}));
    ASSERT_TRUE(r);
    pid = static_cast<std::uint32_t>(r->pid());
  }
  EXPECT_TRUE(endsWithin(pid, 10s));
}

TEST(WindowsProcess, AKilledParentLeavesNoChild) {
  testing::TempDir d;
  const auto pidFile = d.path / "grandchild.pid";
  auto parent = Process::start(Context::background(), child({"parent", win::pathText(pidFile)}));
  ASSERT_TRUE(parent) << parent.error().message();
  std::string text;
  // Up to 300 tries 100 ms apart, about 30 seconds, leaving at the first non-empty read.
  for (int i = 0; i < 300 && text.empty(); ++i) {
    if (auto t = readFile(pidFile)) text = *t;
    if (text.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(text.empty()) << "the parent never started its child: " << parent->stderrText();
  const auto grandchild = static_cast<std::uint32_t>(std::stoul(text));
  // endsWithin() also returns true for an id that can't be opened, so the check below means
  // something only if the grandchild was alive here.
  ASSERT_TRUE(ProcessAlive(grandchild));
  // The parent ends abruptly (its own group: only it), with no chance to clean up...
  parent->kill();
  // `parent` stays in scope, so the job this test holds is still open and can't be what ends the
  // grandchild.
  parent->wait();
  // ...and the job it made for its child goes with it.
  EXPECT_TRUE(endsWithin(grandchild, 20s));
}

}  // namespace
}  // namespace hp::platform
