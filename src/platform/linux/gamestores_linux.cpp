// Steam for Linux keeps the same library files as on Windows; these are the folders its
// native package and its Flatpak use. ~/.steam/steam is a link the client maintains to the
// real folder, so it comes first.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/gamestores.h"

namespace hp::platform {

namespace {

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) return found->pw_dir;
  return {};
}

}  // namespace

GameStoreSearch gameStoreSearch() {
  GameStoreSearch s;
  const std::string home = homeDir();
  if (home.empty()) return s;
  s.steamDirs = {
      home + "/.steam/steam",
      home + "/.local/share/Steam",
      home + "/.var/app/com.valvesoftware.Steam/.local/share/Steam",
  };
  return s;
}

}  // namespace hp::platform
