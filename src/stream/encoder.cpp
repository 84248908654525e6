/*
 * Chooses a video encoder that works on this PC and builds the ffmpeg command lines that send
 * video and audio as RTP to a local port. A fixed encoder table feeds the whole path: candidates
 * orders its entries for the system and GPUs, and probe runs ffmpeg on them until one succeeds.
 * videoAttempts then turns a viewer's request into a list of settings to try in order, and
 * videoArgs turns one of those into arguments. Audio has its own, simpler builder, and no mutable
 * state is shared between calls.
 */
#include "stream/encoder.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/env.h"
#include "platform/process.h"
#include "core/text.h"

namespace hp::stream {
namespace {

namespace fs = std::filesystem;

// Where VA-API encodes: the first render node. Hosts with several GPUs may need another one.
constexpr const char* kVaapiDevice = "/dev/dri/renderD128";

// The encoder every PC has, the last rung of every ladder.
constexpr std::string_view kFallbackEncoder = "libx264";

// VA-API falls under nv12 as well, because that is the layout of its frames in system memory
// before they are uploaded.
std::string pixelFormat(FrameInput in) { return in == FrameInput::YUV420P ? "yuv420p" : "nv12"; }

// The first mention of a name fixes its place in the list, so callers add preferred encoders
// first. A name that is not in the table is dropped silently.
void addOnce(std::vector<Encoder>& list, std::string_view name) {
  if (std::any_of(list.begin(), list.end(), [&](const Encoder& e) { return e.Name == name; })) return;
  if (auto e = encoderNamed(name)) list.push_back(*e);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// pkt_size limits packets to 1200 bytes, which leaves room for further headers within a usual
// 1500-byte network frame.
std::string rtpURL(int port) { return fmt::format("rtp://127.0.0.1:{}?pkt_size=1200", port); }

// Height one step lower for the last quality level; 0 when there is no lower step.
int stepDown(int h) {
  // Heights snap to fixed steps instead of scaling by a ratio: 2160 gives 1080, 900 gives 540, and
  // 600 gives 0.
  if (h >= 1440) return 1080;
  if (h >= 1080) return 720;
  if (h >= 720) return 540;
  return 0;
}

// Keeps the aspect ratio and rounds an odd width up, since 4:2:0 video needs even sizes: 1280x1024
// at height 540 gives 675, then 676. hs must not be zero; both callers make sure of that.
int evenWidth(int ws, int hs, int h) { return (ws * h / hs + 1) & ~1; }

}  // namespace

// Built once on first use and then shared by reference. Name is passed to ffmpeg as it stands. An
// entry without a vendor is skipped when GPUs are matched by vendor, and one without profiles gets
// no -profile:v. The libx264 entry must stay, because videoAttempts looks it up without checking
// the result.
const std::vector<Encoder>& encoderTable() {
  static const std::vector<Encoder> table{
      {.Name = "h264_nvenc",
       .Label = "NVIDIA NVENC",
       .Hardware = true,
       .vendor = "nvidia",
       .desktopPath = DesktopPath::D3D11,
       .options = {"-preset", "p4", "-tune", "ull", "-zerolatency", "1", "-rc", "cbr", "-delay", "0", "-forced-idr", "1",
                   "-spatial-aq", "1"},
       .highProfile = "high",
       .baselineProfile = "baseline"},
      // AMF and VA-API only know the constrained variant by that name.
      {.Name = "h264_amf",
       .Label = "AMD AMF",
       .Hardware = true,
       .vendor = "amd",
       .desktopPath = DesktopPath::D3D11,
       .options = {"-usage", "ultralowlatency", "-quality", "balanced", "-rc", "cbr", "-header_insertion_mode", "idr"},
       .highProfile = "high",
       .baselineProfile = "constrained_baseline"},
      {.Name = "h264_qsv",
       .Label = "Intel Quick Sync",
       .Hardware = true,
       .vendor = "intel",
       .desktopPath = DesktopPath::QSV,
       .options = {"-preset", "veryfast", "-look_ahead", "0", "-async_depth", "1"},
       .highProfile = "high",
       .baselineProfile = "baseline"},
      // Media Foundation picks the profile itself.
      {.Name = "h264_mf",
       .Label = "Windows Media Foundation",
       .Hardware = true,
       .options = {"-hw_encoding", "1", "-scenario", "display_remoting", "-rate_control", "cbr"}},
      {.Name = "h264_videotoolbox",
       .Label = "Apple VideoToolbox",
       .Hardware = true,
       .options = {"-realtime", "1", "-prio_speed", "1"},
       .highProfile = "high",
       .baselineProfile = "baseline"},
      {.Name = "libx264",
       .Label = "Software (x264)",
       .input = FrameInput::YUV420P,
       .options = {"-preset", "ultrafast", "-tune", "zerolatency", "-x264-params", "repeat-headers=1"},
       .highProfile = "high",
       .baselineProfile = "baseline"},
      // Realtime deadline and the fastest speed setting: on a PC without a GPU encoder VP8
      // competes with the game for the processor. Error resilience lets a browser decode on
      // past a lost packet; no look-ahead, so no frame waits for a later one.
      {.Name = "libvpx",
       .Label = "Software (VP8)",
       .input = FrameInput::YUV420P,
       .options = {"-deadline", "realtime", "-cpu-used", "16", "-error-resilient", "default", "-lag-in-frames", "0",
                   "-auto-alt-ref", "0", "-threads", "2"},
       .codec = VideoCodec::VP8},
      // Linux: AMD and Intel through VA-API; frames are uploaded from system memory.
      {.Name = "h264_vaapi",
       .Label = "VA-API",
       .Hardware = true,
       .input = FrameInput::VAAPI,
       .options = {"-rc_mode", "CBR", "-async_depth", "1"},
       .highProfile = "high",
       .baselineProfile = "constrained_baseline"},
  };
  return table;
}

std::string_view codecName(VideoCodec c) { return c == VideoCodec::VP8 ? "VP8" : "H.264"; }

// Returns a copy, so a caller can adjust its encoder without changing the table.
std::optional<Encoder> encoderNamed(std::string_view name) {
  for (const auto& e : encoderTable())
    if (e.Name == name) return e;
  return std::nullopt;
}

// Any system other than Windows and Apple's reports "linux". candidates, videoAttempts and
// videoArgs compare against these exact words.
std::string_view hostOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::vector<Encoder> candidates(std::string_view os, const std::vector<platform::GPU>& gpus) {
  std::vector<Encoder> list;
  if (os == "windows") {
    // Encoders of detected GPUs go first, in the order of the GPUs. With Intel listed before
    // NVIDIA the result is h264_qsv, h264_nvenc, h264_amf, h264_mf, libx264.
    for (const auto& g : gpus)
      for (const auto& e : encoderTable())
        if (!e.vendor.empty() && e.vendor == g.Vendor) addOnce(list, e.Name);
    // The rest follow even without a matching GPU, so one that was not detected still gets its
    // chance; probing sorts out those that fail.
    for (auto n : {"h264_nvenc", "h264_amf", "h264_qsv", "h264_mf", "libx264"}) addOnce(list, n);
  } else if (os == "darwin") {
    addOnce(list, "h264_videotoolbox");
    addOnce(list, "libx264");
  } else if (os == "linux") {
    // Only the GPUs that are there: sysfs lists them reliably, and each probe costs time.
    for (const auto& g : gpus) {
      if (g.Vendor == "nvidia") addOnce(list, "h264_nvenc");
      // Intel gets VA-API ahead of Quick Sync, so the latter is tried only when VA-API fails.
      if (g.Vendor == "amd" || g.Vendor == "intel") addOnce(list, "h264_vaapi");
      if (g.Vendor == "intel") addOnce(list, "h264_qsv");
    }
    addOnce(list, "libx264");
  } else {
    addOnce(list, "libx264");
  }
  return list;
}

// Encodes five black frames and discards the output. ffmpeg can list an encoder that the driver or
// hardware cannot run, so the exit status of a real encode is what counts.
std::vector<std::string> probeArgs(const Encoder& enc) {
  const bool vaapi = enc.input == FrameInput::VAAPI;
  std::vector<std::string> a{"-hide_banner", "-loglevel", "error", "-nostdin"};
  if (vaapi) a.insert(a.end(), {"-vaapi_device", kVaapiDevice});
  a.insert(a.end(), {"-f", "lavfi", "-i", "color=c=black:s=640x360:r=30", "-frames:v", "5"});
  // The VA-API encoder reads GPU surfaces, so the frames are converted to nv12 and then uploaded;
  // the other encoders take plain frames in their own pixel format.
  if (vaapi)
    a.insert(a.end(), {"-vf", "format=nv12,hwupload"});
  else
    a.insert(a.end(), {"-pix_fmt", pixelFormat(enc.input)});
  a.insert(a.end(), {"-c:v", enc.Name, "-f", "null", "-"});
  return a;
}

// Shortens ffmpeg's output for an error message. The second trim removes blanks left in front of
// the line break, and when nothing remains the message of err stands in.
std::string firstLine(std::string_view text, const Error& err) {
  auto t = trim(text);
  t = t.substr(0, t.find('\n'));
  t = trim(t);
  if (t.empty()) return err.message();
  return std::string(t);
}

// The first encoder to finish successfully wins, so the order of the list is the order of
// preference. Failures are collected and become part of the final error.
Result<Encoder> probe(const Context& ctx, const std::string& ffmpeg, const std::vector<Encoder>& list) {
  std::vector<std::string> failures;
  for (const auto& enc : list) {
    platform::ProcessOptions opts;
    opts.program = ffmpeg;
    opts.args = probeArgs(enc);
    opts.stderrMode = platform::Output::Tail;
    opts.group = platform::ProcessGroup::NewGroup;
    // The 20 seconds apply to each encoder separately, and the end of the caller's context also
    // stops the run.
    auto r = platform::run(ctx.withTimeout(std::chrono::seconds(20)), std::move(opts));
    if (r && r->status.success()) return enc;
    std::string errOut = r ? r->err : "";
    // A result without a value means that the run itself failed, so its own error is used;
    // otherwise the exit status explains the failure.
    Error why = r ? Error(r->status.text()) : r.error();
    failures.push_back(fmt::format("{}: {}", enc.Name, firstLine(errOut, why)));
    // A timeout of one try does not end ctx, so the loop goes on to the next encoder. If the
    // caller's context has ended, that is reported instead of blaming the encoders.
    if (ctx.done()) return fail(ctx.err());
  }
  // The codec name comes from the first entry, as a caller may pass a VP8 list of its own;
  // candidates never adds libvpx. An empty list is reported as H.264.
  return failf("no {} encoder works on this PC ({})", codecName(list.empty() ? VideoCodec::H264 : list[0].codec),
               join(failures, "; "));
}

std::string findFFmpeg(const std::string& dataDir, const std::string& programDir) {
  // An explicit setting wins and is returned without checking that the file exists.
  if (auto env = platform::EnvOr("HEARTHPLAY_FFMPEG"); !env.empty()) return env;
#if defined(_WIN32)
  constexpr const char* exe = "ffmpeg.exe";
  constexpr char listSep = ';';
#else
  constexpr const char* exe = "ffmpeg";
  constexpr char listSep = ':';
#endif
  // The error_code overloads make an unreadable path count as not found instead of throwing.
  auto usable = [](const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !fs::is_directory(p, ec);
  };
  if (!dataDir.empty())
    if (auto p = fs::path(dataDir) / "ffmpeg" / exe; usable(p)) return p.string();
  if (!programDir.empty())
    if (auto p = fs::path(programDir) / exe; usable(p)) return p.string();
  const std::string path = platform::EnvOr("PATH");
  std::string_view rest = path;
  while (!rest.empty()) {
    auto dir = rest.substr(0, rest.find(listSep));
    // Drops the entry and its separator. The last entry has no separator, so min keeps the step
    // within the string: 8 characters left means 8 removed, not 9, and the loop ends.
    rest.remove_prefix(std::min(rest.size(), dir.size() + 1));
    // An empty PATH entry traditionally means the current folder, which is not searched here.
    if (dir.empty()) continue;
    fs::path p = fs::path(dir) / exe;
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (ec || !fs::is_regular_file(st)) continue;
    using fs::perms;
    if ((st.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) == perms::none) continue;
    return p.string();
  }
  return "";
}

// Only ever scales down. An empty size means the frames stay as they are: for a 1920x1080 screen,
// 720 gives 1280x720, while 1080, 1440 and 0 give the empty size.
Size outputSize(int ws, int hs, int h) {
  if (h > 0 && h < hs) return {evenWidth(ws, hs, h), h & ~1};
  return {};
}

int defaultBitrateKbps(int height, int displayHeight) {
  // Height 0 stands for unscaled video, so the display's own height picks the bitrate.
  int h = height == 0 ? displayHeight : height;
  if (h <= 720) return 12000;
  if (h <= 1080) return 25000;
  if (h <= 1440) return 40000;
  return 60000;
}

// Returns the settings in the order to try them, with the request itself first. For NVENC on a
// Windows desktop that makes three: GPU frames, downloaded frames, then libx264. Port is not
// filled in here, so the caller has to set it before videoArgs.
std::vector<videoParams> videoAttempts(const AttemptInputs& in) {
  videoParams p;
  p.Encoder = in.encoder;
  p.OS = in.os;
  p.Display = in.display;
  p.Desktop = in.desktop;
  auto size = outputSize(in.screenWidth, in.screenHeight, in.requestHeight);
  p.Width = size.Width;
  p.Height = size.Height;
  // A rate outside 1 to 120 is replaced by 60 and not clamped, so 144 becomes 60.
  p.FPS = in.requestFPS >= 1 && in.requestFPS <= 120 ? in.requestFPS : 60;
  // An explicit bitrate switches off the quality levels altogether, including the smaller picture
  // of the last one.
  if (in.requestBitrateKbps > 0) {
    p.BitrateKbps = in.requestBitrateKbps;
  } else {
    int level = std::clamp(in.level, 0, kLastLevel);
    // The percentage applies to the default for the size before any step down, and the result
    // never falls below 500. Clamping the level keeps the array index in range.
    p.BitrateKbps = std::max(500, defaultBitrateKbps(p.Height, in.screenHeight) * kLevelPercent[level] / 100);
    if (level == kLastLevel) {
      int from = p.Height == 0 ? in.screenHeight : p.Height;
      // A 1080-line screen without a requested height goes to 1280x720 here. The width is worked
      // out from the screen again, not from an already rounded width, and the check on
      // screenHeight prevents a division by zero.
      if (int to = stepDown(from); to > 0 && in.screenHeight > 0) {
        p.Width = evenWidth(in.screenWidth, in.screenHeight, to);
        p.Height = to & ~1;
      }
    }
  }
  std::vector<videoParams> out{p};
  // On Linux frames are always converted in system memory, so a "software" rung would be
  // the same command line again; on Windows it is the download path of an encoder that
  // normally keeps frames on the GPU.
  bool gpuFrames = in.os == "windows";
  if (gpuFrames && p.Desktop && p.Encoder.desktopPath != DesktopPath::Download) {
    auto s = p;
    s.Software = true;
    out.push_back(s);
  }
  // VP8 gets no such rung, because libx264 would change the codec of the stream.
  if (p.Encoder.codec == VideoCodec::H264 && p.Encoder.Name != kFallbackEncoder) {
    auto x = p;
    x.Encoder = *encoderNamed(kFallbackEncoder);
    // Software encoding is capped at 15000: a bitrate of 25000 is lowered, one of 8000 stays.
    x.BitrateKbps = std::min(x.BitrateKbps, 15000);
    out.push_back(x);
  }
  return out;
}

// ffmpeg applies options to the next input or output named, so the capture options must come
// before -i and the encoder options after it.
std::vector<std::string> videoArgs(const videoParams& p) {
  const auto& enc = p.Encoder;
  bool onLinux = p.OS == "linux";
  bool upload = onLinux && enc.input == FrameInput::VAAPI;
  bool scaling = p.Width > 0 && p.Height > 0;
  std::string pixFmt = "format=" + pixelFormat(enc.input);

  std::vector<std::string> a{"-hide_banner", "-loglevel", "warning", "-nostdin", "-fflags", "nobuffer"};
  if (upload) a.insert(a.end(), {"-vaapi_device", kVaapiDevice});

  std::vector<std::string> filters;
  if (p.Desktop && onLinux) {
    a.insert(a.end(), {"-f", "x11grab", "-draw_mouse", "0", "-framerate", std::to_string(p.FPS), "-i", p.Display});
    if (scaling) filters.push_back(fmt::format("scale={}:{}:flags=fast_bilinear", p.Width, p.Height));
    filters.push_back(pixFmt);
  } else if (p.Desktop) {
    a.insert(a.end(), {"-f", "lavfi", "-i", fmt::format("ddagrab=output_idx=0:framerate={}", p.FPS)});
    // Software overrides the encoder's usual path and forces the frames through system memory.
    const DesktopPath path = p.Software ? DesktopPath::Download : enc.desktopPath;
    // The encoder takes the captured D3D11 frames directly, so without scaling there is no filter
    // at all and -vf is left out below.
    if (path == DesktopPath::D3D11) {
      if (scaling) filters.push_back(fmt::format("scale_d3d11=width={}:height={}", p.Width, p.Height));
    } else if (path == DesktopPath::QSV) {
      // hwmap hands the captured D3D11 frames to Quick Sync on the GPU. scale_qsv is needed even
      // at full size, because it also converts them to nv12.
      filters.insert(filters.end(), {"hwmap=derive_device=qsv", "format=qsv"});
      filters.push_back(scaling ? fmt::format("scale_qsv=w={}:h={}:format=nv12", p.Width, p.Height)
                                : "scale_qsv=format=nv12");
    } else {
      // hwdownload can only deliver the surface's own layout, so bgra has to be named right after
      // it; the conversion for the encoder comes later.
      filters.insert(filters.end(), {"hwdownload", "format=bgra"});
      if (scaling) filters.push_back(fmt::format("scale={}:{}:flags=fast_bilinear", p.Width, p.Height));
      filters.push_back(pixFmt);
    }
  } else {
    // Without a desktop a test pattern is generated at the final size, so it needs no scaling, and
    // -re holds it to real time.
    int w = scaling ? p.Width : 1280, h = scaling ? p.Height : 720;
    a.insert(a.end(), {"-re", "-f", "lavfi", "-i", fmt::format("testsrc2=size={}x{}:rate={}", w, h, p.FPS)});
    filters.push_back(pixFmt);
  }
  // The upload has to be last, since the filters before it work in system memory.
  if (upload) filters.push_back("hwupload");
  if (!filters.empty()) a.insert(a.end(), {"-vf", join(filters, ",")});
  // x11grab stamps frames as they are grabbed; let them through as they come.
  if (p.Desktop && onLinux) a.insert(a.end(), {"-fps_mode", "passthrough"});

  a.insert(a.end(), {"-c:v", enc.Name});
  a.insert(a.end(), enc.options.begin(), enc.options.end());

  // The rate buffer holds about two frames, which keeps a large frame from queuing for long: 12000
  // kbit/s at 60 fps gives 400 kbit. At 2000 kbit/s the result would be 66, so the floor of 200
  // applies.
  int bufferKbit = std::max(200, 2 * p.BitrateKbps / std::max(p.FPS, 1));
  auto rate = fmt::format("{}k", p.BitrateKbps);
  // Equal target and maximum rates keep the bitrate steady. A key frame comes at least every two
  // seconds, 120 frames at 60 fps, and no B-frames means no frame waits for a later one.
  a.insert(a.end(), {"-b:v", rate, "-maxrate", rate, "-bufsize", fmt::format("{}k", bufferKbit), "-g",
                     std::to_string(2 * p.FPS), "-bf", "0"});

  const std::string& profile = enc.baseline ? enc.baselineProfile : enc.highProfile;
  if (!profile.empty()) a.insert(a.end(), {"-profile:v", profile});
  // H.264 repeats its parameter sets before each key frame, so a browser that joins or loses
  // one can start decoding there; VP8 key frames carry everything already.
  if (enc.codec == VideoCodec::H264) a.insert(a.end(), {"-bsf:v", "dump_extra=freq=keyframe"});
  // Payload type 96 is in RTP's dynamic range, so the receiver must be told which codec it
  // carries; the audio stream uses 111 in the same way.
  a.insert(a.end(), {"-an", "-flush_packets", "1", "-muxdelay", "0", "-f", "rtp", "-payload_type", "96", rtpURL(p.Port)});
  return a;
}

std::vector<std::string> audioArgs(std::string_view format, int sampleRate, int channels, int port) {
  std::vector<std::string> a{"-hide_banner", "-loglevel", "warning", "-fflags", "nobuffer"};
  // Raw samples on standard input carry no header, so format, rate and channels must be stated
  // before -i, and the tiny probe settings avoid a delay at the start. -nostdin is left out here,
  // as standard input is the audio source.
  if (!format.empty())
    a.insert(a.end(), {"-probesize", "32", "-analyzeduration", "0", "-f", std::string(format), "-ar",
                       std::to_string(sampleRate), "-ac", std::to_string(channels), "-i", "pipe:0"});
  else
    a.insert(a.end(), {"-nostdin", "-re", "-f", "lavfi", "-i", "sine=frequency=330:sample_rate=48000:beep_factor=4"});
  // Whatever the input rate, the output is resampled to 48 kHz stereo. Frames of 10 ms hold 480
  // samples per channel, about 160 bytes at 128 kbit/s.
  a.insert(a.end(), {"-c:a", "libopus", "-application", "lowdelay", "-frame_duration", "10", "-b:a", "128k", "-ar",
                     "48000", "-ac", "2", "-vn", "-flush_packets", "1", "-muxdelay", "0", "-f", "rtp", "-payload_type",
                     "111", rtpURL(port)});
  return a;
}

}  // namespace hp::stream
