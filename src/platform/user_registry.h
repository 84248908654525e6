#pragma once
// The signed-in person's own branch of the system's settings registry (HKEY_CURRENT_USER on
// Windows), where a per-user install records its start at sign-in and its entry in the list
// of installed programs. Systems without a registry answer ErrNoRegistry to every call.
// Key paths use backslashes below the root.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace hp::platform {

inline const Error ErrNoRegistry = Error::fixed("this system has no registry");

// Values of one key: texts (REG_SZ) and numbers (REG_DWORD).
struct RegistryValues {
  std::vector<std::pair<std::string, std::string>> texts;
  std::vector<std::pair<std::string, std::uint32_t>> numbers;
};

// Creates the key when needed and writes the texts, then the numbers; the first failure is
// returned (values written before it stay).
Result<void> WriteUserRegistry(std::string_view key, const RegistryValues& values);
// The key's text and number values, in the registry's order (values of other types left
// out). A missing key is an error that `is` ErrNotExist.
Result<RegistryValues> ReadUserRegistry(std::string_view key);
// One value; a value or key that isn't there is no failure.
Result<void> DeleteUserRegistryValue(std::string_view key, std::string_view name);
// The key with everything below it; a key that isn't there is no failure.
Result<void> DeleteUserRegistryKey(std::string_view key);

}  // namespace hp::platform
