/*
 * Keeps an installed program up to date: it fetches a signed manifest, downloads the file it
 * names, swaps that file with the running program and starts it. Run drives this on a timer and
 * Apply on request; both go through download and applyStaged. The mutex guards the status,
 * manifest and staged file but is released during network and file work, when busy_ keeps other
 * operations out. A file passes from the part name to the staged name to the program's own path,
 * and its size and digest are checked before each of the two moves.
 */
#include <algorithm>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "core/encoding.h"
#include "core/files.h"
#include "core/text.h"
#include "platform/env.h"
#include "platform/launch.h"
#include "platform/program_file.h"
#include "update/update.h"

namespace hp::update {
namespace fs = std::filesystem;

namespace {

Error ioError(std::string_view what, const fs::path& p, const std::error_code& ec) {
  return Error(fmt::format("{} {}: {}", what, p.string(), ec.message()));
}

// A URL with the scheme "https" (or "http" when allowed) and a host.
bool safeURL(std::string_view url, bool allowHTTP) {
  std::string_view rest;
  if (url.starts_with("https://"))
    rest = url.substr(8);
  else if (allowHTTP && url.starts_with("http://"))
    rest = url.substr(7);
  else
    return false;
  const auto host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty()) return false;
  for (char c : url)
    if (static_cast<unsigned char>(c) <= ' ') return false;
  return host != ":" && !host.starts_with(':');
}

// Works on the text only, without touching the disk: "/Opt/App/./" becomes "/opt/app". The size
// test keeps a lone "/" from being stripped to nothing.
std::string cleanFolder(const fs::path& p) {
  auto s = p.lexically_normal().string();
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return lower(s);
}

// Renames, or copies (0755) and deletes the source where a rename can't cross file systems.
Result<void> moveFile(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return ok();
  {
    // Any failed rename leads here, not just one across file systems. A copy that breaks off is
    // removed again, so that half a program isn't left at the target.
    std::ifstream in(from, std::ios::binary);
    if (!in) return fail(ioError("open", from, std::make_error_code(std::errc::no_such_file_or_directory)));
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!out) return fail(ioError("create", to, std::make_error_code(std::errc::permission_denied)));
    out << in.rdbuf();
    out.close();
    if (!out || in.bad()) {
      fs::remove(to, ec);
      return failf("copy {} to {}: write failed", from.string(), to.string());
    }
  }
  fs::permissions(to, fs::perms(0755), fs::perm_options::replace, ec);
  fs::remove(from, ec);
  return ok();
}

}  // namespace

fs::path DefaultInstallDir(const fs::path& exePath) {
#ifdef _WIN32
  // The per-user install folder alone: a copy run from a download or a folder of its own
  // never replaces itself.
  (void)exePath;
  const std::string local = platform::EnvOr("LOCALAPPDATA");
  if (local.empty()) return {};
  return fs::path(std::u8string(local.begin(), local.end())) / "Programs" / "Hearthplay";
#else
  // When the options name no folder either, an empty result makes installed() false; Run and Check
  // then do nothing and Apply refuses.
  if (exePath.empty() || !platform::UserMayReplace(exePath)) return {};
  return exePath.parent_path();
#endif
}

void CleanupOld(const fs::path& exePath, Logger log) {
  const fs::path old = exePath.parent_path() / kOldName;
  std::error_code ec;
  if (!fs::exists(old, ec)) return;
  // The thread outlives this call, so it holds its own copies of the path and logger. Windows
  // won't delete a program that is still running, and the previous one may need time to exit:
  // hence 30 tries with 29 pauses of a second.
  std::thread([old, log] {
    for (int i = 0; i < 30; ++i) {
      std::error_code e;
      fs::remove(old, e);
      if (!fs::exists(old, e)) return;
      if (i < 29) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    log.warn("couldn't remove the old program", {{"path", old.string()}});
  }).detach();
}

Manager::Manager(Options opts) : o_(std::move(opts)) {}

// Fills the gaps in the options, then builds the manager. InstallDir has to be settled before
// installed() compares it with the program's folder. For the manifest address and AllowDev, a
// value set by the caller wins over the environment, which wins over the default.
Result<std::unique_ptr<Manager>> Manager::New(Options o) {
  auto key = base64Decode(o.PublicKey.empty() ? BuiltInPublicKey : std::string_view(o.PublicKey), Base64::Std);
  if (!key || key->size() != 32) return fail("update: built-in public key is invalid");
  if (o.InstallDir.empty()) o.InstallDir = DefaultInstallDir(o.ExePath);
  if (o.ManifestURL.empty()) {
    o.ManifestURL = platform::EnvOr(EnvUpdateURL);
    if (o.ManifestURL.empty()) o.ManifestURL = std::string(DefaultManifestURL);
  }
  if (!o.AllowDev) o.AllowDev = platform::EnvOr(EnvUpdateDev) == "1";
  if (!o.Client) {
    o.Client = platform::HTTPClient{};
    o.Client->timeout = std::chrono::minutes(5);
  }
  if (!o.Launch)
    o.Launch = [](const fs::path& exe, const std::vector<std::string>& args) {
      return platform::StartDetached(exe.string(), args, exe.parent_path().string());
    };
  if (!o.Now) o.Now = systemClock();
  std::unique_ptr<Manager> m(new Manager(std::move(o)));
  m->key_ = std::move(*key);
  m->installed_ = m->installed();
  m->st_.Current = m->o_.Current;
  m->st_.State = m->installed_ ? "idle" : "not-installed";
  m->st_.Dev = isDevVersion(m->o_.Current);
  return m;
}

// Cancelling first lets a running download end early; the join then has to finish before the
// members go, because the task uses them through this.
Manager::~Manager() {
  applyCtx_.cancel();
  if (applyTask_.joinable()) applyTask_.join();
}

bool Manager::installed() const {
  if (o_.InstallDir.empty() || o_.ExePath.empty()) return false;
  return cleanFolder(o_.ExePath.parent_path()) == cleanFolder(o_.InstallDir);
}

bool Manager::mayUpdate() const { return installed_ && (!isDevVersion(o_.Current) || o_.AllowDev.value_or(false)); }

// Auto is asked for at the time of the call rather than stored. The callback runs with mu_ held,
// so it must not call back into the manager's locking methods: one thread can't lock a std::mutex
// twice.
update::Status Manager::Status() {
  std::lock_guard lk(mu_);
  auto s = st_;
  s.Auto = autoOn();
  return s;
}

// ---- the loop ----

void Manager::Run(const Context& ctx) {
  if (!installed_) return;
  CleanupOld(o_.ExePath, o_.Log);
  using clock = std::chrono::steady_clock;
  // Two deadlines on the steady clock, so changes to the system time don't move them. With the
  // defaults the loop first wakes after 1 minute for a retry and makes its first check after 2;
  // later checks come 6 hours after the previous one has ended.
  auto nextCheck = clock::now() + o_.FirstDelay;
  auto nextRetry = clock::now() + o_.RetryEvery;
  while (!ctx.done()) {
    const auto wake = std::min(nextCheck, nextRetry);
    if (!ctx.sleep(std::max(wake - clock::now(), clock::duration::zero()))) return;
    if (clock::now() >= nextCheck) {
      tick(ctx);
      nextCheck = clock::now() + o_.Interval;
    }
    if (clock::now() >= nextRetry) {
      nextRetry = clock::now() + o_.RetryEvery;
      bool due;
      {
        std::lock_guard lk(mu_);
        // Only an update already downloaded is retried, such as one held back by a stream; a
        // failed install sets "error" and waits for the next check.
        due = st_.State == "ready" && !busy_ && autoOn();
      }
      if (due)
        if (auto r = applyStaged(); !r) o_.Log.info("update waiting", {{"reason", r.error()}});
    }
  }
}

void Manager::tick(const Context& ctx) {
  if (!Check(ctx)) return;
  bool fetch;
  {
    std::lock_guard lk(mu_);
    fetch = st_.Available && autoOn() && mayUpdate();
  }
  if (fetch && !download(ctx)) return;
  if (auto r = applyStaged(); !r) o_.Log.info("update waiting", {{"reason", r.error()}});
}

// ---- checking ----

Result<void> Manager::Check(const Context& ctx) {
  if (!installed_) return ok();
  {
    std::lock_guard lk(mu_);
    if (busy_) return fail(ErrBusy);
    // busy_ claims the manager before the lock is released, so Status can still answer during a
    // slow request while a second Check, download or install is turned away.
    busy_ = true;
    st_.State = "checking";
    st_.Error.clear();
  }
  auto m = fetchManifest(ctx);
  std::lock_guard lk(mu_);
  busy_ = false;
  st_.LastCheck = o_.Now();
  if (!m) {
    st_.State = "error";
    st_.Error = m.error().message();
    o_.Log.warn("update check failed", {{"err", m.error()}});
    return fail(m.error());
  }
  st_.Latest = m->Version;
  st_.Notes = m->Notes;
  st_.Available = Newer(m->Version, o_.Current);
  if (st_.Available) {
    // A staged 1.3.0 is useless once 1.4.0 is announced: swap would compare it with the new
    // manifest's size and digest. Dropping it makes download fetch the new one.
    if (!staged_.empty() && stagedVersion_ != m->Version) {
      std::error_code ec;
      fs::remove(staged_, ec);
      staged_.clear();
      stagedVersion_.clear();
    }
    manifest_ = std::move(*m);
    st_.State = staged_.empty() ? "idle" : "ready";
  } else {
    manifest_.reset();
    st_.State = "up-to-date";
  }
  return ok();
}

Result<Manifest> Manager::fetchManifest(const Context& ctx) {
  platform::HTTPRequest req;
  req.url = o_.ManifestURL;
  req.maxBody = kMaxManifestBytes;
  auto reply = platform::httpDo(ctx, *o_.Client, "hearthplay/" + o_.Current, req);
  if (!reply) return fail(reply.error().wrap("couldn't reach the update server"));
  if (reply->status != 200) return failf("the update server answered {}", reply->statusText);
  auto m = parseManifest(reply->body);
  if (!m) return fail(m.error().wrap("the update information is unreadable"));
  // The signature is checked before the caller sees any field. The cap of 200 x 1024 x 1024 =
  // 209,715,200 bytes then bounds even a signed size.
  HP_CHECK(Verify(*m, key_));
  if (m->Size > kMaxUpdateSize) return fail("update is too large");
  return m;
}

// ---- downloading ----

Result<void> Manager::download(const Context& ctx) {
  Manifest m;
  {
    std::lock_guard lk(mu_);
    if (busy_) return fail(ErrBusy);
    if (!manifest_ || !st_.Available) return fail("there is no update to download");
    if (!staged_.empty()) {
      st_.State = "ready";
      return ok();
    }
    busy_ = true;
    st_.State = "downloading";
    st_.Error.clear();
    m = *manifest_;
  }
  auto path = fetchExe(ctx, m);
  std::lock_guard lk(mu_);
  busy_ = false;
  if (!path) {
    st_.State = "error";
    st_.Error = path.error().message();
    o_.Log.warn("update download failed", {{"err", path.error()}});
    return fail(path.error());
  }
  staged_ = *path;
  stagedVersion_ = m.Version;
  st_.State = "ready";
  return ok();
}

Result<fs::path> Manager::fetchExe(const Context& ctx, const Manifest& m) {
  if (!safeURL(m.URL, o_.AllowInsecure)) return fail("update has an unsafe download address");
  HP_CHECK(createDirs(o_.Dir));
  // The download goes to the part name, and the staged name is given only after size and digest
  // match, so an interrupted transfer can't be taken for a finished one.
  const fs::path part = o_.Dir / kPartName;
  std::error_code ec;
  std::ofstream out(part, std::ios::binary | std::ios::trunc);
  if (!out) return fail(Error(fmt::format("download failed: create {}", part.string())));
  fs::permissions(part, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  auto drop = [&] {
    out.close();
    std::error_code e;
    fs::remove(part, e);
  };
  platform::Sha256 hash;
  std::int64_t count = 0;
  platform::HTTPRequest req;
  req.url = m.URL;
  req.maxBody = static_cast<std::size_t>(m.Size) + 1;
  req.sink = [&](std::string_view piece) -> Result<void> {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!out) return fail(Error(fmt::format("write {}", part.string())));
    hash.add(piece);
    count += static_cast<std::int64_t>(piece.size());
    return ok();
  };
  auto reply = platform::httpDo(ctx, *o_.Client, "hearthplay/" + o_.Current, req);
  if (!reply) {
    drop();
    return fail(reply.error().wrap("download failed"));
  }
  if (reply->status != 200) {
    drop();
    return failf("download failed: {}", reply->statusText);
  }
  // Closing writes out buffered data, so a full disk may show up only here. It also has to come
  // before the rename below, which Windows may refuse for an open file.
  out.close();
  if (!out) {
    fs::remove(part, ec);
    return fail(Error(fmt::format("download failed: write {}", part.string())));
  }
  if (count != m.Size) {
    fs::remove(part, ec);
    return failf("downloaded file is the wrong size ({} bytes, expected {})", count, m.Size);
  }
  if (hash.hex() != m.SHA256) {
    fs::remove(part, ec);
    return fail("downloaded file doesn't match its checksum");
  }
  const fs::path staged = o_.Dir / kStagedName;
  fs::remove(staged, ec);
  fs::rename(part, staged, ec);
  if (ec) {
    auto err = ioError("rename", part, ec);
    fs::remove(part, ec);
    return fail(err);
  }
  // It becomes the program: executable, like the file it replaces.
  fs::permissions(staged, fs::perms(0755), fs::perm_options::replace, ec);
  return staged;
}

// ---- installing ----

Result<void> Manager::Apply() {
  // Returns as soon as the task has started; its outcome shows up in Status. The lock is held
  // throughout, so the task's first locking step waits until this returns.
  std::lock_guard lk(mu_);
  if (!installed_) return fail("this copy of Hearthplay isn't installed, so it can't update itself");
  if (isDevVersion(o_.Current) && !o_.AllowDev.value_or(false)) return fail("development builds don't update");
  if (!st_.Available) return fail("there is no update to install");
  if (streaming()) return fail("someone is streaming. Try again when they're done");
  if (busy_ || applying_) return fail(ErrBusy);
  applying_ = true;
  if (applyTask_.joinable()) applyTask_.join();  // the previous task has ended: applying_ was false
  applyTask_ = std::thread([this] {
    if (download(applyCtx_.withTimeout(std::chrono::minutes(10)))) {
      if (auto r = applyStaged(); !r) o_.Log.warn("update not applied", {{"err", r.error()}});
    }
    std::lock_guard l(mu_);
    applying_ = false;
  });
  return ok();
}

void Manager::waitApply() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    // The thread is moved out and joined without the lock, because the task needs mu_ to finish.
    t = std::move(applyTask_);
  }
  if (t.joinable()) t.join();
}

Result<void> Manager::applyStaged() {
  Manifest m;
  fs::path staged;
  {
    std::lock_guard lk(mu_);
    if (busy_ || staged_.empty() || !manifest_) return fail("nothing is ready to install");
    if (!mayUpdate()) return fail("this build doesn't update itself");
    // Asked again here because a stream may have begun during the download. The staged file is
    // kept, so a later attempt can install it without another download.
    if (streaming()) return fail(ErrStreaming);
    busy_ = true;
    st_.State = "updating";
    st_.Error.clear();
    m = *manifest_;
    staged = staged_;
  }
  auto swapped = swap(m, staged);
  std::lock_guard lk(mu_);
  busy_ = false;
  if (!swapped) {
    st_.State = "error";
    st_.Error = "couldn't install the update: " + swapped.error().message();
    staged_.clear();
    stagedVersion_.clear();
    o_.Log.error("update failed; kept the current version", {{"err", swapped.error()}});
    return fail(swapped.error());
  }
  o_.Log.info("updated; restarting", {{"version", m.Version}});
  // Called with mu_ held, and perhaps on Apply's task, so Quit must not call into the manager's
  // locking methods or wait for its destruction, which joins that task.
  if (o_.Quit) o_.Quit();
  return ok();
}

namespace {

// The staged file is still the one that was verified.
Result<void> checkFile(const fs::path& p, const Manifest& m) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail(Error(fmt::format("open {}: {}", p.string(), std::strerror(errno))));
  platform::Sha256 hash;
  std::int64_t count = 0;
  char buf[64 * 1024];
  // The last read usually comes up short and sets the end flag, yet its bytes still count: 100,000
  // bytes arrive as 65,536 and then 34,464.
  while (in) {
    in.read(buf, sizeof buf);
    const auto n = in.gcount();
    if (n <= 0) break;
    hash.add(std::string_view(buf, static_cast<std::size_t>(n)));
    count += n;
  }
  if (in.bad()) return fail(Error(fmt::format("read {}", p.string())));
  if (count != m.Size) return fail("the downloaded file changed size");
  if (hash.hex() != m.SHA256) return fail("the downloaded file changed");
  return ok();
}

}  // namespace

// The old program stays beside the new one until the new one has been started, so that rollback
// can undo a failed move or launch. It is renamed first because Windows lets a running program be
// renamed but not overwritten.
Result<void> Manager::swap(const Manifest& m, const fs::path& staged) {
  std::error_code ec;
  if (auto r = checkFile(staged, m); !r) {
    fs::remove(staged, ec);
    return r;
  }
  const fs::path exe = o_.ExePath;
  const fs::path old = exe.parent_path() / kOldName;
  fs::remove(old, ec);
  fs::rename(exe, old, ec);
  if (ec) return fail(ioError("rename", exe, ec).wrap("move the current program aside"));
  if (auto r = moveFile(staged, exe); !r) {
    rollback();
    return fail(r.error().wrap("put the new program in place"));
  }
  std::vector<std::string> args = o_.RestartArgs;
  args.emplace_back("--after-update");
  if (!(o_.WindowOpen && o_.WindowOpen())) args.emplace_back("--background");
  if (auto r = o_.Launch(exe, args); !r) {
    rollback();
    return fail(r.error().wrap("start the new program"));
  }
  return ok();
}

// Needs the file under kOldName, so call it only after swap has moved the program aside. Whatever
// stands at the program's path is deleted first; after a failed move there may be nothing there,
// which does no harm.
void Manager::rollback() {
  const fs::path exe = o_.ExePath;
  std::error_code ec;
  fs::remove(exe, ec);
  fs::rename(exe.parent_path() / kOldName, exe, ec);
  if (ec) o_.Log.error("rollback failed", {{"err", ioError("rename", exe.parent_path() / kOldName, ec)}});
}

}  // namespace hp::update
