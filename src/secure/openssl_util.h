#pragma once
// Small OpenSSL helpers private to this module.

#include <openssl/err.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace hp::secure {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// "prefix: <OpenSSL's first queued error>", clearing the queue.
inline Error sslError(std::string_view prefix) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  std::string text = "unknown error";
  if (e) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
  }
  return Error(std::string(prefix) + ": " + text);
}

}  // namespace hp::secure
