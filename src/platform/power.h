#pragma once
// Keeping the PC awake, putting it to sleep, the local idle time, and the network adapter a
// wake-up packet would reach.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace hp::platform {

// While on, the system does not go to sleep on its own (this program decides when). Linux:
// logind's "sleep:idle" inhibitor, held until switched off.
Result<void> KeepAwake(bool on);

// Time since the last keyboard or mouse input on this PC's desktop; nullopt when there is no
// desktop to ask.
std::optional<std::chrono::milliseconds> LocalIdle();

// Sleep now (not hibernate; wake-up devices stay armed).
Result<void> Suspend();

// Whether the machine's service manager can be reached (the system bus on Linux): without it
// KeepAwake and Suspend can only fail.
bool PowerServiceReachable();

struct NetAdapter {
  std::string name;
  std::string description;  // the driver's name
  std::string mac;          // "aa:bb:cc:dd:ee:ff"
  bool wireless = false;
  bool magicOn = false;  // wakes on a magic packet now
};

// The first physical adapter that is up, wired ones before wireless ones; nullopt when none.
Result<std::optional<NetAdapter>> ActiveNetAdapter();

// Runs a command with administrator rights after the person at the PC allowed it (Linux:
// pkexec, whose agent asks on the desktop). Waits for the command, at most until ctx ends.
Result<void> RunElevated(const Context& ctx, const std::vector<std::string>& argv);

inline const Error ErrNoPermission = Error::fixed("the PC didn't get permission to change the setting");

}  // namespace hp::platform
