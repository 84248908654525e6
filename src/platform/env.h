#pragma once
// The program's environment variables (the settings overrides such as HEARTHPLAY_FFMPEG and
// the system's folder variables).

#include <optional>
#include <string>
#include <string_view>

namespace hp::platform {

// The variable's value as text (UTF-8 where the system keeps another encoding); nullopt when
// it is not set. An empty value is returned as such: callers decide what empty means.
std::optional<std::string> EnvVar(std::string_view name);

// The value, or "" when the variable is not set.
inline std::string EnvOr(std::string_view name) { return EnvVar(name).value_or(std::string()); }

// Sets the variable for this program and the children it starts later; nullopt removes it.
// Not safe while other threads read the environment (tests set it up before they start).
void SetEnvVar(std::string_view name, std::optional<std::string_view> value);

}  // namespace hp::platform
