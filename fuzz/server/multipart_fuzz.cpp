// Picture uploads arrive as multipart/form-data from anyone who can reach an admin's
// browser session. Raw bytes must not crash the reader, and any answer must lie inside the
// body it was read from. Forms built the way a browser builds them (any boundary RFC 2046
// allows, any field names, contents that avoid the delimiter) must give back exactly the
// first "file" part.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/multipart.h"

namespace {

#define REQUIRE(cond) \
  do {                \
    if (!(cond)) __builtin_trap(); \
  } while (0)

std::string boundaryFrom(FuzzedDataProvider& in) {
  static constexpr std::string_view bchars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789'()+_,-./:=? ";
  std::string b(in.ConsumeIntegralInRange<std::size_t>(1, 70), 'x');
  for (auto& c : b) c = bchars[in.ConsumeIntegralInRange<std::size_t>(0, bchars.size() - 1)];
  if (b.back() == ' ') b.back() = 'z';
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    const std::string contentType = in.ConsumeRandomLengthString(200);
    const std::string body = in.ConsumeRemainingBytesAsString();
    auto boundary = hp::server::multipartBoundary(contentType);
    if (!boundary) return 0;
    if (auto part = hp::server::formPart(body, *boundary, "file"); part && !part->empty())
      REQUIRE(part->data() >= body.data() && part->data() + part->size() <= body.data() + body.size());
    return 0;
  }

  const std::string boundary = boundaryFrom(in);
  const std::string delimiter = "\r\n--" + boundary;
  std::string body = in.ConsumeBool() ? in.ConsumeRandomLengthString(40) + "\r\n" : "";
  if (body.find("--" + boundary) != std::string::npos) return 0;
  std::optional<std::string> want;
  const int parts = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < parts; ++i) {
    const std::string name = in.ConsumeBool() ? "file" : in.ConsumeRandomLengthString(8);
    std::string content = in.ConsumeRandomLengthString(300);
    // What a browser doesn't send: quotes or control characters in a name (it percent-escapes
    // quotes and line breaks), the delimiter in a content.
    if (name.empty() || name.find('"') != std::string::npos) return 0;
    for (char c : name)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return 0;
    if ((content + "\r\n").find(delimiter) != std::string::npos) return 0;
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"C:\\a.png\"\r\n";
    if (in.ConsumeBool()) body += "Content-Type: application/octet-stream\r\n";
    body += "\r\n" + content + "\r\n";
    if (name == "file" && !want) want = content;
  }
  body += "--" + boundary + "--";
  if (in.ConsumeBool()) body += "\r\n" + in.ConsumeRemainingBytesAsString();

  const std::string quoted = in.ConsumeBool() || boundary.find_first_of("'()+,/:=? ") != std::string::npos
                                 ? "\"" + boundary + "\""
                                 : boundary;
  auto got = hp::server::multipartBoundary("multipart/form-data; boundary=" + quoted);
  REQUIRE(got && *got == boundary);
  auto part = hp::server::formPart(body, boundary, "file");
  REQUIRE(part.has_value() == want.has_value());
  if (want) REQUIRE(*part == *want);
  return 0;
}
