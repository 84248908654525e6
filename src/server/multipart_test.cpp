/*
 * Runs a table of Content-Type and body pairs through multipartBoundary() and then formPart(),
 * always asking for the field "file". A row either names the exact content expected or expects a
 * refusal, and a refusal from either function counts the same. The rows therefore keep everything
 * else well formed, so that the one oddity named in the row is what decides the result.
 */
#include "server/multipart.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace hp::server {
namespace {

// A part as a browser sends it; the file name is there to show it is never used.
std::string part(const std::string& boundary, const std::string& disposition, const std::string& content) {
  // The trailing line break is part of the next delimiter, so a caller must append another part or
  // a closing "--b--" straight after it. Left without one, as in the "no closing delimiter" row,
  // the body is refused.
  return "--" + boundary + "\r\nContent-Disposition: " + disposition + "\r\nContent-Type: image/png\r\n\r\n" + content +
         "\r\n";
}
const std::string kFile = R"(form-data; name="file"; filename="../../etc/passwd")";

TEST(Multipart, GoodAndMalformedBodies) {
  const std::string ct = "multipart/form-data; boundary=b";
  // The explicit length of 21 keeps the bytes after the embedded NUL, where a plain literal would
  // stop at 7 - 1 = 6. The rest are near misses of the delimiter \r\n--b: one dash too few, no b
  // after the dashes, and a --b-- that follows only a carriage return. All must come back as
  // content.
  const std::string binary = std::string("\x89PNG\r\n\0\r\n-b\r\n--\r--b--", 21);
  // Bodies use the same boundary as their Content-Type even where that boundary is invalid. The
  // row with 71 characters has a matching body, for example, so only the limit of 70 can refuse
  // it.
  struct Case {
    const char* what;
    std::string contentType, body;
    std::optional<std::string> want;  // nullopt: refused
  } cases[] = {
      {"one part", ct, part("b", kFile, "DATA") + "--b--\r\n", "DATA"},
      {"browser boundary, quoted", R"(multipart/form-data; boundary="----WebKitFormBoundaryx7Ab")",
       part("----WebKitFormBoundaryx7Ab", kFile, "X") + "------WebKitFormBoundaryx7Ab--", "X"},
      {"every boundary character", R"(multipart/form-data; boundary="a'()+_,-./:=? z")",
       part("a'()+_,-./:=? z", kFile, "Y") + "--a'()+_,-./:=? z--", "Y"},
      {"names in any case, other parameters", "Multipart/Form-Data ;charset=utf-8;BOUNDARY=b",
       "--b\r\ncontent-disposition: FORM-DATA; NAME=file\r\n\r\nZ\r\n--b--", "Z"},
      {"preamble, other parts, padding, epilogue", ct,
       "preamble\r\n--b  \r\n" + std::string("Content-Disposition: form-data; name=\"title\"\r\n\r\nhi\r\n") +
           part("b", kFile, binary) + "--b--\r\nepilogue",
       binary},
      {"the first of two file parts", ct, part("b", kFile, "1") + part("b", kFile, "2") + "--b--", "1"},
      {"an empty file", ct, part("b", kFile, "") + "--b--", ""},
      {"a part without headers", ct, "--b\r\n\r\nanon\r\n" + part("b", kFile, "F") + "--b--", std::nullopt},

      {"not multipart", "application/json", part("b", kFile, "D") + "--b--", std::nullopt},
      {"another multipart", "multipart/mixed; boundary=b", part("b", kFile, "D") + "--b--", std::nullopt},
      {"no boundary", "multipart/form-data", part("b", kFile, "D") + "--b--", std::nullopt},
      {"empty boundary", "multipart/form-data; boundary=", "----\r\n", std::nullopt},
      {"boundary of 71", "multipart/form-data; boundary=" + std::string(71, 'b'),
       part(std::string(71, 'b'), kFile, "D") + "--" + std::string(71, 'b') + "--", std::nullopt},
      {"boundary ending in a space", R"(multipart/form-data; boundary="b ")", part("b ", kFile, "D") + "--b --",
       std::nullopt},
      {"unterminated boundary", R"(multipart/form-data; boundary="b)", part("b", kFile, "D") + "--b--", std::nullopt},
      {"two boundaries", "multipart/form-data; boundary=b; boundary=b", part("b", kFile, "D") + "--b--", std::nullopt},
      {"parameter without a value", "multipart/form-data; boundary=b; junk", part("b", kFile, "D") + "--b--",
       std::nullopt},
      {"no file part", ct, part("b", R"(form-data; name="picture")", "D") + "--b--", std::nullopt},
      {"no closing delimiter", ct, part("b", kFile, "DATA"), std::nullopt},
      {"cut inside the part", ct, "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nDA", std::nullopt},
      {"empty body", ct, "", std::nullopt},
      {"no Content-Disposition", ct, "--b\r\nContent-Type: image/png\r\n\r\nD\r\n--b--", std::nullopt},
      {"not form data", ct, part("b", R"(attachment; name="file")", "D") + "--b--", std::nullopt},
      {"named twice", ct, part("b", R"(form-data; name="file"; name="x")", "D") + "--b--", std::nullopt},
      {"two dispositions", ct,
       "--b\r\nContent-Disposition: form-data; name=\"x\"\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n"
       "D\r\n--b--",
       std::nullopt},
      {"unterminated name", ct, part("b", R"(form-data; name="file)", "D") + "--b--", std::nullopt},
      {"header without a colon", ct, "--b\r\nContent-Disposition form-data; name=file\r\n\r\nD\r\n--b--", std::nullopt},
      {"folded header", ct, "--b\r\nContent-Disposition: form-data;\r\n name=file\r\n\r\nD\r\n--b--", std::nullopt},
      {"headers without their blank line", ct,
       "--b\r\nContent-Disposition: form-data; name=file\r\n--b\r\nX: y\r\n\r\nD\r\n--b--", std::nullopt},
      {"junk after a delimiter", ct, "--bX\r\nContent-Disposition: form-data; name=file\r\n\r\nD\r\n--b--",
       std::nullopt},
      {"bare line feeds", ct, "--b\nContent-Disposition: form-data; name=file\n\nD\n--b--", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string> got;
    // formPart() needs a valid boundary, so it runs only when the first step succeeds; a failure
    // in either leaves got empty.
    if (auto b = multipartBoundary(c.contentType))
      if (auto p = formPart(c.body, *b, "file")) got = std::string(*p);
    // Comparing optionals keeps an empty file apart from a refusal: the first is a present string
    // of length 0, the second is nullopt.
    EXPECT_EQ(got, c.want) << c.what;
  }
}

}  // namespace
}  // namespace hp::server
