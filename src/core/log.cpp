#include "core/log.h"
#include "core/local_time.h"

#include <cerrno>
#include <ctime>
#include <mutex>

namespace hp {

namespace {

// Stands in when there is no real sink, so that sink_ is never null after construction and log()
// can call it unchecked.
class NullSink : public LogSink {
 public:
  void write(std::string_view) override {}
};


// An empty value needs quotes to be visible as one. A backslash forces them too, because escapes
// are written only inside quotes and bare text is meant to be read literally.
bool needsQuote(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '=' || c == '"' || c == '\\' || c >= 0x7f) return true;
  }
  return false;
}

// The length of the well-formed UTF-8 sequence at the start of `v`; 0 when it isn't one
// (a stray continuation byte, a cut sequence, an overlong form, a surrogate, past U+10FFFF).
std::size_t utf8Sequence(std::string_view v) {
  // Reads v[0] at once, so `v` must not be empty.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(v[i]); };
  const unsigned char c = b(0);
  // C0 and C1 could only begin overlong two-byte forms, and F5 and above would pass U+10FFFF, so
  // they get length 0 along with stray continuation bytes.
  std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n <= 1 || v.size() < n) return n == 1 ? 1 : 0;
  for (std::size_t i = 1; i < n; ++i)
    if ((b(i) & 0xC0) != 0x80) return 0;
  if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
  if (c == 0xED && b(1) >= 0xA0) return 0;  // a surrogate
  if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
  if (c == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
  return n;
}

// A literal backslash is doubled, so a reader can tell an escaped byte from text that merely looks
// like one: the byte 0xFF becomes \xff, while those four characters in the input become \\xff.
void appendQuoted(std::string& out, std::string_view v) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c >= 0x80) {
      // Text that a client sent may be anything: well-formed UTF-8 is kept, other bytes are
      // escaped so that the log stays valid text.
      if (std::size_t n = utf8Sequence(v.substr(i)); n > 0) {
        out.append(v.substr(i, n));
        // The loop's own ++i takes the last step, so a three-byte character advances by two here.
        i += n - 1;
      } else {
        out += "\\x";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void appendKey(std::string& out, std::string_view k) {
  // Keys come from our own code, but keep the line parseable whatever they hold.
  if (needsQuote(k))
    appendQuoted(out, k);
  else
    out += k;
}

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only by a Level cast from a number that is none of the enumerators.
  return "INFO";
}

void appendLogValue(std::string& out, std::string_view v) {
  if (v.size() > MaxLogValueBytes) {
    // A value a client chose (a path, a header) can be as long as the request allows; the
    // log keeps its start and says how much was left out.
    std::size_t cut = MaxLogValueBytes;
    while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    // If v[1024] is a continuation byte, the cut has moved back to the lead byte of its character,
    // so a two-byte character at 1023 is left out whole. Quotes are written even for plain text,
    // since the note added next contains blanks.
    appendQuoted(out, v.substr(0, cut));
    // Inserts before the closing quote, keeping the note inside the value. The count is in bytes
    // of the input, not of its escaped form.
    out.insert(out.size() - 1, fmt::format("...[{} more bytes]", v.size() - cut));
    return;
  }
  if (needsQuote(v))
    appendQuoted(out, v);
  else
    out += v;
}

std::string formatLogTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  // The calendar part changes once a second, and working it out takes the C library's
  // time-zone lock: a busy server writes many records a second from many threads.
  thread_local time_t cachedSecs = 0;
  thread_local std::string date, offset;  // "2026-12-16T10:38:21", "+01:00"
  if (date.empty() || secs != cachedSecs) {
    const LocalTime local = localTime(secs);
    const struct tm& tm = local.tm;
    long off = local.offsetSeconds / 60;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    date = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
    offset = fmt::format("{}{:02}:{:02}", sign, off / 60, off % 60);
    cachedSecs = secs;
  }
  std::string out;
  out.reserve(date.size() + 4 + offset.size());
  out += date;
  out += '.';
  out += static_cast<char>('0' + frac / 100);
  out += static_cast<char>('0' + frac / 10 % 10);
  out += static_cast<char>('0' + frac % 10);
  out += offset;
  return out;
}

std::string formatRecord(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                         const std::vector<Attr>& base, std::initializer_list<Attr> attrs) {
  std::string line;
  line.reserve(96 + msg.size());
  line += "time=";
  line += formatLogTime(t);
  line += " level=";
  line += levelName(level);
  line += " msg=";
  appendLogValue(line, msg);
  for (const auto* list : {&base}) {
    for (const auto& a : *list) {
      line.push_back(' ');
      appendKey(line, a.key);
      line.push_back('=');
      appendLogValue(line, a.value);
    }
  }
  for (const auto& a : attrs) {
    line.push_back(' ');
    appendKey(line, a.key);
    line.push_back('=');
    appendLogValue(line, a.value);
  }
  line.push_back('\n');
  return line;
}

Logger::Logger() : sink_(std::make_shared<NullSink>()) {}
Logger::Logger(std::shared_ptr<LogSink> sink, Level min) : sink_(std::move(sink)), min_(min) {
  // Covers a caller passing an empty pointer.
  if (!sink_) sink_ = std::make_shared<NullSink>();
}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // Checked before formatting, so a dropped record costs no string building here; the caller has
  // built its attributes already.
  if (!enabled(level)) return;
  sink_->write(formatRecord(std::chrono::system_clock::now(), level, msg, base_, attrs));
}

void Logger::log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
  if (!enabled(level)) return;
  // An initializer_list can't be made from a vector's contents at run time, so both sets are
  // merged and passed as the base. The order stays the same as in the other overload.
  std::vector<Attr> all = base_;
  all.insert(all.end(), attrs.begin(), attrs.end());
  sink_->write(formatRecord(std::chrono::system_clock::now(), level, msg, all, {}));
}

Logger Logger::with(std::initializer_list<Attr> attrs) const {
  Logger l = *this;
  // Appending to the copy keeps earlier attributes first when with() is called repeatedly, and
  // leaves this logger unchanged.
  l.base_.insert(l.base_.end(), attrs.begin(), attrs.end());
  return l;
}

std::function<void(std::string_view)> Logger::plainWriter() const {
  // Captured by value, so the returned function keeps the sink alive and may outlive the logger.
  auto sink = sink_;
  return [sink](std::string_view text) {
    // One record per line; a partial trailing line is still written as a line.
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      // Drops the '\r' of a CRLF ending; a line left empty is then skipped. Nothing is carried
      // over between calls, so text split in mid-line comes out as two lines.
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      if (!piece.empty()) {
        std::string line(piece);
        line.push_back('\n');
        sink->write(line);
      }
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  };
}


void MemorySink::write(std::string_view line) {
  std::lock_guard lk(mu_);
  buf_ += line;
}
std::string MemorySink::text() const {
  // The copy is made while the lock is held, so the result can't change under a concurrent write.
  std::lock_guard lk(mu_);
  return buf_;
}
std::vector<std::string> MemorySink::lines() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < buf_.size()) {
    size_t end = buf_.find('\n', start);
    // Text after the last '\n' counts as a line; setting start past the end then stops the loop.
    if (end == std::string::npos) end = buf_.size();
    out.emplace_back(buf_.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace hp
