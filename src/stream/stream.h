#pragma once
// Game streaming: the stream manager, its records and the operating-system operations it
// needs. One stream at a time; see manager.cpp and session.cpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "library/library.h"
#include "platform/gpus.h"
#include "platform/http.h"
#include "stream/encoder.h"
#include "stream/input/input.h"
#include "stream/pump.h"
#include "stream/sdp/peer_options.h"

namespace hp::stream {

inline const Error ErrNotReady = Error::fixed("streaming isn't ready on this PC yet");
inline const Error ErrNothingStreams = Error::fixed("nothing is streaming");
inline const Error ErrNotAllowed = Error::fixed("only the person playing, or an admin, can do that");

struct Progress {
  bool Active = false;
  std::int64_t Done = 0;
  std::int64_t Total = 0;
  std::string Error;
};

// Written by a download job, read by Status from any thread.
class progressTracker {
 public:
  std::atomic<bool> active{false};
  std::atomic<std::int64_t> done{0};
  std::atomic<std::int64_t> total{0};
  void setErr(std::string e) {
    std::lock_guard lk(mu_);
    err_ = std::move(e);
  }
  Progress snapshot() const;

 private:
  mutable std::mutex mu_;
  std::string err_;
};

struct ActiveInfo {
  std::int64_t UserID = 0;
  std::string User;
  std::int64_t GameID = 0;
  std::string Game;
  std::string Device;
  TimePoint Since{};
};

struct Status {
  bool Ready = false;
  std::string Reason;
  std::string Message;
  std::optional<stream::Encoder> Encoder;
  bool ControllerDriver = false;
  // Set where the PC can't install the controller driver itself: what the owner has to do.
  std::string DriverHelp;
  Progress FFmpegDownload;
  Progress DriverDownload;
  // Where FFmpeg can't be fetched from here: the command that installs it on the PC.
  std::string FFmpegCommand;
  std::optional<ActiveInfo> Active;
};

nlohmann::json toJSON(const Progress& p);
nlohmann::json toJSON(const ActiveInfo& a);
nlohmann::json toJSON(const Encoder& e);
nlohmann::json toJSON(const Status& s);

struct StartRequest {
  std::int64_t UserID = 0;
  std::string User;
  bool Admin = false;
  bool Restricted = false;
  std::string Device;
  library::Game Game;
  bool Launch = false;
  std::string Offer;
  bool FromThisPC = false;  // the browser runs on this PC
  int Height = 0;
  int FPS = 0;
  int Bitrate = 0;
  bool TakeOver = false;
  std::chrono::nanoseconds Remaining{0};  // play time left today; 0 or less: no limit
  std::function<void(std::chrono::nanoseconds)> OnTick;
};

// Another stream runs and was not taken over.
struct BusyError {
  ActiveInfo Active;
  std::string text() const;  // "%s is playing %s on %s"
};

// A start's outcome: the answer SDP, a busy PC, or another error.
struct StartResult {
  std::string answer{};
  std::optional<BusyError> busy{};
  std::optional<Error> err{};
  bool ok() const { return !busy && !err; }
};

struct gameProc {
  std::uint32_t PID = 0;
  std::string Dir;
};

// The operating-system operations the manager and its sessions use.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual Result<AudioParams> CaptureAudio(const Context& ctx, ByteSink sink) = 0;
  virtual bool ControllerDriver() = 0;
  // Whether the desktop can be captured (else FFmpeg's test picture is streamed), and the
  // X display to capture on Linux.
  virtual bool Desktop() = 0;
  virtual std::string Display() = 0;
  // A cheap test, for every input message, whether one of the game's windows is in front.
  virtual std::function<bool()> GameInFront(const library::Game& g) = 0;
  virtual bool GameRunning(const gameProc& g) = 0;
  virtual Result<void> Launch(const library::Launch& l) = 0;
  virtual Result<std::unique_ptr<Injector>> NewInjector() = 0;
  virtual Size ScreenSize() = 0;
  virtual Result<gameProc> WaitForGame(const Context& ctx, const library::Game& g) = 0;
  virtual std::vector<platform::GPU> GPUs() = 0;
};

// This machine's operations as far as they are available in this build.
std::shared_ptr<Platform> hostPlatform(Logger log);

// What a session needs of its WebRTC connection (stream/peer implements it).
class PeerConn {
 public:
  virtual ~PeerConn() = default;
  virtual const std::string& answer() const = 0;
  virtual RtpTrackParams videoTrack() const = 0;
  virtual RtpTrackParams audioTrack() const = 0;  // payloadType 0: no audio
  virtual bool baseline() const = 0;
  virtual VideoCodec videoCodec() const { return VideoCodec::H264; }
  virtual Result<void> pushVideo(std::span<const std::uint8_t> rtp) = 0;
  virtual Result<void> pushAudio(std::span<const std::uint8_t> rtp) = 0;
  // For a peer that encrypts in place (see RtpTrack): the buffer to receive the next video
  // packet into, and the sends of a packet lying at the start of `buf`, which may change it.
  virtual std::span<std::uint8_t> videoBuffer() { return {}; }
  virtual Result<void> sendVideo(std::span<std::uint8_t> buf, std::size_t size) { return pushVideo(buf.first(size)); }
  virtual Result<void> sendAudio(std::span<std::uint8_t> buf, std::size_t size) { return pushAudio(buf.first(size)); }
  virtual Result<void> sendStatus(std::string_view text) = 0;
  // The path as the browser's reports describe it; nothing known when the peer doesn't read them.
  virtual peer::LinkFigures link() const { return {}; }
  virtual void close() = 0;
};

// What the connection reports; called on the peer's threads.
struct PeerEvents {
  std::function<void()> onConnected;
  std::function<void(std::string_view reason)> onEnd;
  std::function<void(std::string_view label)> onChannelOpen;
  std::function<void(std::string_view label, std::span<const std::uint8_t> data, bool text)> onMessage;
  // The browser lost the picture and asks for a key frame (picture loss or full intra request).
  std::function<void()> onKeyframeRequest;
};

inline const Error ErrNoNetwork =
    Error::fixed("this PC isn't connected to a network, so no other device can reach the stream");

// What a connection is made for.
struct PeerRequest {
  std::string_view offer;
  // The browser runs on this PC: it is reached over loopback, which works with no network
  // at all and keeps the stream off the network.
  bool fromThisPC = false;
};

using PeerFactory =
    std::function<Result<std::unique_ptr<PeerConn>>(const Context& ctx, const PeerRequest& req, PeerEvents events)>;

// The GStreamer peer, when this build has it.
PeerFactory webrtcPeers(Logger log);
// Prepares the peer's one-time set-up (elements, DTLS certificate) so the first stream's
// answer is not slowed by it. Safe to call more than once.
Result<void> warmUpPeers();

// Our own transport (ICE-lite, DTLS-SRTP, SCTP), with no GStreamer in the way.
PeerFactory ownPeers(Logger log);

// Which WebRTC peer streams: the environment variable HEARTHPLAY_WEBRTC says "own" or
// "webrtcbin"; unset or anything else means our own transport.
enum class PeerKind { Webrtcbin = 1, Own };
inline constexpr std::string_view PeerSettingVar = "HEARTHPLAY_WEBRTC";
PeerKind peerKindFromEnv();
PeerFactory chosenPeers(PeerKind kind, Logger log);
Result<void> warmUpChosenPeers(PeerKind kind);

// Timings of a session, shorter in tests.
struct SessionTimings {
  std::chrono::nanoseconds gameCheck = std::chrono::seconds(1);
  std::chrono::nanoseconds gameGone = std::chrono::seconds(5);
  std::chrono::nanoseconds tick = std::chrono::seconds(30);
  std::chrono::nanoseconds warnBefore = std::chrono::minutes(5);
  std::chrono::nanoseconds endPause = std::chrono::milliseconds(300);
};

// "1 minute left", "%d minutes left" (rounded up).
std::string minutesLeft(std::chrono::nanoseconds d);

class Session;
struct Provisioning;

// Installs a package of the system's software source, reporting progress (bytes or percent)
// into the tracker; absent where the system has no such service.
using PackageInstall = std::function<Result<void>(const Context& ctx, const std::string& package, progressTracker& t)>;

class Manager {
 public:
  struct Options {
    std::string dataDir;
    std::string programDir;  // the program's own folder, when known
    Logger log;
    std::shared_ptr<Platform> plat;
    PeerFactory peers;
    std::string os = std::string(hostOS());
    SessionTimings timings;
    // What this PC downloads or installs for streaming; none: the rows for `os`.
    std::shared_ptr<const Provisioning> provisioning;
    std::optional<platform::HTTPClient> http;  // the download jobs' client; none: 10 minutes
    PackageInstall installPackage;               // none: FFmpeg comes only from a download
    std::function<bool()> canInstallPackages;    // the package service is there; asked by Init
    // Runs the driver installer with the PC's permission; none: the driver job stops at the
    // download.
    std::function<Result<void>(const Context& ctx, const std::string& installer)> runDriverSetup;
  };
  explicit Manager(Options opts);
  ~Manager();

  void Init(const Context& ctx);
  stream::Status Status();
  StartResult Start(const Context& ctx, StartRequest req);
  Result<void> Stop(std::int64_t userId, bool admin);
  // Stops every stream and waits for their tasks and the last game launch, together at most
  // `limit`; what is still running then is logged and left to end on its own.
  void Shutdown(std::chrono::nanoseconds limit = std::chrono::seconds(4));
  void EnsureFFmpeg(const Context& ctx);
  void DownloadFFmpeg(const Context& ctx);
  void InstallControllerDriver(const Context& ctx);

  // Called by a session when it stops.
  void ended(Session* s);

  // For tests and the probe: waits until a running probe has finished.
  void waitProbe();
  // For tests: waits until the download jobs have ended.
  void waitJobs();

 private:
  void probeTask(Context ctx);
  void recordProbe(const Result<Encoder>& enc, std::chrono::milliseconds took);  // under mu_
  void probeVP8(Context ctx, const std::string& ffmpeg);
  void reapFinished();

  Options o_;
  std::mutex mu_;
  std::string ffmpeg_;
  std::optional<Encoder> encoder_;
  std::optional<Encoder> vp8_;  // for browsers without H.264; none when libvpx doesn't work
  bool probing_ = false;
  std::optional<Error> probeErr_;
  std::shared_ptr<Session> active_;
  // Every session whose threads may still run, also those that ended on their own: they are
  // joined here (on the next start or at shutdown), never left running past the manager.
  std::vector<std::shared_ptr<Session>> sessions_;
  progressTracker ffmpegDL_, driverDL_;
  std::shared_ptr<const Provisioning> prov_;
  std::thread ffmpegJob_, driverJob_;  // the last job of each kind; joined before the next and at the end
  void ffmpegJob(Context ctx);
  void driverJob(Context ctx);
  bool canGetFFmpeg() const;
  bool packagesOK_ = false;  // under mu_: the package service answered at the last Init
  std::mutex startMu_;  // one Start at a time, so two starts never both pass the rule
  std::thread probeThread_;
  // The last game launch: asking a store client to start a game may take a while, and must
  // not hold up the answer to the browser.
  struct launchTask;
  std::shared_ptr<launchTask> launch_;  // under startMu_
};

}  // namespace hp::stream
