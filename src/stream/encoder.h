#pragma once
// Video encoder choice (H.264, and VP8 for browsers without it) and every FFmpeg command line
// the stream uses. All of it is data in,
// argument lists out, so the lines for each operating system can be checked anywhere.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/gpus.h"

namespace hp::stream {

// The frames an encoder takes.
enum class FrameInput {
  NV12,     // nv12 in system memory
  YUV420P,  // yuv420p in system memory
  VAAPI,    // nv12 uploaded to the VA-API render node
};

// How Windows' captured desktop frames (D3D11 textures) reach an encoder. Download is the
// path every encoder can take, so it is also the "software" rung of the others.
enum class DesktopPath {
  Download,  // copied to system memory and converted there
  D3D11,     // taken as they are and scaled on the GPU (zero copy)
  QSV,       // mapped to a Quick Sync surface and scaled there
};

// What the browser decodes. H.264 whenever it can; VP8 for those that can't (Firefox without
// its OpenH264 plugin).
enum class VideoCodec { H264, VP8 };
std::string_view codecName(VideoCodec c);  // "H.264", "VP8"

// The VP8 encoder: software everywhere, so there is no ladder of them.
inline constexpr std::string_view VP8EncoderName = "libvpx";

// One video encoder and how to drive it: a row of encoderTable. Command lines are built from
// these fields, never from the encoder's name, so a new encoder is a new row (and its place
// in `candidates`).
struct Encoder {
  std::string Name;      // FFmpeg's encoder name, "h264_nvenc"
  std::string Label;     // shown to people, "NVIDIA NVENC"
  bool Hardware = false;
  std::string vendor;    // GPU vendor key it belongs to; empty when none or several
  FrameInput input = FrameInput::NV12;
  DesktopPath desktopPath = DesktopPath::Download;
  std::vector<std::string> options;  // its own low-latency settings, after "-c:v <Name>"
  // The -profile:v names for high and constrained baseline; both empty: the encoder takes no
  // profile option.
  std::string highProfile;
  std::string baselineProfile;
  bool baseline = false;  // encode constrained baseline instead of high (set per session)
  VideoCodec codec = VideoCodec::H264;

  bool operator==(const Encoder&) const = default;
};

// The known encoders, in table order.
const std::vector<Encoder>& encoderTable();
std::optional<Encoder> encoderNamed(std::string_view name);

// "windows", "darwin" or "linux": the system this build runs on. Callers pass it on as a value
// so every system's command lines stay testable on any of them.
std::string_view hostOS();

// H.264 encoders to try, best first, for the operating system and its GPUs.
std::vector<Encoder> candidates(std::string_view os, const std::vector<platform::GPU>& gpus);

// The test encode's arguments for one encoder.
std::vector<std::string> probeArgs(const Encoder& enc);

// Test-encodes with each candidate (all of one codec) in order and returns the first that works.
Result<Encoder> probe(const Context& ctx, const std::string& ffmpeg, const std::vector<Encoder>& list);

// The first line of a tool's error output, or the error's own text when there is none.
std::string firstLine(std::string_view text, const Error& err);

// Finds the FFmpeg program: HEARTHPLAY_FFMPEG as given, then the copy in the data folder,
// then one next to the program (when its folder is known), then the search path. Empty when
// none is found.
std::string findFFmpeg(const std::string& dataDir, const std::string& programDir = {});

struct Size {
  int Width = 0;
  int Height = 0;
  bool operator==(const Size&) const = default;
};

// The stream's output size for a requested height on a Ws × Hs display; 0 × 0 keeps the
// captured size.
Size outputSize(int screenWidth, int screenHeight, int requestHeight);

// Default bit rate for an output height (0 = the display's height).
int defaultBitrateKbps(int height, int displayHeight);

// Share of the default bit rate per automatic quality level; the last level also lowers
// the output height a step.
inline constexpr std::array<int, 4> kLevelPercent{100, 70, 50, 35};
inline constexpr int kLastLevel = static_cast<int>(kLevelPercent.size()) - 1;

// One way to run the video encoder.
struct videoParams {
  stream::Encoder Encoder;
  bool Desktop = false;  // capture the desktop; false: FFmpeg's moving test picture
  int Width = 0;         // output size; both 0 keep the captured size
  int Height = 0;
  int FPS = 60;
  int BitrateKbps = 0;
  bool Software = false; // convert captured frames in system memory instead of on the GPU
  int Port = 0;          // loopback UDP port for the RTP output
  std::string OS;        // as hostOS()
  std::string Display;   // X display to capture on Linux ("$DISPLAY")

  bool operator==(const videoParams&) const = default;
};

// What a stream's video (re)start is computed from.
struct AttemptInputs {
  Encoder encoder;      // the session's encoder
  std::string os;
  bool desktop = false;
  std::string display;
  int screenWidth = 0;
  int screenHeight = 0;
  int requestHeight = 0;
  int requestFPS = 0;
  int requestBitrateKbps = 0;  // 0 or less: automatic
  int level = 0;               // automatic quality level
};

// The ladder of ways to run video, tried in order when one fails to start.
std::vector<videoParams> videoAttempts(const AttemptInputs& in);

std::vector<std::string> videoArgs(const videoParams& p);
// Audio from raw samples on standard input (`format` as FFmpeg names it), or a test tone
// when `format` is empty.
std::vector<std::string> audioArgs(std::string_view format, int sampleRate, int channels, int port);

}  // namespace hp::stream
