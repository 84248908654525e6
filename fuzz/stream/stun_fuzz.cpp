// Arbitrary datagrams as ICE checks from the browser: the reader stays inside the bytes, what
// it reads writes back to the same attributes, and the lite agent answers only in messages
// that read back and carry a good FINGERPRINT, signing only for a check it accepted.

#include <cstddef>
#include <cstdint>
#include <span>

#include "stream/transport/ice.h"
#include "stream/transport/stun.h"

namespace {

#define REQUIRE(cond) \
  do {                \
    if (!(cond)) __builtin_trap(); \
  } while (0)

namespace t = hp::stream::transport;

// The same credentials on every run, so a saved input that passes the checks keeps passing.
const t::IceCredentials kLocal{"LocalUfrag000001", "local-password-0123456789abcdef"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto m = t::stun::Message::parse(in);
  if (m) {
    REQUIRE(t::stun::looksLikeStun(in));
    t::stun::Builder b(m->type(), m->transaction());
    for (const auto& a : m->attributes()) {
      REQUIRE(a.value.data() >= data && a.value.data() + a.value.size() <= data + size);
      b.add(a.type, a.value);
    }
    auto again = t::stun::Message::parse(b.bytes());
    REQUIRE(again && again->attributes().size() == m->attributes().size());
    for (std::size_t i = 0; i < m->attributes().size(); ++i) {
      const auto& x = m->attributes()[i];
      const auto& y = again->attributes()[i];
      REQUIRE(x.type == y.type && x.value.size() == y.value.size());
      REQUIRE(std::equal(x.value.begin(), x.value.end(), y.value.begin()));
    }
    (void)m->integrityValid(kLocal.password);
    (void)m->xorMappedAddress();
    (void)m->errorCode();
    (void)m->unknownRequired();
  }

  t::IceLiteAgent agent(kLocal, "brws");
  const t::Endpoint from = t::Endpoint::ipv4({192, 168, 1, 2}, 5000);
  auto out = agent.handle(in, from, {});
  if (!out.reply.empty()) {
    auto reply = t::stun::Message::parse(out.reply);
    REQUIRE(reply && reply->fingerprintValid());
    REQUIRE(m && reply->transaction() == m->transaction());
    if (out.accepted) {
      REQUIRE(reply->type() == t::stun::BindingSuccess && reply->integrityValid(kLocal.password));
      REQUIRE(reply->xorMappedAddress() == from);
    } else {
      REQUIRE(reply->type() == t::stun::BindingError && reply->errorCode());
    }
  }
  REQUIRE(out.accepted == agent.trusted(from));
  if (out.selectedChanged) REQUIRE(out.accepted && agent.selected() == from);
  return 0;
}
