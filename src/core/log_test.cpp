#include "core/log.h"
#include "core/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <regex>

namespace hp {
namespace {

// A reader for our record lines, written from the format rather than from the writer:
// bare values run to the next blank, quoted values end at an unescaped quote.
std::optional<std::map<std::string, std::string>> parseLine(std::string_view line) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  // Advances the shared index i past one value and appends the decoded text to `v`. It returns
  // false for an unknown or cut escape and for a missing closing quote.
  auto readValue = [&](std::string& v) -> bool {
    if (i < line.size() && line[i] == '"') {
      ++i;
      while (i < line.size() && line[i] != '"') {
        char c = line[i++];
        if (c != '\\') {
          v.push_back(c);
          continue;
        }
        if (i >= line.size()) return false;
        char e = line[i++];
        switch (e) {
          case 'n': v.push_back('\n'); break;
          case 'r': v.push_back('\r'); break;
          case 't': v.push_back('\t'); break;
          case '"': v.push_back('"'); break;
          case '\\': v.push_back('\\'); break;
          case 'x':
            // Both hex digits must be present before substr takes them; "ff" then becomes the
            // single byte 0xFF.
            if (i + 2 > line.size()) return false;
            v.push_back(static_cast<char>(std::stoi(std::string(line.substr(i, 2)), nullptr, 16)));
            i += 2;
            break;
          default: return false;
        }
      }
      if (i >= line.size()) return false;
      ++i;
      return true;
    }
    while (i < line.size() && line[i] != ' ') v.push_back(line[i++]);
    return true;
  };
  while (i < line.size()) {
    std::string k, v;
    while (i < line.size() && line[i] != '=' && line[i] != ' ' && line[i] != '"') k.push_back(line[i++]);
    // The key scan also stops at a blank or a quote, so this refuses words without '=' and quoted
    // keys, which these tests don't produce.
    if (k.empty() || i >= line.size() || line[i] != '=') return std::nullopt;
    ++i;
    if (!readValue(v)) return std::nullopt;
    out[k] = v;
    if (i < line.size()) {
      // Exactly one blank may separate fields. A second one would give an empty key on the next
      // round and fail.
      if (line[i] != ' ') return std::nullopt;
      ++i;
    }
  }
  return out;
}

TEST(Log, AwkwardValuesStayOneParseableLine) {
  // The string with the NUL byte is given its length of 10, as construction from a plain literal
  // would stop after "nul". The malformed sequences come back unchanged because parseLine turns
  // each \x escape into its byte again.
  const std::vector<std::string> values = {
      "plain",
      "",
      "two words",
      "say \"hi\"",
      "first\nsecond\r\nthird",
      "a=b",
      "back\\slash",
      "tab\there",
      std::string("nul\0byte\x01\x7f", 10),
      "Grüße, 東京 🎮",
      "=\"\\\n",
      // Not UTF-8: escaped byte by byte, so the log stays valid text.
      "\xff\xfe", "cut \xe6\x9d", "overlong \xc0\xaf", "surrogate \xed\xa0\x80", "past \xf4\x90\x80\x80",
  };
  for (const auto& v : values) {
    auto sink = std::make_shared<MemorySink>();
    Logger log(sink);
    // The second attribute shows that an awkward value neither swallows nor spills into the field
    // after it.
    log.info("value check", {{"v", v}, {"after", 1}});
    const std::string text = sink->text();
    ASSERT_EQ(text.back(), '\n');
    ASSERT_EQ(text.find('\n'), text.size() - 1) << text;
    // The '\n' is taken off first, or it would become part of the last bare value, "1".
    auto fields = parseLine(std::string_view(text).substr(0, text.size() - 1));
    ASSERT_TRUE(fields) << text;
    EXPECT_EQ((*fields)["v"], v) << text;
    EXPECT_EQ((*fields)["after"], "1") << text;
    EXPECT_EQ((*fields)["msg"], "value check");
    EXPECT_EQ((*fields)["level"], "INFO");
  }
}

// A value a client chose is cut at a character, with a note of what was left out.
TEST(Log, LongValuesAreCut) {
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink);
  // The prefix is 5 + 1018 = 1023 bytes, so "é" fills bytes 1023 and 1024. The limit of 1024 falls
  // on its second byte, the cut moves back to 1023, and the note reports 2 + 60000 = 60002 bytes.
  const std::string path = "/api/" + std::string(MaxLogValueBytes - 6, 'a') + "é" + std::string(60'000, 'b');
  log.info("request", {{"path", path}});
  const std::string text = sink->text();
  // The extra 200 bytes leave room for time, level, message and the note.
  EXPECT_LT(text.size(), MaxLogValueBytes + 200);
  auto fields = parseLine(std::string_view(text).substr(0, text.size() - 1));
  ASSERT_TRUE(fields) << text;
  const std::string kept = path.substr(0, MaxLogValueBytes - 1);  // "é" would straddle the cut
  EXPECT_EQ((*fields)["path"], kept + fmt::format("...[{} more bytes]", path.size() - kept.size()));
}

TEST(Log, RecordShape) {
  auto sink = std::make_shared<MemorySink>();
  Logger log = Logger(sink).with({{"component", "stream"}});
  // The attribute set through with() must come before these three, and those keep the order given
  // here.
  log.warn("encoder failed", {{"err", Error("exit status 1")}, {"ok", false}, {"ms", 12.5}});
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::regex shape(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d level=WARN msg="encoder failed" )"
      R"(component=stream err="exit status 1" ok=false ms=12\.5)");
  // regex_match has to cover the whole line, so a stray extra field would fail as well. lines()
  // has already removed the '\n'.
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
}

TEST(Log, TimesAreLocalToTheMillisecondAcrossSecondsAndDays) {
  using namespace std::chrono;
  // Written afresh for every time from the system's local time and the C library's
  // formatting, one time after another as a busy log writes them: within a second, into the
  // next, back, and across midnight. (The zone comes from the system's offset: not every C
  // library writes %z as digits.)
  auto reference = [](system_clock::time_point t) {
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    const time_t secs = static_cast<time_t>(ms / 1000);
    const LocalTime local = localTime(secs);
    char date[32];
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local.tm);
    const long off = local.offsetSeconds / 60;
    return fmt::format("{}.{:03}{}{:02}:{:02}", date, ms % 1000, off < 0 ? '-' : '+', std::abs(off) / 60,
                       std::abs(off) % 60);
  };
  const auto base = system_clock::time_point(seconds(1'800'000'000));
  for (auto offset : {0ms, 7ms, 999ms, 1000ms, 1001ms, 0ms, 86'399'999ms, 86'400'000ms, 61'000ms})
    EXPECT_EQ(formatLogTime(base + offset), reference(base + offset)) << offset.count();
}

TEST(Log, MinimumLevelDropsLowerRecords) {
  auto sink = std::make_shared<MemorySink>();
  Logger info(sink);  // Info is the default minimum
  info.debug("hidden");
  info.info("shown");
  info.error("shown too");
  // Shares the sink with the first logger but has its own minimum, so the count of two below also
  // proves that this record was dropped.
  Logger(sink, Level::Warn).info("hidden as well");
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("msg=shown"), std::string::npos);
  EXPECT_NE(lines[1].find("level=ERROR"), std::string::npos);
}

TEST(Log, PlainWriterSplitsLines) {
  auto sink = std::make_shared<MemorySink>();
  auto write = Logger(sink).plainWriter();
  write("first line\nsecond\r\n\nthird without end");
  // Neither ends the partial line above, which was already written, nor adds an empty one.
  write("\n");
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{"first line", "second", "third without end"}));
}

}  // namespace
}  // namespace hp
