#pragma once
// Private to the secure module: reading a certificate chain and its key.

#include <memory>
#include <string_view>

#include "core/error.h"
#include "secure/secure.h"

namespace hp::secure {

// The chain (leaf first) and the key as PEM: checked to belong together, the leaf's validity
// and DNS names read.
Result<std::shared_ptr<const Certificate>> parseCertificate(std::string_view chainPEM, std::string_view keyPEM);

}  // namespace hp::secure
