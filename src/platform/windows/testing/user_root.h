#pragma once
// For tests of what trusts Windows' root store: a test root put into the current user's ROOT
// store for as long as a UserRoot lives. Real Windows asks the person at the PC before a
// program adds a user root, so the tests that use it run under Wine only.
// Include before OpenSSL's headers: <wincrypt.h> defines names (X509_NAME and others) as
// macros that OpenSSL's headers then take back.

#include "platform/windows/win.h"

#include <wincrypt.h>

#include <string>
#include <string_view>

namespace hp::platform::testing {

inline bool runningUnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class UserRoot {
 public:
  // `pem`: one certificate. error() tells why it isn't in the store.
  explicit UserRoot(std::string_view pem) {
    DWORD size = 0;
    if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                &size, nullptr, nullptr)) {
      error_ = "not a PEM certificate";
      return;
    }
    der_.assign(size, '\0');
    if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                                reinterpret_cast<BYTE*>(der_.data()), &size, nullptr, nullptr)) {
      error_ = "not a PEM certificate";
      return;
    }
    const HCERTSTORE store = open();
    if (!store) {
      error_ = "open the user's ROOT store: error " + std::to_string(::GetLastError());
      return;
    }
    // Wine's registry stores write what changed only when told to (or when they close).
    if (::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, bytes(), size, CERT_STORE_ADD_REPLACE_EXISTING,
                                           nullptr) &&
        ::CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr)) {
      added_ = true;
    } else {
      error_ = "add to the user's ROOT store: error " + std::to_string(::GetLastError());
    }
    ::CertCloseStore(store, 0);
    if (added_ && !present()) error_ = "the root added is not in the user's ROOT store";
  }

  ~UserRoot() { remove(); }
  UserRoot(const UserRoot&) = delete;
  UserRoot& operator=(const UserRoot&) = delete;

  bool ok() const { return added_ && error_.empty(); }
  const std::string& error() const { return error_; }

  // Takes the root out of the store again (also done when the UserRoot goes). False when it
  // is still there.
  bool remove() {
    if (!added_) return true;
    added_ = false;
    if (const HCERTSTORE store = open()) {
      const PCCERT_CONTEXT wanted = ::CertCreateCertificateContext(X509_ASN_ENCODING, bytes(), size());
      if (wanted) {
        // A found context is freed by deleting it, whether or not that succeeds.
        while (const PCCERT_CONTEXT c =
                   ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr))
          if (!::CertDeleteCertificateFromStore(c)) break;
        ::CertFreeCertificateContext(wanted);
      }
      ::CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
      ::CertCloseStore(store, 0);
    }
    return !present();
  }

 private:
  static HCERTSTORE open() {
    return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  }
  const BYTE* bytes() const { return reinterpret_cast<const BYTE*>(der_.data()); }
  DWORD size() const { return static_cast<DWORD>(der_.size()); }

  // Whether a freshly opened store holds it, as a program that looks now would see.
  bool present() const {
    const HCERTSTORE store = open();
    if (!store) return false;
    const PCCERT_CONTEXT wanted = ::CertCreateCertificateContext(X509_ASN_ENCODING, bytes(), size());
    const PCCERT_CONTEXT found =
        wanted ? ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr) : nullptr;
    if (found) ::CertFreeCertificateContext(found);
    if (wanted) ::CertFreeCertificateContext(wanted);
    ::CertCloseStore(store, 0);
    return found != nullptr;
  }

  std::string der_;
  bool added_ = false;
  std::string error_;
};

}  // namespace hp::platform::testing
