// The manifest comes from the network: reading it and running its checks must end in a
// manifest or an error, and only a manifest that passes every check is accepted.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/encoding.h"
#include "update/update.h"

#define REQUIRE(cond)              \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hp::update;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.size() > kMaxManifestBytes) text = text.substr(0, kMaxManifestBytes);
  auto m = parseManifest(text);
  if (!m) return 0;
  static const auto key = *hp::base64Decode(BuiltInPublicKey);
  auto v = Verify(*m, key);
  if (v) {
    REQUIRE(parseVersion(m->Version));
    REQUIRE(m->SHA256.size() == 64 && m->Size > 0);
  } else {
    const auto& e = v.error().message();
    REQUIRE(e.starts_with("update has a bad version: ") || e == "update has a bad checksum" ||
            e == "update has a bad size" || v.error().is(ErrBadSignature));
  }
  (void)signedText(*m);
  (void)manifestJSON(*m);
  return 0;
}
