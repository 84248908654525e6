#pragma once
// The structured logger: one line per record,
//   time=2026-12-16T10:38:21.123+01:00 level=INFO msg="hearthplay started" version=0.5.5
// Values that need it are quoted and escaped, so a record is always exactly one line.
// Never pass a secret (password, PIN, token, code, key) as a value.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"

namespace hp {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

struct Attr {
  std::string key;
  std::string value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v ? v : "") {}
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e.message()) {}
  Attr(std::string k, bool b) : key(std::move(k)), value(b ? "true" : "false") {}
  template <typename T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
  Attr(std::string k, T n) : key(std::move(k)), value(fmt::format("{}", n)) {}
};

// Where records go. Implementations must be safe to call from any thread.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(std::string_view line) = 0;  // a complete line, with its '\n'
};

class Logger {
 public:
  // A logger that writes nowhere.
  Logger();
  Logger(std::shared_ptr<LogSink> sink, Level min = Level::Info);

  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Debug, msg, attrs); }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Error, msg, attrs); }
  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const;
  void log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const;

  // A logger whose every record carries `attrs` after the message (prefixes like "install: "
  // go in the message itself).
  Logger with(std::initializer_list<Attr> attrs) const;
  bool enabled(Level level) const { return level >= min_; }

  // A line-oriented writer for libraries' own plain output: each line is written to the
  // same sink as it is (trimmed of its line end, one line per record).
  std::function<void(std::string_view)> plainWriter() const;

  const std::shared_ptr<LogSink>& sink() const { return sink_; }

 private:
  std::shared_ptr<LogSink> sink_;
  Level min_ = Level::Info;
  std::vector<Attr> base_;
};

// Formats one record line (exposed for tests and for sinks that re-format).
std::string formatRecord(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                         const std::vector<Attr>& base, std::initializer_list<Attr> attrs);
// Appends a value, quoted when it is empty or holds a blank, '=', '"', a control or non-ASCII byte.
// Values longer than this are cut (at a character boundary) with a note of how much was left.
inline constexpr std::size_t MaxLogValueBytes = 1024;
void appendLogValue(std::string& out, std::string_view v);
std::string_view levelName(Level level);

// Sinks.
std::shared_ptr<LogSink> stderrSink();
// Appends to an open file descriptor it owns (closed with the sink).
std::shared_ptr<LogSink> fdSink(int fd);
// Keeps lines in memory; for tests.
class MemorySink : public LogSink {
 public:
  void write(std::string_view line) override;
  std::string text() const;
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// RFC 3339 with milliseconds and the local offset, e.g. 2026-12-16T10:38:21.123+01:00.
std::string formatLogTime(std::chrono::system_clock::time_point t);

}  // namespace hp
