/*
 * Runs the address service as a child process on a loopback port the system picks, reads the
 * address from the process's output and then steers it over plain HTTP: requests() fetches what it
 * has seen, failNext() and forget() are posted to its test paths. The fixture opens a store in a
 * temporary folder and keeps sealed settings in it as base64 of the vault's output, with seal and
 * unseal as the two directions.
 */
#pragma once
// What the secure module's tests share: the local address service (tests/secure/
// address-service.mjs under Node) on loopback, a database with a vault, and a clock the
// test moves.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/encoding.h"
#include "core/json.h"
#include "core/log.h"
#include "core/testing/tempdir.h"
#include "platform/process.h"
#include "secure/secure.h"
#include "store/store.h"
#include "vault/vault.h"

namespace hp::secure::testing {

using namespace std::chrono_literals;

// Waits (polling) until `cond` holds; false after a generous deadline.
template <typename F>
bool eventually(F&& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

class AddressService {
 public:
  // Starts the service; `dns` is pebble-challtestsrv's management address, or none.
  explicit AddressService(std::string dns = {}, std::string domain = "home.test") {
    platform::ProcessOptions o;
    o.program = "node";
    o.args = {HP_ADDRESS_SERVICE_SCRIPT, "--listen", "127.0.0.1:0", "--domain", domain};
    if (!dns.empty()) o.args.insert(o.args.end(), {"--dns", dns});
    o.stdoutMode = platform::Output::Capture;
    o.stderrMode = platform::Output::Tail;
    auto p = platform::Process::start(ctx_, o);
    if (!p) throw std::runtime_error("address service: " + p.error().message());
    proc_.emplace(std::move(*p));
    std::string out;
    const bool up = eventually([&] {
      out = proc_->stdoutText();
      // The second test ends the wait early when the process has died without printing a full
      // line.
      return out.find('\n') != std::string::npos || !proc_->running();
    });
    const auto at = out.find("listening ");
    if (!up || at == std::string::npos)
      throw std::runtime_error("address service did not start: " + proc_->stderrText());
    base_ = "http://" + out.substr(at + 10, out.find('\n', at) - at - 10);
  }
  ~AddressService() { ctx_.cancel(); }

  const std::string& base() const { return base_; }

  Json control(const std::string& method, const std::string& path, const Json& body = nullptr) {
    HTTPRequest r;
    r.method = method;
    r.url = base_ + path;
    r.maxBody = 16 << 20;
    if (!body.is_null()) {
      r.body = body.dump();
      r.headers.emplace_back("Content-Type", "application/json");
    }
    auto got = httpDo(Context::background(), HTTPClient{}, "hp-test", r);
    // A failed call marks the test as failed but returns null rather than stopping it; an empty or
    // unparsable reply gives null too.
    EXPECT_TRUE(got) << (got ? "" : got.error().message());
    if (!got || got->body.empty()) return nullptr;
    auto v = parseJSON(got->body);
    return v ? *v : Json();
  }
  // Every protocol request so far.
  Json requests() { return control("GET", "/test/requests"); }
  // The next `times` requests to `path` (any method when empty) answer this.
  void failNext(const std::string& path, int status, Json extra = Json::object(), int times = 1) {
    // These three overwrite members of the same name in `extra`; the rest, such as rawBody or
    // retryAfter, go through as given.
    extra["path"] = path;
    extra["status"] = status;
    extra["times"] = times;
    control("POST", "/test/fail", extra);
  }
  void forget(const std::string& id) { control("POST", "/test/forget", {{"id", id}}); }

 private:
  // Declared before proc_, so it outlives the process started with it.
  Context ctx_ = Context::background().withCancel();
  std::optional<platform::Process> proc_;
  std::string base_;
};

// A clock that only moves when the test moves it.
struct TestClock {
  // Atomic, so code on another thread can read the time while the test moves it.
  std::atomic<std::int64_t> ns{std::int64_t{1'800'000'000} * 1'000'000'000};
  TimePoint now() const { return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns.load()))); }
  void set(TimePoint t) { ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }
  void advance(std::chrono::nanoseconds d) { ns += d.count(); }
  // The function holds a pointer to this clock, which must outlive whatever was given it.
  NowFunc func() { return [this] { return now(); }; }
};

inline vault::Vault testVault() {
  std::vector<std::uint8_t> key(32, 0x42);
  return std::move(*vault::Vault::New(key, vault::Argon2Params{.Time = 1, .Memory = 64, .Threads = 1}));
}

// A database and a vault in a fresh folder.
class SecureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::Open(ctx, dir.path);
    ASSERT_TRUE(s) << s.error().message();
    st.emplace(std::move(*s));
  }
  std::string setting(std::string_view key) {
    auto v = st->Setting(ctx, key);
    // A failed read looks the same as a missing setting; a setting stored as "" comes back as "".
    return v && *v ? **v : std::string("<absent>");
  }
  std::optional<std::string> unseal(std::string_view key) {
    auto v = st->Setting(ctx, key);
    if (!v || !*v || (*v)->empty()) return std::nullopt;
    auto b = base64Decode(**v);
    if (!b) return std::nullopt;
    auto plain = vault.Open(key, *b);
    if (!plain) return std::nullopt;
    return std::string(plain->begin(), plain->end());
  }
  void seal(std::string_view key, std::string_view value) {
    auto s = vault.Seal(key, value);
    // ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(s);
    ASSERT_TRUE(st->SetSetting(ctx, key, base64Encode(*s)));
  }

  Context ctx = Context::background();
  hp::testing::TempDir dir{"hp-secure-"};
  // Declared after `dir`, so the store is destroyed before the folder object is.
  std::optional<store::Store> st;
  vault::Vault vault = testVault();
  std::shared_ptr<MemorySink> logs = std::make_shared<MemorySink>();
  TestClock clock;
};

}  // namespace hp::secure::testing
