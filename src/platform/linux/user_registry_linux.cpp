// Linux keeps its per-user entries in files (installation_linux.cpp): no registry.
#include "platform/user_registry.h"

namespace hp::platform {

Result<void> WriteUserRegistry(std::string_view, const RegistryValues&) { return fail(ErrNoRegistry); }
Result<RegistryValues> ReadUserRegistry(std::string_view) { return fail(ErrNoRegistry); }
Result<void> DeleteUserRegistryValue(std::string_view, std::string_view) { return fail(ErrNoRegistry); }
Result<void> DeleteUserRegistryKey(std::string_view) { return fail(ErrNoRegistry); }

}  // namespace hp::platform
