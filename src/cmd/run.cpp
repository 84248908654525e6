#include "cmd/run.h"

#include <atomic>
#include <iostream>
#include <mutex>

#include "app/app.h"
#include "cmd/options.h"
#include "cmd/roles.h"
#include "core/files.h"
#include "install/install.h"
#include "platform/files.h"
#include "platform/hostname.h"
#include "platform/console.h"
#include "platform/instance.h"
#include "platform/termination.h"
#include "ui/shell.h"
#include "ui/terminal.h"

namespace hp::cmd {
namespace fs = std::filesystem;

namespace {

// Appends to the log file and, once it has passed its size, moves it to ".1" (replacing an
// older one) before the next line: a client that makes the PC log a lot can't fill the disk.
class rotatingLog : public LogSink {
 public:
  rotatingLog(fs::path path, std::uintmax_t limit, std::shared_ptr<LogSink> file, std::uintmax_t size)
      : path_(std::move(path)), limit_(limit), file_(std::move(file)), size_(size) {}
  void write(std::string_view line) override {
    std::lock_guard lk(mu_);
    if (size_ > limit_) rotate();
    if (file_) file_->write(line);
    size_ += line.size();
  }

 private:
  void rotate() {
    file_.reset();  // closed before the rename: not every system renames an open file
    fs::path old = path_;
    old += ".1";
    std::error_code ec;
    fs::rename(path_, old, ec);
    auto reopened = platform::OpenLogFile(path_);
    file_ = reopened ? std::move(*reopened) : nullptr;
    // Counted afresh whatever happened, so a rename that fails is tried again only after
    // another full file, not on every line.
    size_ = 0;
  }

  std::mutex mu_;
  const fs::path path_;
  const std::uintmax_t limit_;
  std::shared_ptr<LogSink> file_;
  std::uintmax_t size_;
};

}  // namespace

Result<OpenedLog> openLog(const fs::path& folder, std::uintmax_t rotateBytes) {
  fs::path path = folder / "hearthplay.log";
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) size = 0;
  if (size > rotateBytes) {
    fs::path old = path;
    old += ".1";
    fs::rename(path, old, ec);  // replaces an older ".1"
    if (!ec) size = 0;
  }
  auto sink = platform::OpenLogFile(path);
  if (!sink) return wrap(sink.error(), "open log file");
  return OpenedLog{Logger(std::make_shared<rotatingLog>(path, rotateBytes, std::move(*sink), size), Level::Info), path};
}

namespace {

// Tells the person who started the program where to open it. On a terminal this includes
// the setup code while nobody has an account: a PC without a browser of its own has no other
// way to show it.
void printStartup(app::App& a) {
  const bool terminal = platform::StdoutIsTerminal();
  std::string code = terminal ? a.Web().SetupCode(a.context()) : std::string();
  auto addresses = ui::startupAddresses(a.networkURLs(), a.localURL(), a.SecureURL());
  std::cout << ui::startupText(addresses, code, terminal) << std::flush;
}

// How a copy started by the updater runs as this one: same data folder, address and mode.
std::vector<std::string> restartArgs(const Options& o, const Options& defaults) {
  std::vector<std::string> a{"--addr", o.addr, "--data", o.data};
  if (o.name != defaults.name) a.insert(a.end(), {"--name", o.name});
  if (o.headless) a.emplace_back("--headless");
  if (o.portable) a.emplace_back("--portable");
  return a;
}

}  // namespace

RunOutcome run(const std::vector<std::string>& args, platform::DesktopOpener openDesktop) {
  Options defaults;
  defaults.data = app::DefaultDataDir();
  defaults.name = platform::HostName();
  ParseResult parsed = parseOptions(args, defaults);
  if (parsed.outcome == ParseOutcome::Help) {
    std::cerr << usageText(defaults);
    return {0, std::nullopt};
  }
  if (parsed.outcome == ParseOutcome::Error) {
    std::cerr << parsed.error << "\n" << usageText(defaults);
    return {2, std::nullopt};
  }
  const Options& o = parsed.options;
  const bool boxes = !o.headless && openDesktop;

  if (o.elevatedSetup) return runElevated(o);
  if (o.uninstall) return runUninstall(o, openDesktop);
  // A copy started from anywhere but the install folder offers to install itself.
  if (!o.headless && !o.portable && !install::Installed()) return runInstaller(o, openDesktop);

  auto lock = platform::AcquireInstance(o.afterUpdate ? std::chrono::seconds(15) : std::chrono::seconds(0));
  if (!lock) {
    if (!platform::SignalInstance(platform::InstanceSignal::Show)) {
      std::cerr << ui::AlreadyRunningText << "\n";
      if (boxes)
        if (auto d = openDesktop(nullptr)) d->message(ui::AlreadyRunningText, platform::MessageKind::Info);
    }
    return {0, std::nullopt};
  }

  // Created here already so that the log can live in it; Start creates it again harmlessly.
  if (auto r = createDirs(o.data); !r) return {1, r.error().wrap("create data folder")};
  // A folder that was already there is made owner-only too: it holds the key and the log.
  std::error_code ec;
  fs::permissions(o.data, kOwnerOnlyDir, fs::perm_options::replace, ec);

  auto opened = openLog(o.data);
  if (!opened) return {1, opened.error(), boxes};
  const Logger& log = opened->log;

  Context processCtx = Context::background().withCancel();
  auto termination = platform::WatchTermination([processCtx] { processCtx.cancel(); });

  app::Config cfg;
  cfg.Addr = o.addr;
  cfg.DataDir = o.data;
  cfg.Name = o.name;
  cfg.LogFile = opened->path.string();
  cfg.Log = log;
  // The shell comes after the application; until then (and without one) no window is open.
  auto shellNow = std::make_shared<std::atomic<const ui::Shell*>>(nullptr);
  cfg.WindowOpen = [shellNow] {
    auto* s = shellNow->load();
    return s && s->WindowVisible();
  };
  cfg.Quit = [processCtx] { processCtx.cancel(); };
  cfg.RestartArgs = restartArgs(o, defaults);

  auto started = app::App::Start(cfg);
  if (!started) {
    log.error("startup failed", {{"err", started.error()}});
    return {1, started.error(), boxes};
  }
  auto& application = *started;
  printStartup(*application);

  ui::ShowRequests showRequests;
  auto watcher = platform::WatchSignals(
      processCtx, [&showRequests] { showRequests.request(); }, [processCtx] { processCtx.cancel(); });
  if (!watcher) log.warn("couldn't listen for other copies", {{"err", watcher.error()}});

  std::unique_ptr<platform::Desktop> desktop;
  if (!o.headless && openDesktop) {
    Error why("no desktop");
    desktop = openDesktop(&why);
    if (!desktop) log.info("running without a window", {{"err", why}});
  }
  std::optional<Error> uiErr;
  if (desktop) {
    ui::ShellHost host;
    host.snapshot = [&application](const Context& ctx) { return application->Snapshot(ctx); };
    host.isLocalURL = [&application](std::string_view u) { return application->IsLocalURL(u); };
    host.wait = [&application](const Context& ctx, bool* ended) { return application->completion().wait(ctx, ended); };
    ui::ShellOptions so;
    so.background = o.background;
    so.show = &showRequests;
    so.dataDir = o.data;
    so.log = log;
    so.quit = [processCtx] { processCtx.cancel(); };
    ui::Shell shell(*desktop, std::move(host), std::move(so));
    shellNow->store(&shell);
    uiErr = shell.Run(processCtx);
    shellNow->store(nullptr);
  } else {
    // Headless: run until told to stop or until the HTTP server fails.
    bool ended = false;
    uiErr = application->completion().wait(processCtx, &ended);
  }
  if (uiErr) log.error("server stopped unexpectedly", {{"err", *uiErr}});

  if (watcher) watcher->reset();
  auto shutdownCtx = Context::background().withTimeout(std::chrono::seconds(5));
  if (auto r = application->Shutdown(shutdownCtx); !r) log.warn("shutdown", {{"err", r.error()}});
  application.reset();
  termination.reset();
  desktop.reset();
  if (uiErr) return {1, uiErr, boxes};
  return {0, std::nullopt};
}

}  // namespace hp::cmd
