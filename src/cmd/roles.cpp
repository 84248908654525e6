#include "cmd/roles.h"

#include <iostream>
#include <thread>

#include "app/app.h"
#include "core/files.h"
#include "install/install.h"
#include "platform/env.h"
#include "ui/page.h"
#include "ui/terminal.h"
#include "ui/ui.h"

namespace hp::cmd {
namespace fs = std::filesystem;

namespace {

ui::PageState pageState(const install::Job& job) {
  auto s = job.status();
  return {s.Step, s.Note, s.Done, s.Error};
}

// Where the questions are asked when there is no setup page: the desktop's boxes, else the
// terminal.
struct Asker {
  platform::Desktop* desktop = nullptr;
  bool confirm(std::string_view text) const {
    return desktop ? desktop->confirm(text) : ui::askYesNo(std::cin, std::cout, text);
  }
  void tell(std::string_view text, platform::MessageKind kind) const {
    if (desktop)
      desktop->message(text, kind);
    else
      (kind == platform::MessageKind::Error ? std::cerr : std::cout) << text << "\n";
  }
};

std::unique_ptr<platform::Desktop> openIfAny(platform::DesktopOpener open, const Options& o, const Logger& log) {
  if (!open || o.headless) return nullptr;
  Error why("no desktop");
  auto d = open(&why);
  if (!d) log.info("no desktop: asking on the terminal", {{"err", why}});
  return d;
}

// Runs `work` for the page in the background. Joined before the role returns, also when the
// page was closed early: the program is never left half installed or half removed.
class Worker {
 public:
  ~Worker() {
    if (t_.joinable()) t_.join();
  }
  Result<void> start(std::function<void()> work) {
    if (t_.joinable()) return fail("already started");
    t_ = std::thread(std::move(work));
    return ok();
  }
  void join() {
    if (t_.joinable()) t_.join();
  }

 private:
  std::thread t_;
};

}  // namespace

RunOutcome runInstaller(const Options& o, platform::DesktopOpener openDesktop) {
  const fs::path data = o.data;
  if (auto r = createDirs(data); !r) return {1, r.error().wrap("create data folder")};
  auto opened = openLog(data);
  if (!opened) return {1, opened.error()};
  const Logger log = opened->log;

  install::Job job;
  install::PerformOptions po;
  po.install.version = std::string(app::Version);
  po.install.log = log;
  po.elevate = install::elevateInstalled(log);

  auto desktop = openIfAny(openDesktop, o, log);
  bool shown = false;
  {
    Worker worker;
    if (desktop) {
      ui::PageOptions page;
      page.Uninstall = false;
      page.DataDir = data;
      page.Start = [&](bool) {
        return worker.start([&] { job.finish(install::performInstall(po, job)); });
      };
      page.Status = [&job] { return pageState(job); };
      ui::Page p(*desktop, std::move(page), log);
      shown = p.Run();
    }
    worker.join();
  }
  const Asker ask{desktop.get()};
  if (!shown) {
    if (!ask.confirm(ui::InstallQuestionText)) return {0, std::nullopt};
    job.finish(install::performInstall(po, job));
  }

  const auto st = job.status();
  if (!st.Done) return {0, std::nullopt};
  if (!st.Error.empty()) {
    if (!shown) ask.tell(ui::errorText(Error(st.Error)), platform::MessageKind::Error);
    return {1, Error("install failed: " + st.Error)};
  }
  if (!shown && !st.Note.empty()) ask.tell(st.Note, platform::MessageKind::Info);
  if (auto r = install::Launch(po.install.paths.exe, {"--first-run"}); !r) return {1, r.error()};
  return {0, std::nullopt};
}

RunOutcome runUninstall(const Options& o, platform::DesktopOpener openDesktop) {
  // Not in the data folder, which may be about to go; the runtime folder is this user's own.
  fs::path logDir = platform::EnvOr("XDG_RUNTIME_DIR");
  if (logDir.empty() || !logDir.is_absolute()) logDir = fs::temp_directory_path();
  auto opened = openLog(logDir);
  if (!opened) return {1, opened.error()};
  const Logger log = opened->log;

  install::Job job;
  // Held until this process ends, so that no server starts while the files go.
  std::unique_ptr<platform::InstanceLock> lock;
  auto work = [&](bool deleteData) {
    job.step("Removing Hearthplay");
    install::UninstallOptions uo;
    uo.deleteData = deleteData;
    uo.dataDir = o.data;
    uo.log = log;
    uo.elevate = install::elevateInstalled(log);
    uo.release = [&o, log](const Context& ctx) { return app::ReleaseSecureAddress(ctx, o.data, log); };
    auto r = install::Uninstall(uo);
    if (r) {
      lock = std::move(*r);
      if (auto note = install::driverLeftNote(); !note.empty()) job.note(note);
      job.finish(ok());
    } else {
      job.finish(fail(r.error()));
    }
  };

  auto desktop = openIfAny(openDesktop, o, log);
  bool shown = false;
  {
    Worker worker;
    if (desktop) {
      ui::PageOptions page;
      page.Uninstall = true;
      page.DataDir = o.data;
      page.Start = [&](bool deleteData) { return worker.start([&work, deleteData] { work(deleteData); }); };
      page.Status = [&job] { return pageState(job); };
      ui::Page p(*desktop, std::move(page), log);
      shown = p.Run();
    }
    worker.join();
  }
  if (shown) return {0, std::nullopt};

  const Asker ask{desktop.get()};
  if (!ask.confirm(ui::RemoveQuestionText)) return {0, std::nullopt};
  work(ask.confirm(ui::DeleteDataQuestionText));
  const auto st = job.status();
  if (!st.Error.empty()) return {1, Error("uninstall failed: " + st.Error), desktop != nullptr};
  std::string text(ui::RemovedText);
  if (!st.Note.empty()) text += "\n\n" + st.Note;
  ask.tell(text, platform::MessageKind::Info);
  return {0, std::nullopt};
}

RunOutcome runElevated(const Options& o) {
  // As root, nothing is written into the person's folders (a root-owned log there would shut
  // the server out of it): the log goes to standard error, read by the copy that asked.
  const Logger log(stderrSink(), Level::Info);
  if (!platform::RunningElevated()) log.warn("elevated setup: not running with administrator rights");
  if (o.removeFirewall) {
    (void)install::RemoveFirewallRules(install::Current().exe, log);
    return {0, std::nullopt};
  }
  install::ElevatedOptions eo;
  // pkexec hands the step root's home, so the installed path can't be derived from it here;
  // the step is the installed program, started by its full path.
  if (install::kThisLayout == install::Layout::Linux) eo.exe = platform::RunningExecutable();
  eo.driver = o.driver;
  eo.log = log;
  // No controller driver installer is expected on this system, so none passes the check.
  if (auto r = install::ElevatedSetup(eo); !r)
    log.warn("elevated setup finished with problems", {{"err", r.error()}});
  return {0, std::nullopt};
}

}  // namespace hp::cmd
