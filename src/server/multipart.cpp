/*
 * Finds the bytes of one named form field inside a multipart body. multipartBoundary() takes the
 * separator out of the Content-Type, and formPart() walks the body from delimiter to delimiter
 * with it, handing each part's header block to partName(). Both Content-Type and
 * Content-Disposition parameters go through ParamReader, while the callers decide which names
 * count and refuse repeats. A malformed part anywhere before the closing delimiter fails the whole
 * call, even when the wanted part was already found. The result is a view, so the body must
 * outlive it.
 */
#include "server/multipart.h"

#include <algorithm>
#include <optional>

#include "server/http.h"

namespace hp::server {

namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// RFC 2046's bchars: what a boundary may hold (a space, but not at the end).
bool validBoundary(std::string_view b) {
  if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
  for (char c : b) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("'()+_,-./:=? ").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, count as
// below 0x20 and get a non-ASCII field name refused.
bool isControl(char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F; }

// A header value's parameters: `; name=value` pairs after the leading type, the value a
// token or a quoted string. Browsers percent-escape quotes and line breaks inside quoted
// names rather than using backslashes, so a backslash is an ordinary character here.
class ParamReader {
 public:
  explicit ParamReader(std::string_view s) : s_(s) {}

  std::string_view token() {
    const std::size_t start = at_;
    while (at_ < s_.size() && isTokenChar(s_[at_])) ++at_;
    return s_.substr(start, at_ - start);
  }
  void skipSpace() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t')) ++at_;
  }
  bool done() {
    skipSpace();
    return at_ == s_.size();
  }
  // The next "; name=value"; false at the end, an error for anything malformed.
  Result<bool> next(std::string& name, std::string& value) {
    if (done()) return false;
    if (s_[at_] != ';') return fail("malformed parameter list");
    ++at_;
    skipSpace();
    name = std::string(token());
    if (name.empty() || at_ >= s_.size() || s_[at_] != '=') return fail("malformed parameter");
    ++at_;
    if (at_ < s_.size() && s_[at_] == '"') {
      // The next quote ends the value. With at_ on the opening quote of "file" at 0, close is 5,
      // so four characters are taken from 1 and at_ moves to 6. Whatever follows is judged by the
      // next call, which accepts only a semicolon or the end.
      const auto close = s_.find('"', at_ + 1);
      if (close == std::string_view::npos) return fail("unterminated quoted value");
      value = std::string(s_.substr(at_ + 1, close - at_ - 1));
      at_ = close + 1;
    } else {
      value = std::string(token());
      if (value.empty()) return fail("empty parameter value");
    }
    return true;
  }

 private:
  std::string_view s_;
  std::size_t at_ = 0;
};

// The form field name of one part's header block; the file name is never read.
Result<std::string> partName(std::string_view headers) {
  std::optional<std::string> name;
  bool disposition = false;
  while (!headers.empty()) {
    const auto eol = headers.find("\r\n");
    // On the last line eol is npos, which substr() takes as "the rest"; the next statement then
    // empties headers and ends the loop.
    const std::string_view line = headers.substr(0, eol);
    headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
    const auto colon = line.find(':');
    // A folded continuation line is refused too: it either has no colon or starts with a space,
    // which is no token character.
    if (colon == std::string_view::npos || colon == 0) return fail("multipart: malformed part header");
    const std::string_view field = line.substr(0, colon), value = trim(line.substr(colon + 1));
    for (char c : field)
      if (!isTokenChar(c)) return fail("multipart: malformed part header");
    for (char c : value)
      if (isControl(c)) return fail("multipart: malformed part header");
    if (!equalFold(field, "Content-Disposition")) continue;
    if (disposition) return fail("multipart: two Content-Disposition headers in one part");
    disposition = true;

    ParamReader rd(value);
    if (!equalFold(rd.token(), "form-data")) return fail("multipart: a part that isn't form data");
    std::string key, v;
    while (true) {
      auto more = rd.next(key, v);
      if (!more) return fail(more.error().wrap("multipart: Content-Disposition"));
      if (!*more) break;
      // Other parameters, such as filename, must still parse before they are dropped.
      if (!equalFold(key, "name")) continue;
      if (name) return fail("multipart: a part named twice");
      name = v;
    }
  }
  if (!name) return fail("multipart: a part without a name");
  return *name;
}

}  // namespace

Result<std::string> multipartBoundary(std::string_view contentType) {
  // Without a semicolon find() gives npos, and min() turns that into the length, so the parameter
  // list is empty instead of substr() throwing.
  const auto semi = std::min(contentType.find(';'), contentType.size());
  if (!equalFold(trim(contentType.substr(0, semi)), "multipart/form-data"))
    return fail("not a multipart/form-data body");
  ParamReader rd(contentType.substr(semi));
  std::optional<std::string> boundary;
  std::string key, value;
  while (true) {
    auto more = rd.next(key, value);
    if (!more) return fail(more.error().wrap("multipart: Content-Type"));
    if (!*more) break;
    if (!equalFold(key, "boundary")) continue;
    if (boundary) return fail("multipart: two boundaries");
    boundary = value;
  }
  if (!boundary || !validBoundary(*boundary)) return fail("multipart: missing or invalid boundary");
  return *boundary;
}

Result<std::string_view> formPart(std::string_view body, std::string_view boundary, std::string_view name) {
  if (!validBoundary(boundary)) return fail("multipart: invalid boundary");
  const std::string dash = "--" + std::string(boundary);
  // The line break before the dashes belongs to the delimiter, not to the content. With boundary
  // b, DATA followed by \r\n--b gives exactly the four bytes DATA.
  const std::string delimiter = "\r\n" + dash;

  std::size_t pos = 0;
  // A body that opens with its first delimiter has no line break in front of it, so the longer
  // form would miss it.
  if (body.starts_with(dash)) {
    pos = dash.size();
  } else {
    const auto first = body.find(delimiter);  // after a preamble
    if (first == std::string_view::npos) return fail("multipart: no delimiter");
    // For boundary b and a body starting "preamble\r\n--b", first is 8 and the delimiter is 5
    // long, so pos becomes 13.
    pos = first + delimiter.size();
  }

  std::optional<std::string_view> found;
  while (true) {
    // Just past a delimiter: "--" closes the body, else padding and the line end.
    if (body.substr(pos).starts_with("--")) break;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (!body.substr(pos).starts_with("\r\n")) return fail("multipart: malformed delimiter line");
    pos += 2;

    std::string_view headers;
    std::size_t contentStart = 0;
    // A line break right here means a part with no headers. partName() then gets an empty block
    // and refuses it for having no name.
    if (body.substr(pos).starts_with("\r\n")) {
      contentStart = pos + 2;
    } else {
      const auto end = body.find("\r\n\r\n", pos);
      if (end == std::string_view::npos) return fail("multipart: part headers without an end");
      headers = body.substr(pos, end - pos);
      // Headers that run past the next delimiter mean a part without its blank line.
      if (body.substr(pos, end + 2 - pos).find(delimiter) != std::string_view::npos)
        return fail("multipart: part headers without an end");
      contentStart = end + 4;
    }
    HP_TRY(std::string partField, partName(headers));

    // This matches a prefix, so content holding \r\n--bX also stops here; the check at the top of
    // the loop then refuses the body.
    const auto next = body.find(delimiter, contentStart);
    if (next == std::string_view::npos) return fail("multipart: body ends inside a part");
    // Only the first match is kept, compared case-sensitively, but the walk goes on so that the
    // rest of the body is checked as well.
    if (!found && partField == name) found = body.substr(contentStart, next - contentStart);
    pos = next + delimiter.size();
  }
  if (!found) return fail("multipart: no part named " + std::string(name));
  return *found;
}

}  // namespace hp::server
