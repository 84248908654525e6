#pragma once
// Private to the server module: the OpenSSL server context the listener wraps.

#include <openssl/ssl.h>

#include "server/tls.h"

namespace hp::server::detail {

// A new server context: TLS 1.2 or later, no certificate of its own; every handshake asks
// `*certificate` (which must outlive the context). The caller owns the result.
Result<SSL_CTX*> newServerContext(const CertificateFunc* certificate);

}  // namespace hp::server::detail
