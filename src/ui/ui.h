#pragma once
// The PC side a person sees, in the parts that don't depend on a toolkit: what the status
// window shows (`Snapshot`), the tray tip, the rules of the functions the page may call, and
// the texts of the message boxes. The toolkit itself is behind platform/desktop.h.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/error.h"

namespace hp::ui {

// Who plays what right now.
struct NowPlaying {
  std::string User;
  std::string Game;
  std::string Device;
  TimePoint Since{};
};

// A device seen recently.
struct Device {
  std::string User;
  std::string Color;
  std::string Device;
  std::string IP;
  bool ThisPC = false;  // the client is this computer
  TimePoint Since{};    // start of its current streak of presence
};

// What the status window shows.
struct Snapshot {
  std::string Name;
  std::string Version;
  TimePoint StartedAt{};
  TimePoint Now{};
  std::string Port;
  std::vector<std::string> URLs;  // null in JSON when empty
  std::string LocalURL;
  std::string DataDir;
  std::string LogFile;
  std::int64_t People = 0;
  std::int64_t Games = 0;
  std::optional<NowPlaying> Playing;
  std::string SecureURL;  // omitted when empty
  bool StreamReady = false;
  std::string StreamMessage;  // omitted when empty
  bool NeedsSetup = false;
  std::string SetupCode;  // omitted when empty
  std::vector<Device> Devices;
  nlohmann::json Update = nlohmann::json::object();
};

nlohmann::json toJSON(const Snapshot& s);

// "Hearthplay — " and what the program is doing, for the tray.
std::string statusTip(const Snapshot& s);

// ---- what the page may ask of the PC ----

inline constexpr std::size_t CopyTextLimitBytes = 2048;
inline const Error ErrTooLongToCopy = Error::fixed("too long to copy");
inline const Error ErrRefusedAddress = Error::fixed("refusing to open that address");
inline const Error ErrUnknownFolder = Error::fixed("unknown folder");
inline const Error ErrNoLogFile = Error::fixed("there is no log file");

Result<void> checkCopyText(std::string_view text);
// The page may open only the server's own addresses, never one it was handed from outside.
Result<void> checkOpenURL(std::string_view url, const std::function<bool(std::string_view)>& isLocal);
// "data" → the data folder; "log" → the log file, which must exist.
Result<std::filesystem::path> folderTarget(std::string_view which, const std::filesystem::path& dataDir,
                                           const std::filesystem::path& logFile);

// ---- message boxes ----

inline constexpr std::string_view AlreadyRunningText = "Hearthplay is already running on this PC.";
inline constexpr std::string_view TrayHintText =
    "Hearthplay is still running in the tray. Right-click the icon to quit.";
// Marker file in the data folder: the tray hint has been shown once.
inline constexpr std::string_view TrayHintMarker = "tray-hint-shown";

// The installer's and uninstaller's questions when there is no setup page to show.
#ifdef _WIN32
inline constexpr std::string_view InstallQuestionText =
    "Install Hearthplay on this PC?\n\nIt installs for you only, adds a Start Menu entry, starts when you sign in, and "
    "downloads the video tool and controller driver it needs. Windows will ask once for permission to allow it "
    "through the firewall on home networks.";
#else
inline constexpr std::string_view InstallQuestionText =
    "Install Hearthplay on this PC?\n\nIt installs for you only, adds a menu entry, starts when you sign in, and asks "
    "once for permission to let other devices at home through the firewall and to use game controllers.";
#endif
inline constexpr std::string_view RemoveQuestionText = "Remove Hearthplay?\n\nYour games aren't touched.";
inline constexpr std::string_view DeleteDataQuestionText =
    "Also delete accounts and settings?\n\nChoose No to keep them, so a reinstall picks up where you left off.";
inline constexpr std::string_view RemovedText = "Hearthplay has been removed.";

// The error box's text for an error that stopped the program; a busy port gets the way out.
std::string errorText(const Error& err);
// Shown instead of the window when none can be made.
std::string noWindowText(std::string_view address);
// The address that text names: the first network address, else the local one.
std::string firstAddress(const Snapshot& s);

}  // namespace hp::ui
