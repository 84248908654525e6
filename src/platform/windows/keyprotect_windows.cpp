// The system's data protection for the current user (DPAPI): no prompt, not machine-wide.
#include "platform/windows/win.h"

#include <dpapi.h>

#include "platform/keyprotect.h"

namespace hp::platform {
namespace {

DATA_BLOB blobOf(std::span<const std::uint8_t> bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
}

std::vector<std::uint8_t> take(DATA_BLOB& out) {
  std::vector<std::uint8_t> v(out.pbData, out.pbData + out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return v;
}

}  // namespace

Result<std::vector<std::uint8_t>> ProtectData(std::span<const std::uint8_t> data,
                                              std::span<const std::uint8_t> entropy) {
  DATA_BLOB in = blobOf(data), ent = blobOf(entropy), out{};
  if (!::CryptProtectData(&in, nullptr, entropy.empty() ? nullptr : &ent, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out))
    return fail(win::lastError("protect data"));
  return take(out);
}

Result<std::vector<std::uint8_t>> UnprotectData(std::span<const std::uint8_t> blob,
                                                std::span<const std::uint8_t> entropy) {
  DATA_BLOB in = blobOf(blob), ent = blobOf(entropy), out{};
  if (!::CryptUnprotectData(&in, nullptr, entropy.empty() ? nullptr : &ent, nullptr, nullptr,
                            CRYPTPROTECT_UI_FORBIDDEN, &out))
    return fail(win::lastError("unprotect data"));
  return take(out);
}

}  // namespace hp::platform
