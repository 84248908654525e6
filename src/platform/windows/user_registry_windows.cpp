// HKEY_CURRENT_USER, written in the 64-bit view like everything the program reads there.
#include "platform/windows/win.h"

#include <cstring>

#include "platform/user_registry.h"

namespace hp::platform {
namespace {
using win::widen;

// Passed with each open, create and delete by path below, so that they all meet the same keys.
constexpr REGSAM kView = KEY_WOW64_64KEY;

// Registry functions return their error code instead of setting the last error, so rc is passed
// in. With "open" and key Software\X the message is about "open HKEY_CURRENT_USER\Software\X".
Error keyError(std::string_view what, std::string_view key, LONG rc) {
  return win::windowsError(std::string(what) + " HKEY_CURRENT_USER\\" + std::string(key), static_cast<DWORD>(rc));
}

// Both codes mean there is nothing there: the last part of the path or one of its parents is
// absent. The deletes count that as success.
bool missing(LONG rc) { return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND; }

}  // namespace

// Creates the key if needed, even with no values to write. Texts go first, then numbers, and the
// first failure stops the work with the earlier values already written. Values not named here stay
// as they are.
Result<void> WriteUserRegistry(std::string_view key, const RegistryValues& values) {
  HKEY raw = nullptr;
  LONG rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_SET_VALUE | kView, nullptr, &raw, nullptr);
  if (rc != ERROR_SUCCESS) return fail(keyError("open", key, rc));
  win::UniqueKey k(raw);
  for (const auto& [name, text] : values.texts) {
    const std::wstring w = widen(text);
    // The size is in bytes and includes the terminator: "ab" gives (2 + 1) * 2 = 6.
    rc = ::RegSetValueExW(k.get(), widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                          static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return fail(keyError("write " + name + " in", key, rc));
  }
  for (const auto& [name, number] : values.numbers) {
    const DWORD v = number;
    rc = ::RegSetValueExW(k.get(), widen(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    if (rc != ERROR_SUCCESS) return fail(keyError("write " + name + " in", key, rc));
  }
  return ok();
}

// Collects the text and DWORD values of one key and skips other types. Unlike in the deletes, a
// missing key is an error here.
Result<RegistryValues> ReadUserRegistry(std::string_view key) {
  HKEY raw = nullptr;
  LONG rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, KEY_QUERY_VALUE | kView, &raw);
  if (rc != ERROR_SUCCESS) return fail(keyError("open", key, rc));
  win::UniqueKey k(raw);
  RegistryValues out;
  for (DWORD i = 0;; ++i) {
    wchar_t name[16384];  // the registry's limit for a value name
    DWORD nameLen = static_cast<DWORD>(std::size(name));
    DWORD type = 0, size = 0;
    // This first call passes no data buffer and only learns the size; the second one fetches the
    // data.
    rc = ::RegEnumValueW(k.get(), i, name, &nameLen, nullptr, &type, nullptr, &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return fail(keyError("read", key, rc));
    // Two spare characters cover an odd byte count and keep the buffer from being empty: size 10
    // gives 7 characters, or 14 bytes.
    std::wstring data(size / sizeof(wchar_t) + 2, L'\0');
    DWORD got = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    // The first call replaced the capacity with the length of the name found, which leaves no room
    // for the terminator, so it has to be reset.
    nameLen = static_cast<DWORD>(std::size(name));
    rc = ::RegEnumValueW(k.get(), i, name, &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &got);
    if (rc != ERROR_SUCCESS) return fail(keyError("read", key, rc));
    const std::string n = win::narrow(std::wstring_view(name, nameLen));
    if (type == REG_SZ) {
      // Stored text may or may not end in a zero, so got, in bytes, sets the length and trailing
      // zeros are dropped: 10 bytes for "path" make 5 characters, then 4.
      data.resize(got / sizeof(wchar_t));
      while (!data.empty() && data.back() == L'\0') data.pop_back();
      out.texts.emplace_back(n, win::narrow(data));
    } else if (type == REG_DWORD && got == sizeof(DWORD)) {
      DWORD v = 0;
      std::memcpy(&v, data.data(), sizeof v);
      out.numbers.emplace_back(n, v);
    }
  }
  return out;
}

// Succeeds when the value or its key is already gone, so it can be repeated.
Result<void> DeleteUserRegistryValue(std::string_view key, std::string_view name) {
  HKEY raw = nullptr;
  LONG rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, KEY_SET_VALUE | kView, &raw);
  if (missing(rc)) return ok();
  if (rc != ERROR_SUCCESS) return fail(keyError("open", key, rc));
  win::UniqueKey k(raw);
  rc = ::RegDeleteValueW(k.get(), widen(name).c_str());
  if (rc != ERROR_SUCCESS && !missing(rc)) return fail(keyError("delete " + std::string(name) + " in", key, rc));
  return ok();
}

Result<void> DeleteUserRegistryKey(std::string_view key) {
  // An empty path would be the whole branch.
  if (key.empty()) return fail("delete HKEY_CURRENT_USER: refusing to delete the whole branch");
  HKEY raw = nullptr;
  LONG rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE |
                                                                        KEY_SET_VALUE | kView, &raw);
  if (missing(rc)) return ok();
  if (rc != ERROR_SUCCESS) return fail(keyError("open", key, rc));
  win::UniqueKey k(raw);
  // With a null subkey this empties the opened key but leaves the key itself, which the next call
  // removes by its path.
  rc = ::RegDeleteTreeW(k.get(), nullptr);  // what is below it
  if (rc != ERROR_SUCCESS && !missing(rc)) return fail(keyError("delete", key, rc));
  // Deleting by path does not take the view from the handle opened above, so kView is given again.
  rc = ::RegDeleteKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), kView, 0);
  if (rc != ERROR_SUCCESS && !missing(rc)) return fail(keyError("delete", key, rc));
  return ok();
}

}  // namespace hp::platform
