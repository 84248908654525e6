// Finding the store clients. On Windows their installers record the folders in the registry,
// with well-known ProgramData and Program Files folders as fallbacks; elsewhere the platform
// names the candidates. Three environment variables override the result, so tests and odd
// setups can point the library anywhere.

#include <system_error>

#include "library/scan.h"
#include "platform/env.h"

namespace hp::library {

namespace {

using platform::RegistryRoot;

// Joins Windows path elements with one backslash between them.
std::string winJoin(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (p.empty()) continue;
    // A separator goes in only when the text so far doesn't end in one: "C:\" and "Steam" give
    // "C:\Steam".
    if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
    // Leading slashes are dropped only from later parts, so "C:\Games" and "\Steam" meet with one
    // backslash. The first part is added while out is empty and keeps its own, as a network path
    // needs.
    while (!out.empty() && (out.back() == '\\' || out.back() == '/') && !p.empty() && (p.front() == '\\' || p.front() == '/'))
      p.remove_prefix(1);
    out += p;
  }
  return out;
}

// List order is preference order. Empty candidates, which a missing registry value leaves behind,
// are skipped without calling exists; an empty result means nothing was found.
std::string firstExisting(const std::vector<std::string>& candidates, const ExistsFunc& exists) {
  for (const auto& c : candidates)
    if (!c.empty() && exists(c)) return c;
  return {};
}

// A missing value and a blank one both come back empty, so callers need only one test.
std::string regText(const platform::RegistryView& reg, RegistryRoot root, std::string_view key, std::string_view name) {
  return std::string(trim(reg.text(root, key, name).value_or("")));
}

// Fills the lists best candidate first and leaves the existence check to firstExisting. The first
// three lists are replaced, but galaxyExe is appended to, so it must arrive empty.
void windowsCandidates(const platform::RegistryView& reg, const EnvFunc& env, std::vector<std::string>& steam,
                       std::vector<std::string>& epic, std::vector<std::string>& galaxyDB,
                       std::vector<std::string>& galaxyExe) {
  std::string programData = env("ProgramData");
  if (programData.empty()) programData = "C:\\ProgramData";
  std::string programFiles = env("ProgramFiles(x86)");
  if (programFiles.empty()) programFiles = "C:\\Program Files (x86)";

  std::string steamPath = regText(reg, RegistryRoot::CurrentUser, "Software\\Valve\\Steam", "SteamPath");
  for (char& c : steamPath)
    if (c == '/') c = '\\';
  steam = {steamPath,
           regText(reg, RegistryRoot::LocalMachine, "SOFTWARE\\WOW6432Node\\Valve\\Steam", "InstallPath"),
           regText(reg, RegistryRoot::LocalMachine, "SOFTWARE\\Valve\\Steam", "InstallPath"),
           winJoin({programFiles, "Steam"})};

  // Trailing backslashes are cut, so "D:\Epic\Data\" is tried as "D:\Epic\Data"; a value made only
  // of backslashes becomes empty and is skipped.
  std::string appData =
      regText(reg, RegistryRoot::LocalMachine, "SOFTWARE\\WOW6432Node\\Epic Games\\EpicGamesLauncher", "AppDataPath");
  while (!appData.empty() && appData.back() == '\\') appData.pop_back();
  epic = {appData, winJoin({programData, "Epic", "EpicGamesLauncher", "Data"})};

  galaxyDB = {winJoin({programData, "GOG.com", "Galaxy", "storage", "galaxy-2.0.db"})};

  const std::string client =
      regText(reg, RegistryRoot::LocalMachine, "SOFTWARE\\WOW6432Node\\GOG.com\\GalaxyClient\\paths", "client");
  // Without a client folder the executable name alone would give no usable path, so only the
  // Program Files guess below remains.
  if (!client.empty()) {
    std::string exe =
        regText(reg, RegistryRoot::LocalMachine, "SOFTWARE\\WOW6432Node\\GOG.com\\GalaxyClient", "clientExecutable");
    if (exe.empty()) exe = "GalaxyClient.exe";
    galaxyExe.push_back(winJoin({client, exe}));
  }
  galaxyExe.push_back(winJoin({programFiles, "GOG Galaxy", "GalaxyClient.exe"}));
}

}  // namespace

Locations findLocationsWith(const platform::GameStoreSearch& search, const EnvFunc& env, const ExistsFunc& exists) {
  std::vector<std::string> steam, epic, galaxyDB, galaxyExe;
  Locations loc;
  if (search.registry) {
    windowsCandidates(*search.registry, env, steam, epic, galaxyDB, galaxyExe);
    loc.GOGRegistry = gogRegistryGames(*search.registry);
  }
  // The platform's own folders go last, so an existing registry folder wins over them. Without a
  // registry they are the only Steam candidates, and the Epic and GOG paths stay empty unless
  // overridden.
  steam.insert(steam.end(), search.steamDirs.begin(), search.steamDirs.end());
  loc.SteamDir = firstExisting(steam, exists);
  loc.EpicData = firstExisting(epic, exists);
  loc.GOGGalaxyDB = firstExisting(galaxyDB, exists);
  loc.GOGGalaxyExe = firstExisting(galaxyExe, exists);

  // The variables are applied after the search and taken as given, with no existence check: a set
  // variable wins even if its path is missing. The Galaxy executable and the GOG registry list
  // have no such variable.
  if (auto v = env("HEARTHPLAY_STEAM_DIR"); !v.empty()) loc.SteamDir = v;
  if (auto v = env("HEARTHPLAY_EPIC_DATA"); !v.empty()) loc.EpicData = v;
  if (auto v = env("HEARTHPLAY_GOG_DB"); !v.empty()) loc.GOGGalaxyDB = v;
  return loc;
}

Locations FindLocations() {
  auto env = [](std::string_view name) { return platform::EnvOr(name); };
  // The error_code form answers false for a path that can't be examined, where the other form
  // would throw and end the whole search.
  auto exists = [](const std::string& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
  };
  return findLocationsWith(platform::gameStoreSearch(), env, exists);
}

}  // namespace hp::library
