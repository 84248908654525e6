/*
 * Turns a Snapshot into the page's JSON and the tray's line, decides what the page may ask for,
 * and words the message boxes. The check functions and folderTarget only give a verdict or a path;
 * copying or opening is left to the caller, which has to look at the result first. Nothing here
 * holds state, and only folderTarget looks at the disk.
 */
#include "ui/ui.h"

#include <fmt/format.h>

#include "core/json.h"
#include "platform/tcp.h"

namespace hp::ui {
namespace fs = std::filesystem;

namespace {
#ifdef _WIN32
constexpr const char* kProgramFile = "hearthplay.exe";
#else
constexpr const char* kProgramFile = "hearthplay";
#endif
}  // namespace

nlohmann::json toJSON(const Snapshot& s) {
  nlohmann::json j{{"name", s.Name},
                   {"version", s.Version},
                   {"startedAt", formatJSONTime(s.StartedAt)},
                   {"now", formatJSONTime(s.Now)},
                   {"port", s.Port},
                   {"urls", s.URLs.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.URLs)},
                   {"localUrl", s.LocalURL},
                   {"dataDir", s.DataDir},
                   {"logFile", s.LogFile},
                   {"people", s.People},
                   {"games", s.Games},
                   {"playing", nullptr},
                   {"streamReady", s.StreamReady},
                   {"needsSetup", s.NeedsSetup},
                   {"devices", nlohmann::json::array()},
                   {"update", s.Update}};
  // The key exists either way: null when nobody plays, an object otherwise.
  if (s.Playing)
    j["playing"] = {{"user", s.Playing->User},
                    {"game", s.Playing->Game},
                    {"device", s.Playing->Device},
                    {"since", formatJSONTime(s.Playing->Since)}};
  // These three keys are absent when empty, so a reader has to allow for them missing.
  if (!s.SecureURL.empty()) j["secureUrl"] = s.SecureURL;
  if (!s.StreamMessage.empty()) j["streamMessage"] = s.StreamMessage;
  if (!s.SetupCode.empty()) j["setupCode"] = s.SetupCode;
  // With no devices this stays an empty array, unlike "urls", which becomes null.
  for (const auto& d : s.Devices)
    j["devices"].push_back({{"user", d.User},
                            {"color", d.Color},
                            {"device", d.Device},
                            {"ip", d.IP},
                            {"thisPC", d.ThisPC},
                            {"since", formatJSONTime(d.Since)}});
  return j;
}

std::string statusTip(const Snapshot& s) {
  std::string what;
  // The first match wins: with a game running, setup pending and two devices, the tip names only
  // the game.
  if (s.Playing) what = "Playing " + s.Playing->Game;
  else if (s.NeedsSetup) what = "Needs setup";
  else if (s.Devices.size() == 1) what = "1 device connected";
  else if (s.Devices.size() > 1) what = fmt::format("{} devices connected", s.Devices.size());
  else what = "Running";
  return "Hearthplay \u2014 " + what;
}

Result<void> checkCopyText(std::string_view text) {
  // The limit counts bytes, not characters: 2048 pass, 2049 fail, and 700 three-byte characters
  // (2100) are too long.
  if (text.size() > CopyTextLimitBytes) return fail(ErrTooLongToCopy);
  return ok();
}

Result<void> checkOpenURL(std::string_view url, const std::function<bool(std::string_view)>& isLocal) {
  // An unset isLocal refuses everything; testing it first matters, since calling an empty
  // std::function throws.
  if (url.empty() || !isLocal || !isLocal(url)) return fail(ErrRefusedAddress);
  return ok();
}

Result<fs::path> folderTarget(std::string_view which, const fs::path& dataDir, const fs::path& logFile) {
  // The word is compared whole and never joined to a path, so "../etc" ends as an unknown folder.
  if (which == "data") return dataDir;
  if (which == "log") {
    std::error_code ec;
    // With ec passed, a failed lookup doesn't throw; it counts as no log file.
    if (logFile.empty() || !fs::is_regular_file(logFile, ec)) return fail(ErrNoLogFile);
    return logFile;
  }
  return fail(ErrUnknownFolder);
}

std::string errorText(const Error& err) {
  std::string text = err.message();
  // A busy port keeps the original message in brackets inside the longer advice.
  if (is(err, platform::ErrPortInUse))
    text = "Another program is already using the port Hearthplay needs (" + text + ").\n\n" +
           "Close that program, or start Hearthplay with a different port, for example:\n    " + kProgramFile +
           " -addr :8771";
  return "Hearthplay ran into a problem and had to stop.\n\n" + text;
}

std::string noWindowText(std::string_view address) {
  return fmt::format(
      "Hearthplay is running.\n\nOn any device at home, open:\n    {}\n\n"
      "The Hearthplay window needs WebKitGTK (the libwebkit2gtk-4.1-0 package), which couldn't be started on "
      "this PC.\n\nHearthplay keeps running in the tray icon; right-click it and choose Quit to stop it.",
      address);
}

// Still empty when the snapshot has neither kind of address.
std::string firstAddress(const Snapshot& s) { return s.URLs.empty() ? s.LocalURL : s.URLs.front(); }

}  // namespace hp::ui
