/*
 * Reads text values and subkey names from the Windows registry for two read-only interfaces built
 * on the same helpers. SystemRegistry takes the root with each call and reports a failed read as
 * nullopt, while LocalMachine is tied to one root and turns nullopt into an error message. Each
 * call opens its key and closes it again, so no state is kept between calls.
 */
#include "platform/windows/registry_windows.h"

#include "platform/windows/win.h"

namespace hp::platform::win {
namespace {

HKEY rootKey(RegistryRoot r) { return r == RegistryRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

UniqueKey openKey(HKEY root, std::string_view path) {
  HKEY k = nullptr;
  // KEY_WOW64_64KEY picks the 64-bit view of the registry even in a 32-bit build. The reason for a
  // failure is dropped; callers see just an empty key.
  if (::RegOpenKeyExW(root, widen(path).c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &k) != ERROR_SUCCESS) return {};
  return UniqueKey(k);
}

// REG_SZ and REG_EXPAND_SZ (left unexpanded, as the stores write plain paths); nullopt for
// anything else.
std::optional<std::string> readText(HKEY root, std::string_view key, std::string_view name) {
  UniqueKey k = openKey(root, key);
  if (!k) return std::nullopt;
  const std::wstring wname = widen(name);
  DWORD type = 0, size = 0;
  // Asks for type and size alone, so other types are turned away before anything is read.
  if (::RegQueryValueExW(k.get(), wname.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  // `size` counts bytes, the buffer wide characters. "abc" stored with its end mark is 8 bytes,
  // giving 5 characters of room; 8 bytes come back, the resize leaves 4 and the trim 3.
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  if (::RegQueryValueExW(k.get(), wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) !=
      ERROR_SUCCESS)
    return std::nullopt;
  buf.resize(got / sizeof(wchar_t));
  while (!buf.empty() && buf.back() == L'\0') buf.pop_back();  // stored with or without its end mark
  return narrow(buf);
}

std::optional<std::vector<std::string>> listSubkeys(HKEY root, std::string_view key) {
  UniqueKey k = openKey(root, key);
  if (!k) return std::nullopt;
  std::vector<std::string> out;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];  // the registry's limit for a key name is 255 characters
    // Set anew each round: the call takes the buffer's room in `len` and overwrites it with the
    // name's length, without the end mark.
    DWORD len = static_cast<DWORD>(std::size(name));
    const LONG rc = ::RegEnumKeyExW(k.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) break;
    out.push_back(narrow(std::wstring_view(name, len)));
  }
  return out;
}

class SystemRegistry final : public RegistryView {
 public:
  std::optional<std::string> text(RegistryRoot root, std::string_view key, std::string_view name) const override {
    return readText(rootKey(root), key, name);
  }
  std::optional<std::vector<std::string>> subkeys(RegistryRoot root, std::string_view key) const override {
    return listSubkeys(rootKey(root), key);
  }
  bool readable(RegistryRoot root, std::string_view key) const override {
    // The temporary key closes at once; only whether it opened is kept.
    return static_cast<bool>(openKey(rootKey(root), key));
  }
};

class LocalMachine final : public RegistryReader {
 public:
  Result<std::vector<std::string>> subkeys(std::string_view path) const override {
    // A key without subkeys yields an empty list, not an error.
    auto r = listSubkeys(HKEY_LOCAL_MACHINE, path);
    if (!r) return failf("registry: can't open {}", path);
    return *r;
  }
  Result<std::string> textValue(std::string_view path, std::string_view name) const override {
    auto r = readText(HKEY_LOCAL_MACHINE, path, name);
    if (!r) return failf("registry: no text value {} in {}", name, path);
    return *r;
  }
};

}  // namespace

const RegistryView& systemRegistry() {
  // Built on first use, which C++ makes thread-safe, and kept until the program ends, so callers
  // may hold the reference.
  static const SystemRegistry reg;
  return reg;
}

const RegistryReader& localMachineReader() {
  static const LocalMachine reg;
  return reg;
}

}  // namespace hp::platform::win
