#pragma once
// Content codings of answers: which one a client takes (Accept-Encoding), compressing with
// gzip and Brotli, and the validators (ETag) that go with coded answers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/http.h"

namespace hp::server {

enum class Coding { identity, gzip, br };

// The token of a coding in Content-Encoding; "" for identity.
std::string_view codingName(Coding c);

// What an Accept-Encoding field allows. No field (or an empty one) allows identity only; q=0
// refuses a coding, "*" stands for every coding the field does not name.
class AcceptedCodings {
 public:
  explicit AcceptedCodings(std::string_view acceptEncoding);
  static AcceptedCodings of(const Request& r) { return AcceptedCodings(r.header.get("Accept-Encoding")); }
  bool accepts(Coding c) const { return q(c) > 0; }
  // The coding to send among those at hand: the client's highest weight, Brotli before gzip
  // on a tie; identity when it takes neither.
  Coding choose(bool haveGzip, bool haveBr) const;

 private:
  int q(Coding c) const;  // weight in thousandths
  int gzip_ = 0, br_ = 0;
};

// Compressed forms. Levels: gzip 1 (fastest) to 12 (smallest), Brotli quality 0 to 11. Empty
// when compressing failed.
std::string gzipCompress(std::string_view data, int level);
std::string brotliCompress(std::string_view data, int quality);

// Adds a token to the Vary field unless it is already listed.
void addVary(Headers& h, std::string_view token);

// JSON answers at least this long are compressed on the fly for clients that take gzip.
inline constexpr std::size_t kCompressMinBytes = 1024;
// The on-the-fly level: the answers are small and a phone waits for them, so speed wins.
inline constexpr int kJSONGzipLevel = 4;
// Compresses a finished JSON answer for a client that takes gzip, when it is worth it; every
// such answer, compressed or not, names Accept-Encoding in Vary. Leaves alone answers that
// already carry a coding, ranges and answers without content.
void compressJSONAnswer(ResponseWriter& w, const Request& r);

// The strong validator of one coded form: `tag` (the content's own, unquoted) with the
// coding appended, quoted.
std::string etagFor(std::string_view tag, Coding c);
// If-None-Match against a content tag: true when the field is "*" or lists the tag in any of
// its coded forms (the comparison for If-None-Match is the weak one, and every coded form
// decodes to the same content).
bool noneMatchHits(std::string_view ifNoneMatch, std::string_view tag);

}  // namespace hp::server
