/*
 * Checks the encoder table, the candidate order, the size and bit rate rules, the fallback ladder
 * and the FFmpeg argument lists purely by comparing returned values. No encoder is started and the
 * operating system is passed in as text, so Windows, macOS and Linux cases run side by side on one
 * machine. Ladder cases flow from AttemptInputs through videoAttempts and rungs to expectRungs.
 * Argument cases build a videoParams with params, then compare either the whole list or, through
 * valueOf, the value of one flag. The rows come from encoderNamed, mostly dereferenced unchecked,
 * so the names used here must stay in the table.
 */
#include "stream/encoder.h"

#include <gtest/gtest.h>

#include <set>

namespace hp::stream {
namespace {

using Args = std::vector<std::string>;
using platform::GPU;

// Reduces rows to their names, so a wrong order shows up as two short string lists.
std::vector<std::string> names(const std::vector<Encoder>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.Name);
  return out;
}

// A new row must say everything its command lines are built from.
TEST(EncoderTable, RowsAreComplete) {
  std::set<std::string> seen;
  for (const auto& e : encoderTable()) {
    // insert reports false in its second member when the name is already in the set, which is how
    // a duplicate row is caught.
    EXPECT_TRUE(seen.insert(e.Name).second) << e.Name << " twice";
    EXPECT_FALSE(e.Label.empty()) << e.Name;
    // Comparing the two empty() results accepts both names set or both missing, and rejects a row
    // with just one of them.
    EXPECT_EQ(e.highProfile.empty(), e.baselineProfile.empty()) << e.Name << ": a profile option for one variant only";
    EXPECT_FALSE(e.options.empty()) << e.Name << ": no low-latency settings";
    if (e.desktopPath != DesktopPath::Download) {
      EXPECT_TRUE(e.Hardware) << e.Name << ": GPU frames need a GPU encoder";
    }
    EXPECT_FALSE(e.baseline) << e.Name << ": baseline is chosen per session";
    // ASSERT ends the test here when the lookup finds nothing, so the next line never dereferences
    // an empty optional.
    ASSERT_TRUE(encoderNamed(e.Name)) << e.Name;
    // The defaulted equality compares every field, so the lookup has to return the row unchanged.
    EXPECT_EQ(*encoderNamed(e.Name), e);
  }
  ASSERT_TRUE(encoderNamed("libx264"));
  EXPECT_FALSE(encoderNamed("libx264")->Hardware);
  EXPECT_FALSE(encoderNamed("h264_unknown"));
}

// On Windows every hardware encoder is tried even when no GPU is known; a recognised vendor only
// moves its encoder forward, in the order the GPUs are listed. So {amd, nvidia} starts with AMF,
// then NVENC, while Quick Sync keeps its place behind them. A second NVIDIA card adds nothing, and
// a GPU with an empty vendor key changes nothing. On Linux the hardware encoders appear only with
// a matching GPU, and VA-API is listed once although several vendors are present. Every list ends
// in libx264, which is also all an unknown system gets.
TEST(Candidates, OrderPerSystemAndGPUs) {
  GPU nvidia{"NVIDIA GeForce RTX 3080", "nvidia"}, amd{"AMD Radeon RX 6800", "amd"},
      intel{"Intel(R) UHD Graphics", "intel"}, other{"Matrox", ""};
  struct Case {
    const char* os;
    std::vector<GPU> gpus;
    Args want;
  } cases[] = {
      {"windows", {}, {"h264_nvenc", "h264_amf", "h264_qsv", "h264_mf", "libx264"}},
      {"windows", {intel}, {"h264_qsv", "h264_nvenc", "h264_amf", "h264_mf", "libx264"}},
      {"windows", {amd, nvidia}, {"h264_amf", "h264_nvenc", "h264_qsv", "h264_mf", "libx264"}},
      {"windows", {nvidia, nvidia, other}, {"h264_nvenc", "h264_amf", "h264_qsv", "h264_mf", "libx264"}},
      {"darwin", {nvidia}, {"h264_videotoolbox", "libx264"}},
      {"linux", {}, {"libx264"}},
      {"linux", {other}, {"libx264"}},
      {"linux", {intel, nvidia, amd}, {"h264_vaapi", "h264_qsv", "h264_nvenc", "libx264"}},
      {"freebsd", {nvidia}, {"libx264"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(candidates(c.os, c.gpus)), c.want) << c.os << " " << c.gpus.size();
}

// A result of 0 × 0 means no scaling, expected when the request is zero, negative, equal to or
// above the display height, or when the display size is unknown. Otherwise the width follows the
// display's aspect ratio and both sides come out even, as 4:2:0 video needs. For 721 on 1366 ×
// 768, 1366 × 721 ÷ 768 is 1282 in whole numbers, plus 1 is 1283, and clearing the low bit gives
// 1282; the height 721 simply drops to 720.
TEST(OutputSize, ScalesOnlyBelowTheDisplayHeight) {
  struct Case {
    int ws, hs, h;
    Size want;
  } cases[] = {
      {2560, 1440, 1080, {1920, 1080}},
      {1366, 768, 721, {1282, 720}},  // (1366 × 721 ÷ 768 + 1) with the low bit cleared
      {1920, 1080, 0, {}},
      {1920, 1080, 1080, {}},
      {1920, 1080, 2160, {}},
      {1920, 1080, -5, {}},
      {0, 0, 720, {}},  // display size unknown
  };
  for (const auto& c : cases) EXPECT_EQ(outputSize(c.ws, c.hs, c.h), c.want) << c.ws << "x" << c.hs << " h=" << c.h;
}

// The pairs sit on both sides of each limit: 720 still gets 12000 and 721 gets 25000, 1080 and
// 1081 split 25000 from 40000, 1440 and 1441 split 40000 from 60000. The display height counts
// only when the height is 0, so 1441 on a 720 display still gets 60000, while 0 on a 2160 display
// is rated as 2160.
TEST(DefaultBitrateKbps, ByHeight) {
  struct Case {
    int h, display, want;
  } cases[] = {{480, 1080, 12000},  {720, 1080, 12000},  {721, 1080, 25000}, {1080, 2160, 25000},
               {1081, 1080, 40000}, {1440, 1080, 40000}, {1441, 720, 60000}, {0, 1440, 40000},
               {0, 2160, 60000}};
  for (const auto& c : cases) EXPECT_EQ(defaultBitrateKbps(c.h, c.display), c.want) << c.h << " on " << c.display;
}

// The part of a videoParams that the ladder varies. The software flag is about converting captured
// frames in system memory, not about the encoder, which is why libx264 rungs expect false.
struct Rung {
  std::string encoder;
  bool software;
  int width, height, fps, kbps;
};

std::vector<Rung> rungs(const std::vector<videoParams>& ps) {
  std::vector<Rung> out;
  for (const auto& p : ps) out.push_back({p.Encoder.Name, p.Software, p.Width, p.Height, p.FPS, p.BitrateKbps});
  return out;
}

void expectRungs(const std::vector<Rung>& got, const std::vector<Rung>& want, const std::string& what) {
  // A wrong count returns from this helper before the loop can index past the end of got; the
  // caller still goes on to its next case.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].encoder, want[i].encoder) << what << " rung " << i;
    EXPECT_EQ(got[i].software, want[i].software) << what << " rung " << i;
    EXPECT_EQ(got[i].width, want[i].width) << what << " rung " << i;
    EXPECT_EQ(got[i].height, want[i].height) << what << " rung " << i;
    EXPECT_EQ(got[i].fps, want[i].fps) << what << " rung " << i;
    EXPECT_EQ(got[i].kbps, want[i].kbps) << what << " rung " << i;
  }
}

TEST(VideoAttempts, Ladder) {
  // Gives each case a fresh 1920 × 1080 set of inputs at level 0 with every request left at 0,
  // meaning automatic. A case then changes just the fields it is about.
  auto in = [](std::string enc, std::string os, bool desktop) {
    AttemptInputs a;
    a.encoder = *encoderNamed(enc);
    a.os = os;
    a.desktop = desktop;
    a.display = ":0";
    a.screenWidth = 1920;
    a.screenHeight = 1080;
    return a;
  };
  struct Case {
    std::string what;
    AttemptInputs in;
    std::vector<Rung> want;
  };
  std::vector<Case> cases;
  {
    // A fixed 40000 is kept by both AMF rungs, first with frames on the GPU and then converted in
    // system memory. The final libx264 rung is held to 15000, a load the processor has to carry.
    auto a = in("h264_amf", "windows", true);
    a.requestBitrateKbps = 40000;
    cases.push_back({"fixed rate, AMF on the desktop", a,
                     {{"h264_amf", false, 0, 0, 60, 40000},
                      {"h264_amf", true, 0, 0, 60, 40000},
                      {"libx264", false, 0, 0, 60, 15000}}});
  }
  {
    // MF already downloads its frames, so a software rung would repeat the first one and is not
    // expected. The 144 fps request comes back as 60.
    auto a = in("h264_mf", "windows", true);
    a.requestFPS = 144;
    cases.push_back({"MF, fps out of range", a, {{"h264_mf", false, 0, 0, 60, 25000}, {"libx264", false, 0, 0, 60, 15000}}});
  }
  {
    // 720 on this display gives 1280 × 720 and a default of 12000. That is below the 15000 limit
    // of the libx264 rung, so all three rungs share the same rate.
    auto a = in("h264_qsv", "windows", true);
    a.requestHeight = 720;
    a.requestFPS = 30;
    cases.push_back({"QSV scaled", a,
                     {{"h264_qsv", false, 1280, 720, 30, 12000},
                      {"h264_qsv", true, 1280, 720, 30, 12000},
                      {"libx264", false, 1280, 720, 30, 12000}}});
  }
  {
    auto a = in("h264_nvenc", "windows", false);  // test picture: frames never on the GPU
    cases.push_back({"NVENC test picture", a, {{"h264_nvenc", false, 0, 0, 60, 25000}, {"libx264", false, 0, 0, 60, 15000}}});
  }
  {
    // NVENC's zero-copy path concerns Windows' captured textures. Linux frames start out in system
    // memory, so there is no second NVENC rung.
    auto a = in("h264_nvenc", "linux", true);
    cases.push_back({"NVENC on Linux", a, {{"h264_nvenc", false, 0, 0, 60, 25000}, {"libx264", false, 0, 0, 60, 15000}}});
  }
  {
    // Level 2 takes 50 percent of the 25000 default for 1080 lines: 12500, with the size
    // untouched.
    auto a = in("libx264", "linux", true);
    a.level = 2;
    cases.push_back({"x264 level 2", a, {{"libx264", false, 0, 0, 60, 12500}}});
  }
  {
    // 35 percent of the 1080-line default of 25000 is 8750. Working from the lowered 720 lines
    // would give 35 percent of 12000, or 4200.
    auto a = in("libx264", "linux", true);
    a.level = 3;  // the rate comes from the size before the step down
    cases.push_back({"x264 level 3 steps down", a, {{"libx264", false, 1280, 720, 60, 8750}}});
  }
  {
    // Level 9 is treated as the last level, 3. The rate is 35 percent of 12000, so 4200, and 540
    // lines on a 16:9 display are 960 wide.
    auto a = in("libx264", "linux", true);
    a.level = 9;
    a.requestHeight = 720;
    cases.push_back({"level clamped, 720 steps to 540", a, {{"libx264", false, 960, 540, 60, 4200}}});
  }
  {
    // The width is 1920 × 480 ÷ 1080 = 853 in whole numbers, plus 1 and made even: 854. The rate
    // still falls to 4200 although the height does not step down.
    auto a = in("libx264", "linux", true);
    a.level = 3;
    a.requestHeight = 480;
    cases.push_back({"below 720 keeps its size", a, {{"libx264", false, 854, 480, 60, 4200}}});
  }
  {
    // The size stays 0 × 0 too: with a fixed rate the last level's height step is skipped along
    // with its percentage.
    auto a = in("libx264", "linux", true);
    a.level = 3;
    a.requestBitrateKbps = 3000;  // a fixed rate ignores the level
    cases.push_back({"fixed rate at level 3", a, {{"libx264", false, 0, 0, 60, 3000}}});
  }
  {
    auto a = in("libvpx", "windows", true);
    a.level = 3;  // a browser that takes only VP8 must never be handed x264's H.264
    cases.push_back({"VP8 is its own last rung", a, {{"libvpx", false, 1280, 720, 60, 8750}}});
  }
  for (const auto& c : cases) expectRungs(rungs(videoAttempts(c.in)), c.want, c.what);
}

// Builds the parameters for one command line. The baseline flag is set on this copy of the row, so
// the shared table keeps its value. The fixed port and display must match the port in kTail and
// the ":1" in the expected x11grab lines.
videoParams params(std::string enc, std::string os, bool desktop, int w, int h, int fps, int kbps, bool sw = false,
                   bool baseline = false) {
  videoParams p;
  p.Encoder = *encoderNamed(enc);
  p.Encoder.baseline = baseline;
  p.OS = os;
  p.Desktop = desktop;
  p.Width = w;
  p.Height = h;
  p.FPS = fps;
  p.BitrateKbps = kbps;
  p.Software = sw;
  p.Port = 5004;
  p.Display = ":1";
  return p;
}

// Ends every expected video line. The first two entries, which repeat the parameter sets at each
// key frame, must stay in front: the VP8 case skips exactly those two with begin() + 2.
const Args kTail{"-bsf:v", "dump_extra=freq=keyframe", "-an", "-flush_packets", "1", "-muxdelay", "0",
                 "-f", "rtp", "-payload_type", "96", "rtp://127.0.0.1:5004?pkt_size=1200"};

// Joins the parts in the order given. Order matters to FFmpeg, where an option applies to the next
// input or output named after it.
Args concat(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(VideoArgs, CompleteLines) {
  const Args head{"-hide_banner", "-loglevel", "warning", "-nostdin", "-fflags", "nobuffer"};
  // The buffer holds two frames' worth of bits: 25000 × 2 ÷ 60 is 833. The key frame distance of
  // 120 is two seconds at 60 fps. Scaling happens on the GPU, so no format conversion appears.
  EXPECT_EQ(videoArgs(params("h264_nvenc", "windows", true, 1920, 1080, 60, 25000)),
            concat({head,
                    {"-f", "lavfi", "-i", "ddagrab=output_idx=0:framerate=60", "-vf",
                     "scale_d3d11=width=1920:height=1080", "-c:v", "h264_nvenc", "-preset", "p4", "-tune", "ull",
                     "-zerolatency", "1", "-rc", "cbr", "-delay", "0", "-forced-idr", "1", "-spatial-aq", "1", "-b:v",
                     "25000k", "-maxrate", "25000k", "-bufsize", "833k", "-g", "120", "-bf", "0", "-profile:v", "high"},
                    kTail}));
  // Frames are scaled in system memory and then turned into the yuv420p that libx264 is set to
  // take. The last argument of params selects the baseline profile.
  EXPECT_EQ(videoArgs(params("libx264", "linux", true, 1280, 720, 60, 12000, false, true)),
            concat({head,
                    {"-f", "x11grab", "-draw_mouse", "0", "-framerate", "60", "-i", ":1", "-vf",
                     "scale=1280:720:flags=fast_bilinear,format=yuv420p", "-fps_mode", "passthrough", "-c:v",
                     "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-x264-params", "repeat-headers=1",
                     "-b:v", "12000k", "-maxrate", "12000k", "-bufsize", "400k", "-g", "120", "-bf", "0",
                     "-profile:v", "baseline"},
                    kTail}));
  // With no size given the test picture is 1280 × 720. Two frames at 500 kbit/s and 30 fps would
  // be only 33k, so the buffer stops at its lower limit of 200k. -re paces the generator, which
  // would otherwise produce frames as fast as it can.
  EXPECT_EQ(videoArgs(params("libx264", "windows", false, 0, 0, 30, 500)),
            concat({head,
                    {"-re", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-vf", "format=yuv420p", "-c:v",
                     "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-x264-params", "repeat-headers=1",
                     "-b:v", "500k", "-maxrate", "500k", "-bufsize", "200k", "-g", "60", "-bf", "0", "-profile:v",
                     "high"},
                    kTail}));
  // VP8 key frames carry all a decoder needs: no parameter sets to repeat, no profile.
  EXPECT_EQ(videoArgs(params("libvpx", "linux", true, 1280, 720, 60, 12000)),
            concat({head,
                    {"-f", "x11grab", "-draw_mouse", "0", "-framerate", "60", "-i", ":1", "-vf",
                     "scale=1280:720:flags=fast_bilinear,format=yuv420p", "-fps_mode", "passthrough", "-c:v",
                     "libvpx", "-deadline", "realtime", "-cpu-used", "16", "-error-resilient", "default",
                     "-lag-in-frames", "0", "-auto-alt-ref", "0", "-threads", "2", "-b:v", "12000k", "-maxrate",
                     "12000k", "-bufsize", "400k", "-g", "120", "-bf", "0"},
                    Args(kTail.begin() + 2, kTail.end())}));
}

// The value after `flag`, or "<absent>".
std::string valueOf(const Args& a, const std::string& flag) {
  // Stops one short of the end, since a flag in last place has no value. Writing i + 1 instead of
  // size() - 1 keeps the unsigned arithmetic from wrapping on an empty list.
  for (size_t i = 0; i + 1 < a.size(); ++i)
    if (a[i] == flag) return a[i + 1];
  return "<absent>";
}

TEST(VideoArgs, FiltersProfilesAndInputs) {
  // Each case checks one flag, and "<absent>" is an ordinary expected value for options that must
  // not appear. In the calls to params the first trailing bool is the software path and the second
  // is baseline. The filter order is part of what is tested: hwdownload comes before scaling in
  // system memory, and hwupload comes after it.
  struct Case {
    std::string what;
    videoParams p;
    std::string flag, want;
  } cases[] = {
      {"zero-copy without scaling keeps frames on the GPU", params("h264_nvenc", "windows", true, 0, 0, 60, 25000), "-vf",
       "<absent>"},
      {"AMF software path", params("h264_amf", "windows", true, 1280, 720, 60, 12000, true), "-vf",
       "hwdownload,format=bgra,scale=1280:720:flags=fast_bilinear,format=nv12"},
      {"QSV mapped, no scaling", params("h264_qsv", "windows", true, 0, 0, 60, 25000), "-vf",
       "hwmap=derive_device=qsv,format=qsv,scale_qsv=format=nv12"},
      {"QSV mapped and scaled", params("h264_qsv", "windows", true, 1280, 720, 60, 12000), "-vf",
       "hwmap=derive_device=qsv,format=qsv,scale_qsv=w=1280:h=720:format=nv12"},
      {"QSV software", params("h264_qsv", "windows", true, 0, 0, 60, 25000, true), "-vf",
       "hwdownload,format=bgra,format=nv12"},
      {"MF downloads frames", params("h264_mf", "windows", true, 0, 0, 60, 25000), "-vf", "hwdownload,format=bgra,format=nv12"},
      {"MF has no profile", params("h264_mf", "windows", true, 0, 0, 60, 25000, false, true), "-profile:v", "<absent>"},
      {"AMF baseline", params("h264_amf", "windows", true, 0, 0, 60, 25000, false, true), "-profile:v",
       "constrained_baseline"},
      {"NVENC baseline", params("h264_nvenc", "windows", true, 0, 0, 60, 25000, false, true), "-profile:v", "baseline"},
      {"test picture at the output size", params("h264_nvenc", "windows", false, 960, 540, 30, 4200), "-i",
       "testsrc2=size=960x540:rate=30"},
      {"test picture in nv12", params("h264_nvenc", "windows", false, 960, 540, 30, 4200), "-vf", "format=nv12"},
      {"Linux test picture", params("libx264", "linux", false, 0, 0, 60, 12000), "-i", "testsrc2=size=1280x720:rate=60"},
      {"Linux test picture passes frames as made", params("libx264", "linux", false, 0, 0, 60, 12000), "-fps_mode",
       "<absent>"},
      {"Linux NVENC takes nv12", params("h264_nvenc", "linux", true, 0, 0, 60, 25000), "-vf", "format=nv12"},
      {"Linux VA-API uploads", params("h264_vaapi", "linux", true, 1280, 720, 60, 12000), "-vf",
       "scale=1280:720:flags=fast_bilinear,format=nv12,hwupload"},
      {"Linux VA-API device", params("h264_vaapi", "linux", true, 0, 0, 60, 25000), "-vaapi_device", "/dev/dri/renderD128"},
      {"Linux VA-API baseline", params("h264_vaapi", "linux", true, 0, 0, 60, 25000, false, true), "-profile:v",
       "constrained_baseline"},
      {"key frame every two seconds", params("libx264", "linux", true, 0, 0, 24, 8000), "-g", "48"},
  };
  for (const auto& c : cases) EXPECT_EQ(valueOf(videoArgs(c.p), c.flag), c.want) << c.what;
}

TEST(AudioArgs, CapturedSoundAndTestTone) {
  const Args tail{"-c:a", "libopus", "-application", "lowdelay", "-frame_duration", "10", "-b:a", "128k", "-ar", "48000",
                  "-ac", "2", "-vn", "-flush_packets", "1", "-muxdelay", "0", "-f", "rtp", "-payload_type", "111",
                  "rtp://127.0.0.1:6000?pkt_size=1200"};
  // Raw samples have no header, so format, rate and channels must stand before -i. The tiny probe
  // settings keep FFmpeg from holding back sound to analyse it. -nostdin is missing because the
  // samples arrive on standard input.
  EXPECT_EQ(audioArgs("f32le", 48000, 2, 6000),
            concat({{"-hide_banner", "-loglevel", "warning", "-fflags", "nobuffer", "-probesize", "32", "-analyzeduration",
                     "0", "-f", "f32le", "-ar", "48000", "-ac", "2", "-i", "pipe:0"},
                    tail}));
  // The zero rate and channel count are ignored for the tone; the output is still 48000 Hz stereo.
  // The generator needs -re to run at real speed.
  EXPECT_EQ(audioArgs("", 0, 0, 6000),
            concat({{"-hide_banner", "-loglevel", "warning", "-fflags", "nobuffer", "-nostdin", "-re", "-f", "lavfi", "-i",
                     "sine=frequency=330:sample_rate=48000:beep_factor=4"},
                    tail}));
}

TEST(ProbeArgs, TestEncodeLine) {
  // Five small black frames go to the null output, enough to make the encoder open and run without
  // writing a file.
  EXPECT_EQ(probeArgs(*encoderNamed("libx264")),
            (Args{"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i", "color=c=black:s=640x360:r=30",
                  "-frames:v", "5", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-f", "null", "-"}));
  EXPECT_EQ(valueOf(probeArgs(*encoderNamed("h264_amf")), "-pix_fmt"), "nv12");
  // VA-API frames are already on the GPU when they reach the encoder, so nv12 is chosen in the
  // filter before the upload and -pix_fmt must stay away.
  auto va = probeArgs(*encoderNamed("h264_vaapi"));
  EXPECT_EQ(valueOf(va, "-vf"), "format=nv12,hwupload");
  EXPECT_EQ(valueOf(va, "-pix_fmt"), "<absent>");
}

TEST(FirstLine, TrimsAndFallsBack) {
  Error err("exit status 1");
  // Covers a blank first line, leading spaces and a Windows line ending in one input; the last two
  // cases fall back to the error's own text.
  EXPECT_EQ(firstLine("  \n Unknown encoder 'h264_amf'\r\nmore\n", err), "Unknown encoder 'h264_amf'");
  EXPECT_EQ(firstLine("only line", err), "only line");
  EXPECT_EQ(firstLine(" \n\t ", err), "exit status 1");
  EXPECT_EQ(firstLine("", err), "exit status 1");
}

}  // namespace
}  // namespace hp::stream
