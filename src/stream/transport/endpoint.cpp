/*
 * Turns address text into the byte form the transport compares and sends to, and back into text.
 * Parsing looks for a colon first: text without one is read as IPv4, text with one as IPv6, and
 * either path rejects the whole input at the first bad part. Formatting works from the stored
 * bytes, which are in network order for both families.
 */
#include "stream/transport/endpoint.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace hp::stream::transport {
namespace {

std::optional<std::array<std::uint8_t, 4>> parse4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    auto dot = s.find('.');
    // The first three parts must end in a dot and the fourth must not, so this one comparison
    // refuses both "1.2.3" and "1.2.3.4.5".
    if ((i < 3) == (dot == std::string_view::npos)) return std::nullopt;
    auto part = s.substr(0, dot);
    unsigned v = 256;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // from_chars stops at the first character that is no digit, so p must have reached the end of
    // the part: "1a" stops after the 1 and is refused.
    if (part.empty() || part.size() > 3 || ec != std::errc() || p != part.data() + part.size() || v > 255)
      return std::nullopt;
    out[i] = static_cast<std::uint8_t>(v);
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  }
  return out;
}

std::optional<std::vector<std::uint16_t>> groups(std::string_view s) {
  std::vector<std::uint16_t> out;
  // Either side of "::" may be empty, as in "::1"; that is a valid list of no groups, not an
  // error.
  if (s.empty()) return out;
  for (;;) {
    auto colon = s.find(':');
    auto part = s.substr(0, colon);
    unsigned v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v, 16);
    if (part.empty() || part.size() > 4 || ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    out.push_back(static_cast<std::uint16_t>(v));
    if (colon == std::string_view::npos) return out;
    s = s.substr(colon + 1);
  }
}

}  // namespace

std::optional<Endpoint> Endpoint::parse(std::string_view a, std::uint16_t port) {
  if (a.find(':') == std::string_view::npos) {
    auto v4 = parse4(a);
    if (!v4) return std::nullopt;
    return ipv4(*v4, port);
  }
  // A zone ("%eth0") does not travel in STUN or SDP host candidates we make.
  if (a.find('%') != std::string_view::npos) return std::nullopt;
  auto gap = a.find("::");
  std::vector<std::uint16_t> head, tail;
  if (gap == std::string_view::npos) {
    auto g = groups(a);
    if (!g || g->size() != 8) return std::nullopt;
    head = *g;
  } else {
    auto h = groups(a.substr(0, gap));
    auto t = groups(a.substr(gap + 2));
    // "::" has to stand for at least one group, so the two sides hold seven at most.
    if (!h || !t || h->size() + t->size() > 7) return std::nullopt;
    head = *h;
    tail = *t;
  }
  Endpoint e;
  e.v6 = true;
  e.port = port;
  std::vector<std::uint16_t> all = head;
  // For "fd00::30" the head is {fd00} and the tail {30}: all grows to seven entries with zeros,
  // and the tail becomes the eighth.
  all.resize(8 - tail.size(), 0);
  all.insert(all.end(), tail.begin(), tail.end());
  for (int i = 0; i < 8; ++i) {
    e.ip[2 * i] = static_cast<std::uint8_t>(all[i] >> 8);
    e.ip[2 * i + 1] = static_cast<std::uint8_t>(all[i]);
  }
  return e;
}

std::string Endpoint::address() const {
  if (!v6) return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
  std::string s;
  for (int i = 0; i < 8; ++i) {
    if (i) s += ':';
    // Zero groups are written out, so "::1" comes back as "0:0:0:0:0:0:0:1".
    s += fmt::format("{:x}", (unsigned(ip[2 * i]) << 8) | ip[2 * i + 1]);
  }
  return s;
}

std::string Endpoint::toString() const {
  return v6 ? fmt::format("[{}]:{}", address(), port) : fmt::format("{}:{}", address(), port);
}

}  // namespace hp::stream::transport
