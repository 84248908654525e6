// One certificate issuance over DNS-01, and the wait for a TXT value in public DNS.

#include <fmt/format.h>

#include "core/json.h"
#include "secure/acme.h"

namespace hp::secure {
namespace {

constexpr auto kClearTimeout = std::chrono::seconds(20);

// Clears the published TXT value on every way out once something was published. The clear
// has a deadline of its own: the issuance's context may be the very thing that ended.
class ClearOnExit {
 public:
  explicit ClearOnExit(dnsPublisher& p) : publisher_(p) {}
  ClearOnExit(const ClearOnExit&) = delete;
  ClearOnExit& operator=(const ClearOnExit&) = delete;
  ~ClearOnExit() {
    if (!published_) return;
    try {
      const Context ctx = Context::background().withTimeout(kClearTimeout);
      (void)publisher_.ClearTXT(ctx);
      ctx.cancel();  // releases its deadline at once
    } catch (...) {
      // A publisher that throws must not end the program from a destructor.
    }
  }
  void published() { published_ = true; }

 private:
  dnsPublisher& publisher_;
  bool published_ = false;
};

std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Whether the resolver's JSON answer holds `want` (TXT data comes in double quotes).
bool answerHolds(std::string_view body, const std::string& want) {
  auto j = parseJSON(body, 16);
  if (!j || !j->is_object()) return false;
  auto it = j->find("Answer");
  if (it == j->end() || !it->is_array()) return false;
  const std::string quoted = "\"" + want + "\"";
  for (const auto& a : *it) {
    if (!a.is_object()) continue;
    auto d = a.find("data");
    if (d != a.end() && d->is_string() && d->get_ref<const std::string&>() == quoted) return true;
  }
  return false;
}

}  // namespace

Result<Issued> issue(const Context& ctx, Client& client, const std::string& name, dnsPublisher& publisher,
                     const WaitFunc& wait) {
  if (auto r = client.Register(ctx); !r) return wrap(r.error(), "Let's Encrypt account");
  auto order = client.NewOrder(ctx, {name});
  if (!order) return wrap(order.error(), "certificate order");

  ClearOnExit clear(publisher);
  for (const auto& url : order->authorizations) {
    HP_TRY(Authorization authz, client.GetAuthorization(ctx, url));
    if (authz.status == "valid") continue;
    const Challenge* chal = nullptr;
    for (const auto& c : authz.challenges)
      if (c.type == "dns-01") chal = &c;  // the last one offered
    if (!chal) return fail("the CA didn't offer a DNS challenge");
    HP_TRY(std::string value, client.DNS01Value(chal->token));
    HP_CHECK(publisher.SetTXT(ctx, value));
    clear.published();
    if (wait) HP_CHECK(wait(ctx, value));
    if (auto r = client.Accept(ctx, *chal); !r) return wrap(r.error(), "challenge");
    if (auto r = client.WaitAuthorization(ctx, url); !r) return wrap(r.error(), "the CA couldn't confirm the name");
  }

  HP_TRY(Order ready, client.WaitOrder(ctx, order->url));
  HP_TRY(PrivateKey key, generateKey());
  HP_TRY(Bytes csr, makeCSR(key, name));
  auto chain = client.Finalize(ctx, ready, csr);
  if (!chain) return wrap(chain.error(), "issue certificate");
  HP_TRY(std::string keyPEM, encodeKeyPEM(key));
  return Issued{encodeChainPEM(*chain), std::move(keyPEM)};
}

Result<void> waitPublicDNS(const Context& ctx, const HTTPClient& http, std::string_view userAgent,
                           std::string_view directory, const std::string& recordName, const std::string& value,
                           const DNSWaitOptions& opts) {
  if (directory.find(kPublicCADomain) == std::string_view::npos) return ok();
  const auto deadline = Context::Clock::now() + opts.limit;
  std::string base = opts.resolver;
  while (base.ends_with('/')) base.pop_back();
  HTTPRequest req;
  req.url = base + "/dns-query?type=TXT&name=" + queryEscape(recordName);
  req.headers = {{"Accept", "application/dns-json"}};
  while (Context::Clock::now() < deadline) {
    if (auto reply = httpDo(ctx, http, userAgent, req);
        reply && reply->status == 200 && !reply->truncated && answerHolds(reply->body, value))
      return ok();
    if (!ctx.sleep(opts.pause)) return fail(ctx.err());
  }
  return ok();
}

}  // namespace hp::secure
