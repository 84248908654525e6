/*
 * Reads, checks and writes STUN messages. Parsing first checks the shape of the datagram, then
 * walks the attributes once, keeping views into the caller's bytes and the offsets of
 * MESSAGE-INTEGRITY and FINGERPRINT, from which the later checks work. Building appends padded
 * attributes to one buffer and keeps the header length current. Both sides share the HMAC and CRC
 * helpers, and both depend on order: integrity covers what precedes it, and the fingerprint comes
 * last.
 */
#include "stream/transport/stun.h"

#include "core/bytes.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>

namespace hp::stream::transport::stun {
namespace {

constexpr std::uint32_t FingerprintXor = 0x5354554E;
constexpr std::size_t IntegritySize = 20;


// Each entry is the result of eight single-bit steps on one byte, lowest bit first, so crcUpdate
// can take a byte at a time. For example 128 shifts down to 1 in seven steps and the eighth yields
// 0xEDB88320.
constexpr std::array<std::uint32_t, 256> makeCrcTable() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = makeCrcTable();

// Works on the raw register, without the inversion at start and end, so that a CRC can be carried
// across separate pieces of data; the caller inverts.
std::uint32_t crcUpdate(std::uint32_t c, std::span<const std::uint8_t> data) {
  for (std::uint8_t b : data) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c;
}

// HMAC-SHA1 of the message up to `end` with the header's length patched to `length`, as
// both MESSAGE-INTEGRITY and its check compute it.
std::optional<std::array<std::uint8_t, IntegritySize>> integrityOver(std::span<const std::uint8_t> msg, std::size_t end,
                                                      std::uint16_t length, std::string_view key) {
  // The message is read-only here, so the first four bytes are rebuilt with the patched length and
  // hashed ahead of the rest. This needs msg to hold a header and end to be at least 4.
  std::array<std::uint8_t, 4> head{msg[0], msg[1], 0, 0};
  put16(head.data() + 2, length);
  std::array<std::uint8_t, IntegritySize> out{};
  // Fetched once: the lookup costs more than the MAC of a small message.
  static EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  EVP_MAC_CTX* ctx = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
  std::size_t outLen = 0;
  // The chain stops at the first failing step, and a null context fails it at once. The context is
  // freed below on either path.
  bool ok = ctx &&
            EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, head.data(), head.size()) == 1 && EVP_MAC_update(ctx, msg.data() + 4, end - 4) == 1 &&
            EVP_MAC_final(ctx, out.data(), &outLen, out.size()) == 1;
  EVP_MAC_CTX_free(ctx);
  if (!ok || outLen != IntegritySize) return std::nullopt;
  return out;
}

// Decides what unknownRequired reports. A new attribute type below 0x8000 that callers handle must
// be added here, or it will be listed as unknown.
bool knownType(std::uint16_t t) {
  switch (t) {
    case AttrMappedAddress:
    case AttrUsername:
    case AttrMessageIntegrity:
    case AttrErrorCode:
    case AttrUnknownAttributes:
    case AttrXorMappedAddress:
    case AttrPriority:
    case AttrUseCandidate:
      return true;
    default:
      return t >= 0x8000;  // comprehension-optional: ignoring is always allowed
  }
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> data) { return crcUpdate(0xFFFFFFFFu, data) ^ 0xFFFFFFFFu; }

bool looksLikeStun(std::span<const std::uint8_t> d) {
  // The top two bits are zero in every STUN message; on a port shared with DTLS only the
  // first bytes 0 to 3 are STUN (RFC 7983), and no method we speak needs more.
  if (d.size() < HeaderSize || d[0] > 3) return false;
  std::size_t len = be16(d.data() + 2);
  return len % 4 == 0 && len + HeaderSize == d.size() && be32(d.data() + 4) == MagicCookie;
}

// On success the Message refers to d without copying it, so d must outlive it. The find and
// username results depend on that buffer too.
Result<Message> Message::parse(std::span<const std::uint8_t> d) {
  if (!looksLikeStun(d)) return fail(ErrNotStun);
  Message m;
  m.data_ = d;
  m.type_ = be16(d.data());
  std::copy_n(d.data() + 8, 12, m.tx_.begin());
  std::size_t at = HeaderSize;
  while (at < d.size()) {
    if (d.size() - at < 4) return fail(ErrNotStun.withSuffix("truncated attribute"));
    std::uint16_t type = be16(d.data() + at);
    std::size_t len = be16(d.data() + at + 2);
    // Values are padded to a multiple of 4 but the length field leaves the padding out: 9 gives
    // 12, and 8 stays 8.
    std::size_t padded = (len + 3) & ~std::size_t(3);
    // The check above guarantees at least 4 bytes left, so the subtraction cannot wrap around.
    if (d.size() - at - 4 < padded) return fail(ErrNotStun.withSuffix("attribute longer than the message"));
    std::span<const std::uint8_t> value = d.subspan(at + 4, len);
    // Tested at the start of the next attribute, so whatever follows FINGERPRINT is refused,
    // whatever its type.
    if (m.fingerprintAt_) return fail(ErrNotStun.withSuffix("attribute after FINGERPRINT"));
    if (type == AttrFingerprint) {
      if (len != 4) return fail(ErrNotStun.withSuffix("bad FINGERPRINT"));
      // The offset doubles as the presence flag. Zero can mean absent because the first attribute
      // starts at 20.
      m.fingerprintAt_ = at;
    } else if (type == AttrMessageIntegrity) {
      if (len != IntegritySize) return fail(ErrNotStun.withSuffix("bad MESSAGE-INTEGRITY"));
      // The first one counts; a repeat must have the right length but is otherwise ignored.
      if (!m.integrityAt_) m.integrityAt_ = at;
    } else if (!m.integrityAt_) {
      m.attrs_.push_back({type, value});
    }
    at += 4 + padded;
  }
  return m;
}

// With duplicates the first one wins. The pointer leads into this message's own list.
const Attribute* Message::find(std::uint16_t type) const {
  for (const auto& a : attrs_)
    if (a.type == type) return &a;
  return nullptr;
}

// A username above 513 bytes is treated as absent. The view is not null-terminated.
std::optional<std::string_view> Message::username() const {
  const Attribute* a = find(AttrUsername);
  if (!a || a->value.size() > 513) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(a->value.data()), a->value.size());
}

// A value of the wrong size reads as absent and not as an error, here and in u64.
std::optional<std::uint32_t> Message::priority() const {
  const Attribute* a = find(AttrPriority);
  if (!a || a->value.size() != 4) return std::nullopt;
  return be32(a->value.data());
}

std::optional<std::uint64_t> Message::u64(std::uint16_t type) const {
  const Attribute* a = find(type);
  if (!a || a->value.size() != 8) return std::nullopt;
  return std::uint64_t(be32(a->value.data())) << 32 | be32(a->value.data() + 4);
}

std::optional<Endpoint> Message::xorMappedAddress() const {
  const Attribute* a = find(AttrXorMappedAddress);
  if (!a || a->value.size() < 8) return std::nullopt;
  const std::uint8_t* v = a->value.data();
  Endpoint e;
  // The port is masked with the upper half of the cookie: 0xA147 ^ 0x2112 = 0x8055, which is
  // 32853.
  e.port = static_cast<std::uint16_t>(be16(v + 2) ^ (MagicCookie >> 16));
  std::array<std::uint8_t, 16> mask{};
  put32(mask.data(), MagicCookie);
  // An IPv4 address uses just the cookie part of the mask; IPv6 also needs the 12 transaction
  // bytes, so it can be decoded only with its own message's ID.
  std::copy(tx_.begin(), tx_.end(), mask.begin() + 4);
  // Family and size must agree, otherwise the loops could read past the value or leave address
  // bytes unread.
  if (v[1] == 0x01 && a->value.size() == 8) {
    for (int i = 0; i < 4; ++i) e.ip[i] = v[4 + i] ^ mask[i];
  } else if (v[1] == 0x02 && a->value.size() == 20) {
    e.v6 = true;
    for (int i = 0; i < 16; ++i) e.ip[i] = v[4 + i] ^ mask[i];
  } else {
    return std::nullopt;
  }
  return e;
}

std::optional<int> Message::errorCode() const {
  const Attribute* a = find(AttrErrorCode);
  if (!a || a->value.size() < 4) return std::nullopt;
  // The class sits in the low three bits of the third byte: 4 and 87 give 487.
  return (a->value[2] & 0x07) * 100 + a->value[3];
}

bool Message::integrityValid(std::string_view key) const {
  if (!integrityAt_) return false;
  // The length that was hashed ends with this attribute and leaves out a later FINGERPRINT. At
  // offset 76 the end is 100 and the length 80.
  std::size_t end = integrityAt_ + 4 + IntegritySize;
  auto mac = integrityOver(data_, integrityAt_, static_cast<std::uint16_t>(end - HeaderSize), key);
  // Constant time: the MAC is the only thing an attacker is guessing.
  return mac && CRYPTO_memcmp(mac->data(), data_.data() + integrityAt_ + 4, IntegritySize) == 0;
}

bool Message::fingerprintValid() const {
  if (!fingerprintAt_) return false;
  std::array<std::uint8_t, 4> head{data_[0], data_[1], 0, 0};
  put16(head.data() + 2, static_cast<std::uint16_t>(fingerprintAt_ + 8 - HeaderSize));
  // Two chained updates give the CRC of the patched header followed by everything up to the
  // attribute, without copying the message.
  std::uint32_t c = crcUpdate(crcUpdate(0xFFFFFFFFu, head), data_.subspan(4, fingerprintAt_ - 4)) ^ 0xFFFFFFFFu;
  return (c ^ FingerprintXor) == be32(data_.data() + fingerprintAt_ + 4);
}

// Reports each type once, in order of first appearance. Attributes after MESSAGE-INTEGRITY are not
// in attrs_ and so do not show up.
std::vector<std::uint16_t> Message::unknownRequired() const {
  std::vector<std::uint16_t> out;
  for (const auto& a : attrs_)
    if (!knownType(a.type) && std::find(out.begin(), out.end(), a.type) == out.end()) out.push_back(a.type);
  return out;
}

Builder::Builder(std::uint16_t type, const TransactionID& tx) : buf_(HeaderSize, 0) {
  // The mask keeps the top two bits zero, as STUN requires.
  put16(buf_.data(), type & 0x3FFF);
  put32(buf_.data() + 4, MagicCookie);
  std::copy(tx.begin(), tx.end(), buf_.begin() + 8);
}

void Builder::setLength(std::size_t body) { put16(buf_.data() + 2, static_cast<std::uint16_t>(body)); }

// The length field gets the unpadded size while the buffer grows by the padded one, with zeros as
// filler. The value must not point into buf_, since the resize may move it.
Builder& Builder::add(std::uint16_t type, std::span<const std::uint8_t> value) {
  std::size_t at = buf_.size();
  buf_.resize(at + 4 + ((value.size() + 3) & ~std::size_t(3)), 0);
  put16(buf_.data() + at, type);
  put16(buf_.data() + at + 2, static_cast<std::uint16_t>(value.size()));
  if (!value.empty()) std::memcpy(buf_.data() + at + 4, value.data(), value.size());
  setLength(buf_.size() - HeaderSize);
  return *this;
}

Builder& Builder::addString(std::uint16_t type, std::string_view v) {
  return add(type, {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
}

Builder& Builder::addU32(std::uint16_t type, std::uint32_t v) {
  std::array<std::uint8_t, 4> b{};
  put32(b.data(), v);
  return add(type, b);
}

Builder& Builder::addU64(std::uint16_t type, std::uint64_t v) {
  std::array<std::uint8_t, 8> b{};
  put32(b.data(), static_cast<std::uint32_t>(v >> 32));
  put32(b.data() + 4, static_cast<std::uint32_t>(v));
  return add(type, b);
}

std::vector<std::uint8_t> xorAddressValue(const Endpoint& e, const TransactionID& tx) {
  std::vector<std::uint8_t> v(e.v6 ? 20 : 8, 0);
  v[1] = e.v6 ? 0x02 : 0x01;
  put16(v.data() + 2, static_cast<std::uint16_t>(e.port ^ (MagicCookie >> 16)));
  std::array<std::uint8_t, 16> mask{};
  put32(mask.data(), MagicCookie);
  std::copy(tx.begin(), tx.end(), mask.begin() + 4);
  // XOR undoes itself, so this is the same step as in xorMappedAddress: 192 ^ 0x21 gives 0xE1 on
  // the way out and 192 again on the way in.
  for (std::size_t i = 0; i < (e.v6 ? 16u : 4u); ++i) v[4 + i] = e.ip[i] ^ mask[i];
  return v;
}

Builder& Builder::addXorMappedAddress(const Endpoint& e) {
  TransactionID tx{};
  // The mask needs the transaction ID, which the constructor has already stored at bytes 8 to 19.
  std::copy_n(buf_.begin() + 8, 12, tx.begin());
  return add(AttrXorMappedAddress, xorAddressValue(e, tx));
}

Builder& Builder::addErrorCode(int code, std::string_view reason) {
  std::vector<std::uint8_t> v(4 + reason.size(), 0);
  v[2] = static_cast<std::uint8_t>(code / 100);
  v[3] = static_cast<std::uint8_t>(code % 100);
  std::memcpy(v.data() + 4, reason.data(), reason.size());
  return add(AttrErrorCode, v);
}

Builder& Builder::addUnknownAttributes(std::span<const std::uint16_t> types) {
  std::vector<std::uint8_t> v(types.size() * 2);
  // Two bytes for each type; an odd count leaves add to pad, so three types make a length of 6 in
  // 8 bytes.
  for (std::size_t i = 0; i < types.size(); ++i) put16(v.data() + 2 * i, types[i]);
  return add(AttrUnknownAttributes, v);
}

Builder& Builder::addIntegrity(std::string_view key) {
  std::size_t at = buf_.size();
  // The length must already count the 24 bytes this attribute will take, though they are not in
  // the buffer yet; integrityValid computes it the same way.
  auto mac = integrityOver(buf_, at, static_cast<std::uint16_t>(at + 4 + IntegritySize - HeaderSize), key);
  // Without a MAC the value stays zero and the peer refuses the message: nothing false is vouched for.
  return add(AttrMessageIntegrity, mac.value_or(std::array<std::uint8_t, IntegritySize>{}));
}

Builder& Builder::addFingerprint() {
  std::size_t at = buf_.size();
  // The CRC covers the header, so the length has to include these 8 bytes before it is computed.
  // Setting it afterwards would make the check fail.
  setLength(at + 8 - HeaderSize);
  std::uint32_t fp = crc32(buf_) ^ FingerprintXor;
  return addU32(AttrFingerprint, fp);
}

}  // namespace hp::stream::transport::stun
