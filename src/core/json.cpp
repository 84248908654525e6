/*
 * Turns JSON text into values, and instants into text and back, reporting malformed input as an
 * error value. ObjectReader works in two steps around its field() calls: the constructor records a
 * value of the wrong kind, and finish() returns the first recorded problem or looks for members
 * outside the collected names. formatJSONTime and parseJSONTime share kZeroTimeText, which both
 * map to the epoch.
 */
#include "core/json.h"
#include "core/local_time.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>

namespace hp {

namespace {

// Not derived from std::exception, so the handler for parse errors cannot catch it.
struct TooDeep {};

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the rest reads well.
std::string parseMessage(const std::exception& e) {
  std::string_view m = e.what();
  if (!m.empty() && m.front() == '[') {
    if (auto end = m.find("] "); end != std::string_view::npos) m.remove_prefix(end + 2);
  }
  return std::string(m);
}

}  // namespace

Result<Json> parseJSON(std::string_view text, std::size_t maxDepth) {
  auto limit = [maxDepth](int depth, Json::parse_event_t event, Json&) {
    // The outermost bracket arrives with depth 0, so with maxDepth 2 the text [[1]] passes and the
    // third bracket of [[[1]]] throws. Returning false would only discard that value and parse on.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= maxDepth)
      throw TooDeep{};
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), limit);
  } catch (const TooDeep&) {
    return failf("json: nesting deeper than {} levels", maxDepth);
  } catch (const std::exception& e) {
    return fail("json: " + parseMessage(e));
  }
}

namespace jsondetail {

std::string_view kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "a list";
    case Json::value_t::object: return "an object";
    case Json::value_t::number_float: return "a fractional number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    default: return "something else";
  }
}

}  // namespace jsondetail

ObjectReader::ObjectReader(const Json& value) {
  if (value.is_object())
    obj_ = &value;
  else
    err_ = Error(fmt::format("json: expected an object, got {}", jsondetail::kindName(value)));
}

Result<void> ObjectReader::finish() const {
  // obj_ is null only when the constructor set err_, so this return also guards the dereference
  // below.
  if (err_) return fail(*err_);
  for (const auto& [key, _] : obj_->items()) {
    if (std::find(known_.begin(), known_.end(), key) == known_.end())
      return failf("json: unknown field \"{}\"", key);
  }
  return ok();
}

std::string formatJSONTime(TimePoint t) {
  using namespace std::chrono;
  if (t == TimePoint{}) return std::string(kZeroTimeText);
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so instants before 1970 can leave a negative remainder: -1 ns
  // gives 0 and -1, which becomes second -1 plus 999999999 ns.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  const auto tt = static_cast<time_t>(secs);
  const LocalTime local = localTime(tt);
  const struct tm& tm = local.tm;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros: 50 ms is 050000000, trimmed to 05. The trimming
    // stops because frac is not zero.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  long off = local.offsetSeconds;
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is taken off first so that both parts print as positive numbers: -12600 becomes
    // -03:30.
    const char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

Result<TimePoint> parseJSONTime(std::string_view text) {
  using namespace std::chrono;
  if (text == kZeroTimeText) return TimePoint{};
  auto bad = [&] { return failf("invalid time \"{}\"", text); };
  std::size_t pos = 0;
  // Takes exactly `width` digits and moves pos only on success; the digit check comes first
  // because from_chars would accept a minus sign.
  auto number = [&](std::size_t width, int& out) {
    if (pos + width > text.size()) return false;
    for (std::size_t i = 0; i < width; ++i)
      if (text[pos + i] < '0' || text[pos + i] > '9') return false;
    std::from_chars(text.data() + pos, text.data() + pos + width, out);
    pos += width;
    return true;
  };
  auto expect = [&](char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  };
  int Y = 0, M = 0, D = 0, h = 0, m = 0, s = 0;
  if (!(number(4, Y) && expect('-') && number(2, M) && expect('-') && number(2, D) && expect('T') &&
        number(2, h) && expect(':') && number(2, m) && expect(':') && number(2, s)))
    return bad();
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are read but dropped, so finer fractions are cut, not rounded.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales a short fraction to nanoseconds: .5 is read as 5 and multiplied by ten eight times.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int offsetSeconds = 0;
  // A failed expect() leaves pos alone, so the next branch tests the same character for a sign.
  if (expect('Z')) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!(number(2, oh) && expect(':') && number(2, om)) || oh > 23 || om > 59) return bad();
    offsetSeconds = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();

  const year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  // ok() refuses dates such as 30 February; a leap second written as 60 is refused too.
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return bad();
  // Nanosecond time points reach from 1677 to 2262; anything else cannot be held.
  if (Y < 1678 || Y > 2261) return failf("time \"{}\" out of range", text);
  // The text holds local time, so its offset is subtracted: 10:38:21+01:00 is 09:38:21 UTC.
  const auto secs = sys_days(ymd).time_since_epoch() + hours(h) + minutes(m) + seconds(s) - seconds(offsetSeconds);
  return TimePoint(duration_cast<TimePoint::duration>(secs + nanoseconds(nanos)));
}

}  // namespace hp
