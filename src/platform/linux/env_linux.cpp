/*
 * Reads, sets and removes variables in this process's environment; a variable set to an empty
 * string reads as empty text, not as nullopt.
 */
#include <cstdlib>

#include "platform/env.h"

namespace hp::platform {

std::optional<std::string> EnvVar(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void SetEnvVar(std::string_view name, std::optional<std::string_view> value) {
  const std::string n(name);
  if (value)
    ::setenv(n.c_str(), std::string(*value).c_str(), 1);
  else
    ::unsetenv(n.c_str());
}

}  // namespace hp::platform
