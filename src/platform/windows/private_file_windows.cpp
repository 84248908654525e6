// A secret file whose access list names only the current user (protected, so nothing is
// inherited from the folder), set at creation, so no one else can open it at any point.
#include "platform/windows/win.h"

#include <sddl.h>

#include <memory>
#include <vector>

#include "platform/private_file.h"

namespace hp::platform {
namespace {

// "D:P(A;;FA;;;<user's SID>)": full access for this user, nobody else.
Result<std::wstring> ownerOnlySddl() {
  // The token handle is held by `token` from here on, so each early return below still closes it.
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return fail(win::lastError("process token"));
  win::UniqueHandle token(raw);
  // The first query passes no buffer and is expected to fail; its only use is to fill in the size
  // needed.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  // The buffer holds the TOKEN_USER and the SID it points into, so it must live until the SID is
  // text. At least one byte is allocated even if the size query gave 0; the second call then
  // reports the error.
  std::vector<std::uint8_t> buf(size ? size : 1);
  if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return fail(win::lastError("token user"));
  wchar_t* sid = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid))
    return fail(win::lastError("user sid"));
  std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
  ::LocalFree(sid);
  return sddl;
}

}  // namespace

Result<PrivateFile> PrivateFile::CreateExclusive(const std::filesystem::path& path) {
  HP_TRY(std::wstring sddl, ownerOnlySddl());
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return fail(win::lastError("security descriptor"));
  // Frees the descriptor on each return path. `sa` only points at it, so the holder has to outlive
  // the CreateFileW call.
  std::unique_ptr<void, decltype(&::LocalFree)> sdHolder(sd, &::LocalFree);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  // CREATE_NEW fails on anything already there, a link included.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW signals failure with INVALID_HANDLE_VALUE, not null. As an integer that is -1, the
  // same value `handle_` uses for "closed".
  if (h == INVALID_HANDLE_VALUE) return fail(win::lastError("open"));
  return PrivateFile(reinterpret_cast<std::intptr_t>(h));
}

PrivateFile::PrivateFile(PrivateFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

PrivateFile& PrivateFile::operator=(PrivateFile&& other) noexcept {
  // Without this check a self-move would close the handle and then keep its stale value.
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

PrivateFile::~PrivateFile() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<void> PrivateFile::Write(std::span<const std::uint8_t> data) {
  if (handle_ == -1) return fail("write: file is closed");
  while (!data.empty()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit length, so large data goes out in pieces of at most 1 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), data.data(), chunk, &n, nullptr))
      return fail(win::lastError("write"));
    // Advances by what was really written, so a short write carries on from where it stopped.
    data = data.subspan(n);
  }
  return ok();
}

Result<void> PrivateFile::Close() {
  if (handle_ == -1) return fail("close: file is closed");
  // Cleared before anything can fail, so the handle is closed once and a second Close() gets an
  // error.
  const HANDLE h = reinterpret_cast<HANDLE>(std::exchange(handle_, -1));
  const DWORD syncErr = ::FlushFileBuffers(h) ? 0 : ::GetLastError();
  const DWORD closeErr = ::CloseHandle(h) ? 0 : ::GetLastError();
  // If both steps failed, the flush error is the one reported.
  if (syncErr != 0) return fail(win::windowsError("sync", syncErr));
  if (closeErr != 0) return fail(win::windowsError("close", closeErr));
  return ok();
}

}  // namespace hp::platform
