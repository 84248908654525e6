#pragma once
// Where the PC's game store clients (Steam, the Epic Games Launcher, GOG Galaxy) may keep
// their files. The library decides which candidate wins and reads the files; this boundary
// only says where this operating system's conventions point.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hp::platform {

enum class RegistryRoot { LocalMachine, CurrentUser };

// Read-only view of the Windows registry, kept abstract so the lookups built on it can be
// exercised on any system. Key paths use backslashes below the root.
class RegistryView {
 public:
  virtual ~RegistryView() = default;
  // A string value; nullopt when the key or the value is missing or is not text.
  virtual std::optional<std::string> text(RegistryRoot root, std::string_view key, std::string_view name) const = 0;
  // The names of a key's sub-keys in the registry's own order; nullopt when the key can't be opened.
  virtual std::optional<std::vector<std::string>> subkeys(RegistryRoot root, std::string_view key) const = 0;
  // Whether a key can be opened for reading its values.
  virtual bool readable(RegistryRoot root, std::string_view key) const = 0;
};

struct GameStoreSearch {
  // The system registry where the Windows conventions apply (registry values, ProgramData and
  // Program Files folders); nullptr on systems without one.
  const RegistryView* registry = nullptr;
  // Further Steam folder candidates, best first, tried after anything the registry names.
  // They need not exist.
  std::vector<std::string> steamDirs;
};

// This system's search. On Linux: no registry; Steam in ~/.steam/steam, ~/.local/share/Steam
// or the Flatpak's folder. Epic and GOG have no Linux clients of their own.
GameStoreSearch gameStoreSearch();

}  // namespace hp::platform
