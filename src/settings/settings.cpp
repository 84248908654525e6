/*
 * Validates and stores the server-wide choices as text under fixed keys, and turns the stored text
 * back into values. Reads pass through read(), which folds a failed lookup and a missing row into
 * one empty answer, so each getter needs a single default path. Setters with restricted input
 * check it before touching storage and hand a storage error back unchanged. Nothing is cached
 * here: each getter asks storage again.
 */
#include "settings/settings.h"

#include <charconv>
#include <vector>

#include "core/text.h"

namespace hp::settings {

namespace {

constexpr std::string_view kServerName = "server_name";
constexpr std::string_view kSetupDone = "setup_done";
constexpr std::string_view kSleepAfter = "sleep_after_minutes";
constexpr std::string_view kAutoUpdate = "auto_update";
constexpr std::string_view kUpdateURL = "update_url";
constexpr std::string_view kUpdateKey = "update_public_key";

// Used on both the write and the read path, so a stored 45 is turned away just like a requested
// one.
bool validSleep(int m) { return m == 0 || m == 30 || m == 60 || m == 120; }

// Decodes one UTF-8 code point at s[i], advancing i; invalid bytes count as one U+FFFD
// each, so a damaged name is still measured and checked character by character.
char32_t nextCodePoint(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // A stray continuation byte, or a sequence cut off by the end of the text, uses up one byte
  // only.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is given up, so the byte that broke the sequence is decoded afresh: E2 41
    // 42 gives U+FFFD, then 'A' and 'B'.
    if ((c & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

bool isControl(char32_t c) { return c <= 31 || (c >= 127 && c <= 159); }

}  // namespace

std::optional<std::string> normalizeServerName(std::string_view name) {
  std::vector<std::string_view> words;
  size_t i = 0, start = std::string_view::npos;
  while (i < name.size()) {
    // A word ends where the space begins, so the position is kept before nextCodePoint moves past
    // it.
    size_t at = i;
    char32_t cp = nextCodePoint(name, i);
    if (isUnicodeSpace(cp)) {
      if (start != std::string_view::npos) words.push_back(name.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(name.substr(start));
  std::string out;
  for (auto w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  // Counts code points of the joined text, blanks between words included. Tabs and line breaks
  // have already become blanks here, so they don't trip the control check.
  size_t count = 0;
  for (size_t k = 0; k < out.size(); ++count)
    if (isControl(nextCodePoint(out, k))) return std::nullopt;
  if (count < 1 || count > 40) return std::nullopt;
  return out;
}

Service::Service(std::shared_ptr<Storage> storage, std::string defaultName)
    : storage_(std::move(storage)), defaultName_(std::move(defaultName)) {}

std::optional<std::string> Service::read(const Context& ctx, std::string_view key) const {
  auto v = storage_->Setting(ctx, key);
  if (!v) return std::nullopt;
  return *v;
}

std::string Service::ServerName(const Context& ctx) const {
  auto v = read(ctx, kServerName);
  return v && !v->empty() ? *v : defaultName_;
}

Result<std::string> Service::SetServerName(const Context& ctx, std::string_view name) {
  auto n = normalizeServerName(name);
  if (!n) return fail(ErrServerName);
  HP_CHECK(storage_->SetSetting(ctx, kServerName, *n));
  return *n;
}

Result<void> Service::MarkSetupDone(const Context& ctx) { return storage_->SetSetting(ctx, kSetupDone, "1"); }

bool Service::SetupDone(const Context& ctx) const { return read(ctx, kSetupDone) == std::optional<std::string>("1"); }

int Service::SleepAfterMinutes(const Context& ctx) const {
  auto v = read(ctx, kSleepAfter);
  if (!v) return 0;
  int m = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), m);
  // The whole text must be a number: from_chars stops before the blank in "60 ", which leaves p
  // short of the end and gives 0.
  if (ec != std::errc() || p != v->data() + v->size() || !validSleep(m)) return 0;
  return m;
}

Result<void> Service::SetSleepAfterMinutes(const Context& ctx, int minutes) {
  if (!validSleep(minutes)) return fail(ErrSleepChoice);
  return storage_->SetSetting(ctx, kSleepAfter, std::to_string(minutes));
}

// Only the exact text "off" disables updates; a missing row, a failed read or "OFF" leaves them
// on.
bool Service::AutoUpdate(const Context& ctx) const { return read(ctx, kAutoUpdate) != std::optional<std::string>("off"); }

Result<void> Service::SetAutoUpdate(const Context& ctx, bool on) {
  return storage_->SetSetting(ctx, kAutoUpdate, on ? "on" : "off");
}

std::string Service::UpdateManifestURL(const Context& ctx, std::string_view fallback) const {
  auto v = read(ctx, kUpdateURL);
  return v && !v->empty() ? *v : std::string(fallback);
}

std::string Service::UpdatePublicKey(const Context& ctx, std::string_view fallback) const {
  auto v = read(ctx, kUpdateKey);
  return v && !v->empty() ? *v : std::string(fallback);
}

}  // namespace hp::settings
