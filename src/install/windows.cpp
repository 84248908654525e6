#include "install/windows.h"

#include <fmt/format.h>

namespace hp::install::windows {

namespace {

std::string quoted(std::string_view exe) { return fmt::format("\"{}\"", exe); }

// PowerShell's single-quoted string: nothing inside is special but the quote itself,
// written twice.
std::string psQuote(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string folderOf(std::string_view path) {
  const auto at = path.find_last_of("\\/");
  return std::string(at == std::string_view::npos ? std::string_view() : path.substr(0, at));
}

}  // namespace

RegistryValues RunValues(std::string_view exe) { return {{{"Hearthplay", quoted(exe) + " --background"}}, {}}; }

RegistryValues UninstallValues(std::string_view version, std::string_view installDir, std::string_view exe,
                               std::optional<std::uintmax_t> exeBytes) {
  RegistryValues v;
  v.texts = {{"DisplayName", "Hearthplay"},
             {"Publisher", "Hearthplay"},
             {"DisplayVersion", std::string(version)},
             {"DisplayIcon", std::string(exe) + ",0"},
             {"InstallLocation", std::string(installDir)},
             {"UninstallString", quoted(exe) + " --uninstall"}};
  v.numbers = {{"NoModify", 1}, {"NoRepair", 1}, {"EstimatedSize", static_cast<std::uint32_t>(exeBytes.value_or(0) / 1024)}};
  return v;
}

std::string ShortcutScript(std::string_view shortcut, std::string_view exe) {
  std::string s = "$s=(New-Object -ComObject WScript.Shell).CreateShortcut(" + psQuote(shortcut) + ");";
  s += "$s.TargetPath=" + psQuote(exe) + ";";
  s += "$s.WorkingDirectory=" + psQuote(folderOf(exe)) + ";";
  s += "$s.IconLocation=" + psQuote(std::string(exe) + ",0") + ";";
  s += "$s.Description='Stream your games to any device at home';";
  s += "$s.Save()";
  return s;
}

std::vector<std::string> shortcutCommand(std::string_view script) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden", "-Command",
          std::string(script)};
}

std::vector<std::vector<std::string>> driverAttempts() {
  return {{"/quiet", "/norestart"}, {"/passive", "/norestart"}, {"/qn", "/norestart"}};
}

std::string elevatedArgText(std::string_view driver) {
  std::string t = "--elevated-setup";
  if (!driver.empty()) t += " --driver \"" + std::string(driver) + "\"";
  return t;
}

}  // namespace hp::install::windows
