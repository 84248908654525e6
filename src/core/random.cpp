/*
 * Sizes a buffer, has fillRandom fill it and, for tokens, encodes it as text.
 */
#include "core/random.h"

namespace hp {

Result<Bytes> randomBytes(std::size_t n) {
  Bytes b(n);
  HP_CHECK(fillRandom(b));
  return b;
}

Result<std::string> randomToken(std::size_t n) {
  HP_TRY(auto b, randomBytes(n));
  return base64Encode(b, Base64::RawUrl);
}

}  // namespace hp
