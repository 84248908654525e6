#include "cmd/run.h"

#include <atomic>
#include <iostream>
#include <mutex>

#include "app/app.h"
#include "cmd/options.h"
#include "core/files.h"
#include "platform/files.h"
#include "platform/hostname.h"
#include "platform/instance.h"
#include "platform/termination.h"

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

// A role this build cannot play yet must say so rather than fall through to another.
Error missingRole(std::string_view role) {
  return Error(fmt::format("{} is not part of this build yet", role));
}

}  // namespace

RunOutcome run(const std::vector<std::string>& args) {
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

  if (o.elevatedSetup) return {1, missingRole("the elevated setup (firewall rules and controller driver)")};
  if (o.uninstall) return {1, missingRole("the uninstaller")};
  if (!o.headless && !o.portable)
    return {1, missingRole("the installer").withSuffix("start with -portable to run this copy from where it is")};

  auto lock = platform::AcquireInstance(o.afterUpdate ? std::chrono::seconds(15) : std::chrono::seconds(0));
  if (!lock) {
    if (!platform::SignalInstance(platform::InstanceSignal::Show))
      std::cerr << "Hearthplay is already running on this PC.\n";
    return {0, std::nullopt};
  }

  // Created here already so that the log can live in it; Start creates it again harmlessly.
  if (auto r = createDirs(o.data); !r) return {1, r.error().wrap("create data folder")};
  // A folder that was already there is made owner-only too: it holds the key and the log.
  std::error_code ec;
  fs::permissions(o.data, kOwnerOnlyDir, fs::perm_options::replace, ec);

  auto opened = openLog(o.data);
  if (!opened) return {1, opened.error()};
  const Logger& log = opened->log;

  Context processCtx = Context::background().withCancel();
  auto termination = platform::WatchTermination([processCtx] { processCtx.cancel(); });

  app::Config cfg;
  cfg.Addr = o.addr;
  cfg.DataDir = o.data;
  cfg.Name = o.name;
  cfg.LogFile = opened->path.string();
  cfg.Log = log;
  cfg.WindowOpen = [] { return false; };
  cfg.Quit = [processCtx] { processCtx.cancel(); };

  auto started = app::App::Start(cfg);
  if (!started) {
    log.error("startup failed", {{"err", started.error()}});
    return {1, started.error()};
  }
  auto& application = *started;

  // There is no window yet to bring forward; a show request is only noted.
  std::atomic<bool> showPending{false};
  auto watcher = platform::WatchSignals(
      processCtx, [&showPending] { showPending.store(true); }, [processCtx] { processCtx.cancel(); });
  if (!watcher) log.warn("couldn't listen for other copies", {{"err", watcher.error()}});

  // Headless, and until the desktop shell exists also otherwise: run until told to stop or
  // until the HTTP server fails.
  bool ended = false;
  std::optional<Error> uiErr = application->completion().wait(processCtx, &ended);
  if (uiErr) log.error("server stopped unexpectedly", {{"err", *uiErr}});

  if (watcher) watcher->reset();
  auto shutdownCtx = Context::background().withTimeout(std::chrono::seconds(5));
  if (auto r = application->Shutdown(shutdownCtx); !r) log.warn("shutdown", {{"err", r.error()}});
  application.reset();
  termination.reset();
  if (uiErr) return {1, uiErr};
  return {0, std::nullopt};
}

}  // namespace hp::cmd
