/*
 * Parses a client's Accept-Encoding into weights, picks a coding from them, and builds the
 * matching bodies, Vary entries and ETags. For JSON, compressJSONAnswer ties the parts together
 * once a handler has finished: it checks the answer, adds Vary, asks AcceptedCodings and swaps in
 * the gzip body. The tags etagFor builds are the ones noneMatchHits recognises, so their suffixes
 * must change together. Nothing is shared between calls; failures fall back to empty strings or
 * the plain form.
 */
#include "server/compression.h"

#include <brotli/encode.h>
#include <libdeflate.h>

#include <charconv>
#include <memory>

namespace hp::server {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A qvalue ("0", "0.5", "1.000") in thousandths; nullopt when it is none.
std::optional<int> parseQ(std::string_view v) {
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  int whole = v[0] - '0';
  v.remove_prefix(1);
  int frac = 0, digits = 0;
  if (!v.empty()) {
    if (v[0] != '.') return std::nullopt;
    v.remove_prefix(1);
    if (v.size() > 3) return std::nullopt;
    for (char c : v) {
      if (c < '0' || c > '9') return std::nullopt;
      frac = frac * 10 + (c - '0');
      ++digits;
    }
  }
  // Pads to three digits: "0.5" has frac 5 and becomes 500, while "0.001" stays 1. "1.5" comes to
  // 1500 and is refused below.
  for (; digits < 3; ++digits) frac *= 10;
  int q = whole * 1000 + frac;
  if (q > 1000) return std::nullopt;
  return q;
}

}  // namespace

std::string_view codingName(Coding c) {
  switch (c) {
    case Coding::gzip: return "gzip";
    case Coding::br: return "br";
    case Coding::identity: break;
  }
  return "";
}

AcceptedCodings::AcceptedCodings(std::string_view field) {
  // Optionals keep "not named" apart from "named with weight 0"; only the former may take the
  // star's weight.
  std::optional<int> gzip, br, star;
  while (!field.empty()) {
    auto comma = field.find(',');
    auto item = trim(field.substr(0, comma));
    field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
    auto semi = item.find(';');
    auto name = trim(item.substr(0, semi));
    int q = 1000;
    bool valid = !name.empty();
    auto params = semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
    // Parameters other than q are skipped. An unreadable q ends the loop and drops the whole
    // element, not just its weight.
    while (valid && !params.empty()) {
      auto next = params.find(';');
      auto param = trim(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      auto eq = param.find('=');
      if (eq == std::string_view::npos || !equalFold(trim(param.substr(0, eq)), "q")) continue;
      auto parsed = parseQ(trim(param.substr(eq + 1)));
      if (!parsed) valid = false;
      else q = *parsed;
    }
    if (!valid) continue;  // an element nobody can read allows nothing
    // The first mention of a coding is the one that counts.
    if ((equalFold(name, "gzip") || equalFold(name, "x-gzip")) && !gzip) gzip = q;
    else if (equalFold(name, "br") && !br) br = q;
    else if (name == "*" && !star) star = q;
  }
  // For "br;q=0, *" Brotli stays at 0 and gzip takes the star's 1000. Without a star, an unnamed
  // coding gets 0.
  gzip_ = gzip.value_or(star.value_or(0));
  br_ = br.value_or(star.value_or(0));
}

int AcceptedCodings::q(Coding c) const {
  switch (c) {
    case Coding::gzip: return gzip_;
    case Coding::br: return br_;
    case Coding::identity: break;
  }
  return 1000;
}

Coding AcceptedCodings::choose(bool haveGzip, bool haveBr) const {
  // A form that is not at hand weighs 0, so it can never win. Weights of 500 each give Brotli;
  // gzip 900 against Brotli 500 gives gzip.
  int g = haveGzip ? gzip_ : 0, b = haveBr ? br_ : 0;
  if (b > 0 && b >= g) return Coding::br;
  if (g > 0) return Coding::gzip;
  return Coding::identity;
}

std::string gzipCompress(std::string_view data, int level) {
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(libdeflate_alloc_compressor(level),
                                                                                 &libdeflate_free_compressor);
  // Empty can only mean failure, because even empty input makes a gzip header and trailer.
  if (!c) return {};
  std::string out(libdeflate_gzip_compress_bound(c.get(), data.size()), '\0');
  std::size_t n = libdeflate_gzip_compress(c.get(), data.data(), data.size(), out.data(), out.size());
  out.resize(n);  // 0: did not fit, which the bound rules out
  return out;
}

std::string brotliCompress(std::string_view data, int quality) {
  std::size_t n = BrotliEncoderMaxCompressedSize(data.size());
  if (n == 0) n = data.size() + 1024;  // past what the bound can tell
  std::string out(n, '\0');
  // n goes in as the buffer's capacity and comes back as the bytes written, which the resize
  // needs.
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &n,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    return {};
  out.resize(n);
  return out;
}

void addVary(Headers& h, std::string_view token) {
  auto current = h.get("Vary");
  std::string_view rest = current;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    // A "*" already covers every request header, so no token is added beside it.
    if (equalFold(trim(rest.substr(0, comma)), token) || trim(rest.substr(0, comma)) == "*") return;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  h.set("Vary", current.empty() ? std::string(token) : current + ", " + std::string(token));
}

void compressJSONAnswer(ResponseWriter& w, const Request& r) {
  const int status = w.status();
  if (!w.headerWritten() || status < 200 || status == 204 || status == 206 || status == 304) return;
  auto& h = w.header();
  // An ETag set earlier vouches for the exact bytes it was made for, so such a body must not be
  // replaced.
  if (h.has("Content-Encoding") || h.has("ETag") || !h.get("Content-Type").starts_with("application/json")) return;
  auto body = w.body();
  if (body.size() <= kCompressMinBytes) return;
  // Comes before the client's choice is read: the plain answer depends on Accept-Encoding too, and
  // a cache must not reuse it for everyone.
  addVary(h, "Accept-Encoding");
  if (!AcceptedCodings::of(r).accepts(Coding::gzip)) return;
  auto packed = gzipCompress(body, kJSONGzipLevel);
  // A failed or useless compression leaves the plain body, still without a Content-Encoding.
  if (packed.empty() || packed.size() >= body.size()) return;
  h.set("Content-Encoding", "gzip");
  w.replaceBody(std::move(packed));
}

std::string etagFor(std::string_view tag, Coding c) {
  std::string out = "\"";
  out += tag;
  if (c != Coding::identity) {
    out += '-';
    out += codingName(c);
  }
  out += '"';
  return out;
}

bool noneMatchHits(std::string_view field, std::string_view tag) {
  if (trim(field) == "*") return true;
  while (!field.empty()) {
    auto comma = field.find(',');
    auto item = trim(field.substr(0, comma));
    field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item.size() < 2 || item.front() != '"' || item.back() != '"') continue;
    item = item.substr(1, item.size() - 2);
    // For tag "abc", the item "abc-gzip" leaves "-gzip" and hits, while "abcd" leaves "d" and does
    // not.
    if (!item.starts_with(tag)) continue;
    auto coding = item.substr(tag.size());
    if (coding.empty() || coding == "-gzip" || coding == "-br") return true;
  }
  return false;
}

}  // namespace hp::server
