// The stream's operating-system operations on this PC, over the platform layer.
#include <mutex>

#include "platform/audio.h"
#include "platform/foreground.h"
#include "platform/gamepad.h"
#include "platform/launch.h"
#include "platform/screen.h"
#include "stream/stream.h"

namespace hp::stream {
namespace {

// Hands captured samples to the audio encoder's input.
class sinkAdapter final : public platform::AudioSink {
 public:
  explicit sinkAdapter(ByteSink sink) : sink_(std::move(sink)) {}
  Result<void> write(std::span<const std::uint8_t> bytes) override { return sink_(bytes); }
  void close() override {
    // The close callback is optional, so it is tested before the call.
    if (sink_.close) sink_.close();
  }

 private:
  ByteSink sink_;
};

class HostPlatform final : public Platform {
 public:
  explicit HostPlatform(Logger log) : log_(std::move(log)) {}

  Result<AudioParams> CaptureAudio(const Context& ctx, ByteSink sink) override {
    // The adapter is shared with the capture and takes over the sink, so the sink lives as long as
    // the capture holds it.
    HP_TRY(auto cap, platform::CaptureAudio(ctx, std::make_shared<sinkAdapter>(std::move(sink)), log_));
    const auto& p = cap->params();
    // Braced values are evaluated left to right, so the fields of p are read before cap gives up
    // its pointer. The capture then lives on in the returned AudioParams.
    return AudioParams{p.Format, p.SampleRate, p.Channels, std::shared_ptr<platform::AudioCapture>(std::move(cap))};
  }

  bool ControllerDriver() override { return platform::ControllerDriverPresent(); }

  // An empty display name is the only sign of a missing desktop, so both answers come from the
  // same source.
  bool Desktop() override { return !Display().empty(); }
  std::string Display() override { return platform::DisplayName(); }

  std::function<bool()> GameInFront(const library::Game& g) override { return platform::GameInFront(g.InstallDir); }

  bool GameRunning(const gameProc& g) override { return platform::GameRunning({g.PID, g.Dir}); }

  Result<void> Launch(const library::Launch& l) override {
    return platform::Launch({.URI = l.URI, .Exe = l.Exe, .Args = l.Args, .WorkDir = l.WorkDir});
  }

  Result<std::unique_ptr<Injector>> NewInjector() override { return stream::NewInjector(log_); }

  Size ScreenSize() override {
    // Without a desktop the test picture is streamed, and only its scaling depends on this.
    if (!Desktop()) return {1920, 1080};
    // Asked again on every call, so a changed resolution is picked up the next time.
    auto s = platform::PrimaryMonitorSize();
    if (s) return {s->width, s->height};
    // Warns once per HostPlatform object, even with several threads calling; later failures return
    // the same 1920 × 1080 silently.
    std::call_once(sizeWarned_, [&] { log_.warn("couldn't read the screen size", {{"err", s.error()}}); });
    return {1920, 1080};
  }

  // Waits through the platform layer and keeps the process id and folder, the two values
  // GameRunning later needs.
  Result<gameProc> WaitForGame(const Context& ctx, const library::Game& g) override {
    HP_TRY(auto p, platform::WaitForGame(ctx, g.Title, g.InstallDir, log_));
    return gameProc{p.PID, p.Dir};
  }

  std::vector<platform::GPU> GPUs() override { return platform::GPUs(); }

 private:
  Logger log_;
  std::once_flag sizeWarned_;
};

}  // namespace

std::shared_ptr<Platform> hostPlatform(Logger log) { return std::make_shared<HostPlatform>(std::move(log)); }

}  // namespace hp::stream
