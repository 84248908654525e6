#pragma once
// Self-update: reads a signed manifest from the update server, tells admins about a newer
// version, downloads the new program file when allowed, checks it against the signed size and
// digest, swaps it in place of the running program and starts it. Never while someone streams,
// never for a copy that isn't installed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/encoding.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "platform/http.h"

namespace hp::update {

// The maker's manifest address and the key its manifests are signed with (standard Base64 of
// a 32-byte Ed25519 public key). Both are defaults: the application may pass others.
inline constexpr std::string_view DefaultManifestURL = "https://updates.hearthplay.invalid/latest.json";
inline constexpr std::string_view BuiltInPublicKey = "y7Mf81BpCQuvq+sgfgIbjDnpZJxlYUPTthEC21fbvO0=";

// Environment overrides: the manifest address, and "1" to let development builds update.
inline constexpr std::string_view EnvUpdateURL = "HEARTHPLAY_UPDATE_URL";
inline constexpr std::string_view EnvUpdateDev = "HEARTHPLAY_UPDATE_DEV";

inline constexpr std::int64_t kMaxUpdateSize = 200 * 1024 * 1024;
inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;

inline const Error ErrBusy = Error::fixed("an update is already in progress");
inline const Error ErrStreaming = Error::fixed("someone is streaming");
inline const Error ErrBadSignature = Error::fixed("the update's signature doesn't match");

struct Manifest {
  std::string Version;
  std::string URL;
  std::string SHA256;
  std::int64_t Size = 0;
  std::string Notes;
  std::string Published;
  std::string Sig;
};

// Reads a manifest document; members of the wrong type are an error, unknown ones ignored.
Result<Manifest> parseManifest(std::string_view text);

// "hearthplay-update\n<version>\n<sha256>\n<size>": the text the signature covers.
std::string signedText(const Manifest& m);

// The manifest as JSON text, and the signature over it made with an Ed25519 private key in
// PEM (standard Base64), for the release tool and tests.
std::string manifestJSON(const Manifest& m);
Result<std::string> signManifest(const Manifest& m, std::string_view privateKeyPEM);

// The manifest's checks in their fixed order: version, digest, size, signature.
Result<void> Verify(const Manifest& m, std::span<const std::uint8_t> publicKey);

struct Version {
  std::uint64_t Major = 0, Minor = 0, Patch = 0;
  std::string Pre;  // the text after "-", empty when none
};
Result<Version> parseVersion(std::string_view text);

// a is a newer version than b; false when either does not parse.
bool Newer(std::string_view a, std::string_view b);

// A version with a pre-release or build part: a development build.
bool isDevVersion(std::string_view v);

struct Status {
  std::string Current;
  std::string Latest;
  std::string State;
  std::string Error;
  TimePoint LastCheck{};
  bool Auto = false;
  bool Available = false;
  bool Dev = false;
  std::string Notes;
};

struct Options {
  std::string Current;
  std::filesystem::path Dir;          // downloads ("updates" in the data folder)
  std::filesystem::path ExePath;      // the running program file, links resolved
  std::filesystem::path InstallDir;   // empty: DefaultInstallDir(ExePath)
  std::string ManifestURL;            // empty: HEARTHPLAY_UPDATE_URL, else DefaultManifestURL
  std::string PublicKey;              // standard Base64 of 32 bytes; empty: BuiltInPublicKey
  std::optional<bool> AllowDev;       // unset: HEARTHPLAY_UPDATE_DEV is exactly "1"
  bool AllowInsecure = false;         // an http download address is accepted too
  std::optional<platform::HTTPClient> Client;  // none: 5 minutes per request, the system's roots
  Logger Log;
  std::function<bool()> Auto;         // none: on
  std::function<bool()> Streaming;    // none: nobody streams
  std::function<bool()> WindowOpen;   // none: not open
  std::function<void()> Quit;         // none: nothing happens
  // Starts a program with arguments without waiting; none: in its own folder.
  std::function<Result<void>(const std::filesystem::path& exe, const std::vector<std::string>& args)> Launch;
  // Arguments the new copy gets before "--after-update" (how this copy was started: its data
  // folder, address and mode).
  std::vector<std::string> RestartArgs;
  std::chrono::milliseconds FirstDelay{std::chrono::minutes(2)};
  std::chrono::milliseconds Interval{std::chrono::hours(6)};
  std::chrono::milliseconds RetryEvery{std::chrono::minutes(1)};
  NowFunc Now;                        // none: the system clock
};

// The standard install folder. On Windows: Programs\Hearthplay in the local application data
// folder (LOCALAPPDATA; empty when that is unset). Elsewhere: the running program's own
// folder when the user may replace the program file there; empty otherwise.
std::filesystem::path DefaultInstallDir(const std::filesystem::path& exePath);

// Deletes "hearthplay.old.exe" beside the program in the background, retrying for a while.
void CleanupOld(const std::filesystem::path& exePath, Logger log);

// File names beside the program (the previous program) and in the download folder.
#ifdef _WIN32
inline constexpr std::string_view kOldName = "hearthplay.old.exe";
inline constexpr std::string_view kStagedName = "hearthplay-new.exe";
inline constexpr std::string_view kPartName = "hearthplay-new.exe.part";
#else
inline constexpr std::string_view kOldName = "hearthplay.old";
inline constexpr std::string_view kStagedName = "hearthplay-new";
inline constexpr std::string_view kPartName = "hearthplay-new.part";
#endif

class Manager {
 public:
  static Result<std::unique_ptr<Manager>> New(Options opts);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Run(const Context& ctx);
  update::Status Status();
  Result<void> Check(const Context& ctx);
  Result<void> Apply();

  // For tests: waits until a task started by Apply has ended.
  void waitApply();

 private:
  explicit Manager(Options opts);
  bool installed() const;
  bool mayUpdate() const;
  bool streaming() const { return o_.Streaming && o_.Streaming(); }
  bool autoOn() const { return !o_.Auto || o_.Auto(); }
  void tick(const Context& ctx);
  Result<void> download(const Context& ctx);
  Result<void> applyStaged();
  Result<std::filesystem::path> fetchExe(const Context& ctx, const Manifest& m);
  Result<Manifest> fetchManifest(const Context& ctx);
  Result<void> swap(const Manifest& m, const std::filesystem::path& staged);
  void rollback();

  Options o_;
  Bytes key_;
  bool installed_ = false;
  std::mutex mu_;
  update::Status st_;
  std::optional<Manifest> manifest_;
  std::filesystem::path staged_;
  std::string stagedVersion_;
  bool busy_ = false;
  bool applying_ = false;  // an Apply task runs (it may not have marked busy yet)
  std::thread applyTask_;  // the last Apply's task; joined before the next and at the end
  Context applyCtx_ = Context::background().withCancel();
};

}  // namespace hp::update
