/*
 * Checks the text and data the user interface hands out: the status tip, the guards behind copy,
 * open and folder requests, the error box, the snapshot's JSON and the built-in pages. The tests
 * call the ui functions directly with made-up values. Many expectations compare whole strings, so
 * a change of wording in the code has to be made here too.
 */
#include "ui/ui.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/testing/tempdir.h"
#include "platform/tcp.h"
#include "ui/pages.h"

namespace hp::ui {
namespace {

TEST(StatusTip, SaysWhatThePCIsDoing) {
  Snapshot base;
  base.Devices = {};
  auto with = [&](auto change) {
    Snapshot s = base;
    change(s);
    return statusTip(s);
  };
  Device d{.User = "ada", .Color = "#e67e22", .Device = "iPhone", .IP = "192.168.1.30"};
  EXPECT_EQ(with([](Snapshot&) {}), "Hearthplay \u2014 Running");
  EXPECT_EQ(with([&](Snapshot& s) { s.Devices = {d}; }), "Hearthplay \u2014 1 device connected");
  // The same device three times still counts as three: the tip counts entries, not distinct
  // devices.
  EXPECT_EQ(with([&](Snapshot& s) { s.Devices = {d, d, d}; }), "Hearthplay \u2014 3 devices connected");
  // Setup outranks the device count, which is why one device is listed here and still not
  // mentioned.
  EXPECT_EQ(with([&](Snapshot& s) { s.Devices = {d}; s.NeedsSetup = true; }), "Hearthplay \u2014 Needs setup");
  // Who plays outranks everything else.
  EXPECT_EQ(with([&](Snapshot& s) {
              s.NeedsSetup = true;
              s.Devices = {d, d};
              s.Playing = NowPlaying{.User = "ada", .Game = "Celeste", .Device = "iPhone"};
            }),
            "Hearthplay \u2014 Playing Celeste");
}

TEST(PageFunctions, CopyTextLimitCountsBytes) {
  EXPECT_TRUE(checkCopyText(std::string(2048, 'a')));
  EXPECT_TRUE(checkCopyText(""));
  // 2,048 bytes is the last accepted length, so 2,049 is the first refused. In UTF-8 the third
  // text is 1,025 x 2 = 2,050 bytes, which a limit on characters would let through.
  for (auto text : {std::string(2049, 'a'), std::string(3000, 'a'),
                    // 1,025 two-byte characters: fewer than 2,048 characters, more bytes.
                    [] { std::string s; for (int i = 0; i < 1025; ++i) s += "\u00e9"; return s; }()}) {
    auto r = checkCopyText(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "too long to copy");
  }
}

TEST(PageFunctions, OpensOnlyTheServersOwnAddresses) {
  auto isLocal = [](std::string_view u) { return u == "http://localhost:8770" || u == "http://192.168.1.20:8770"; };
  EXPECT_TRUE(checkOpenURL("http://localhost:8770", isLocal));
  EXPECT_TRUE(checkOpenURL("http://192.168.1.20:8770", isLocal));
  // Several of these start with an accepted address, so a prefix test would wrongly pass them; the
  // whole string has to match.
  for (auto url : {"https://example.com/", "http://localhost:8770/../evil", "file:///etc/passwd", "",
                   "http://localhost:8770 --new-window https://example.com"}) {
    auto r = checkOpenURL(url, isLocal);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message(), "refusing to open that address");
  }
  EXPECT_FALSE(checkOpenURL("http://localhost:8770", nullptr));
}

TEST(PageFunctions, Folders) {
  hp::testing::TempDir dir;
  auto log = dir.path / "hearthplay.log";
  EXPECT_EQ(*folderTarget("data", dir.path, log), dir.path);
  // The folder exists but the log hasn't been written yet, so this must be an error rather than a
  // path to nothing.
  auto missing = folderTarget("log", dir.path, log);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "there is no log file");
  EXPECT_EQ(folderTarget("log", dir.path, "").error().message(), "there is no log file");
  std::ofstream(log) << "x";
  EXPECT_EQ(*folderTarget("log", dir.path, log), log);
  // Names match exactly: case counts, and neither an empty name nor a relative path falls back to
  // the data folder.
  for (auto which : {"", "Data", "../data", "home"}) EXPECT_EQ(folderTarget(which, dir.path, log).error().message(), "unknown folder");
}

TEST(MessageTexts, ErrorBoxExplainsABusyPort) {
#ifdef _WIN32
  const std::string example = "hearthplay.exe -addr :8771";
#else
  const std::string example = "hearthplay -addr :8771";
#endif
  // The error carries an address here, so errorText has to recognise a busy port even when the
  // message isn't the bare fixed one.
  Error busy = platform::ErrPortInUse.withSuffix("0.0.0.0:8770");
  EXPECT_EQ(errorText(busy),
            "Hearthplay ran into a problem and had to stop.\n\n"
            "Another program is already using the port Hearthplay needs (" + busy.message() + ").\n\n"
            "Close that program, or start Hearthplay with a different port, for example:\n    " + example);
  EXPECT_EQ(errorText(Error("open log file: permission denied")),
            "Hearthplay ran into a problem and had to stop.\n\nopen log file: permission denied");
}

TEST(SnapshotJSON, KeysAsThePageReadsThem) {
  Snapshot s;
  s.Name = "Den PC";
  s.Port = "8770";
  s.LocalURL = "http://localhost:8770";
  s.NeedsSetup = true;
  // An empty snapshot shows three ways of saying nothing: urls and playing are null, devices is an
  // empty array, and the optional texts are left out.
  auto j = toJSON(s);
  EXPECT_TRUE(j["urls"].is_null());
  EXPECT_TRUE(j["devices"].is_array());
  EXPECT_TRUE(j["devices"].empty());
  EXPECT_TRUE(j["playing"].is_null());
  for (auto omitted : {"secureUrl", "streamMessage", "setupCode"}) EXPECT_FALSE(j.contains(omitted)) << omitted;

  s.URLs = {"http://192.168.1.20:8770"};
  s.SetupCode = "123456";
  s.SecureURL = "https://den.example.net";
  s.Playing = NowPlaying{.User = "ada", .Game = "Celeste", .Device = "iPhone", .Since = TimePoint(std::chrono::seconds(1700000000))};
  s.Devices = {Device{.User = "ada", .Color = "#e67e22", .Device = "iPhone", .IP = "192.168.1.30", .ThisPC = false,
                      .Since = TimePoint(std::chrono::seconds(1700000000))}};
  j = toJSON(s);
  EXPECT_EQ(j["urls"], nlohmann::json::array({"http://192.168.1.20:8770"}));
  EXPECT_EQ(j["setupCode"], "123456");
  EXPECT_EQ(j["secureUrl"], "https://den.example.net");
  EXPECT_EQ(j["playing"]["game"], "Celeste");
  EXPECT_EQ(j["devices"][0]["thisPC"], false);
  EXPECT_EQ(j["devices"][0]["color"], "#e67e22");
  // 1,700,000,000 seconds after the epoch is 2023-11-14 22:13:20 UTC. The last digit of the day is
  // left open, so a local time that already reads the 15th passes too.
  EXPECT_TRUE(j["devices"][0]["since"].get<std::string>().starts_with("2023-11-1"));
}

// The pages are shown with no network: nothing may come from outside the document.
TEST(Pages, LoadNothingFromOutside) {
  for (auto [name, page] : {std::pair{"status", StatusPage()}, {"setup", SetupPage()}}) {
    std::string p(page);
    ASSERT_GT(p.size(), 1000u) << name;
    EXPECT_TRUE(p.starts_with("<!doctype html>")) << name;
    EXPECT_NE(p.find("</html>"), std::string::npos) << name;
    // The one URL allowed is the SVG namespace name, which is never fetched.
    std::string rest = std::regex_replace(p, std::regex("\"http://www\\.w3\\.org/2000/svg\""), "\"\"");
    // These are plain substring searches over markup, script and comments alike, so even
    // mentioning one of them in a page's text fails the test.
    for (auto bad : {"http:", "https:", "//cdn", "<link", "@import", "src=", "url(", "fetch(", "XMLHttpRequest", "import("})
      EXPECT_EQ(rest.find(bad), std::string::npos) << name << " holds " << bad;
    // A dark page with a light variant.
    EXPECT_NE(p.find("prefers-color-scheme: light"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace hp::ui
