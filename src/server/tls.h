#pragma once
// Certificates for the HTTPS listener. The certificate is chosen per handshake by a
// callback (the secure-address manager keeps its current one), so a renewed certificate
// is used by the next connection without restarting anything.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace hp::server {

// A parsed certificate chain with its private key (opaque; cheap to share).
class TlsCertificate;

// PEM texts: the leaf certificate first, then any intermediates; the matching key.
Result<std::shared_ptr<const TlsCertificate>> loadCertificate(std::string_view chainPEM, std::string_view keyPEM);

// Called during every handshake with the name the client asked for (empty without SNI).
// An error fails that handshake only. Called on an I/O thread: it must not block.
using CertificateFunc = std::function<Result<std::shared_ptr<const TlsCertificate>>(const std::string& serverName)>;

}  // namespace hp::server
