// A request body as an API handler reads it: readJSON, then a strict ObjectReader into a
// record that uses every kind of member the readers know (numbers of several widths,
// "bool or null", lists, free JSON, a nested strict object). A body is accepted only when it
// is one object with known members of the right kinds; what is accepted reads back the
// same after writing it out again; and the server's reader agrees with the core's. The same
// body also goes through the preferences request: what passes its checks is stored and
// read back unchanged.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "core/json.h"
#include "server/http.h"
#include "server/server.h"

namespace {

#define REQUIRE(cond) \
  do {                \
    if (!(cond)) __builtin_trap(); \
  } while (0)

struct Inner {
  std::string kind;
  int level = 0;
  bool operator==(const Inner&) const = default;
};

struct Record {
  bool flag = false;
  std::string name;
  int count = 0;
  std::int64_t id = 0;
  std::uint16_t port = 0;
  double ratio = 0;
  std::optional<bool> hidden;
  std::vector<std::string> tags;
  std::optional<std::vector<std::int64_t>> ids;
  hp::Json extra;
  std::optional<Inner> inner;
  bool operator==(const Record&) const = default;
};

constexpr const char* kKnown[] = {"flag", "name", "count", "id", "port", "ratio", "hidden", "tags", "ids", "extra", "inner"};

hp::Result<void> decode(const hp::Json& v, Record& into) {
  Record rec = into;
  hp::ObjectReader r(v);
  r.field("flag", rec.flag)
      .field("name", rec.name)
      .field("count", rec.count)
      .field("id", rec.id)
      .field("port", rec.port)
      .field("ratio", rec.ratio)
      .field("hidden", rec.hidden)
      .field("tags", rec.tags)
      .field("ids", rec.ids)
      .field("extra", rec.extra)
      .with("inner", [&](const hp::Json& j) -> hp::Result<void> {
        Inner in;
        hp::ObjectReader ir(j);
        ir.field("kind", in.kind).field("level", in.level);
        HP_CHECK(ir.finish());
        rec.inner = std::move(in);
        return hp::ok();
      });
  HP_CHECK(r.finish());
  into = std::move(rec);
  return hp::ok();
}

hp::Json encode(const Record& r) {
  hp::Json v = {{"flag", r.flag}, {"name", r.name},     {"count", r.count}, {"id", r.id},
                {"port", r.port}, {"ratio", r.ratio},   {"tags", r.tags},   {"extra", r.extra}};
  v["hidden"] = r.hidden ? hp::Json(*r.hidden) : hp::Json(nullptr);
  v["ids"] = r.ids ? hp::Json(*r.ids) : hp::Json(nullptr);
  if (r.inner) v["inner"] = {{"kind", r.inner->kind}, {"level", r.inner->level}};
  return v;
}

bool known(const std::string& key) {
  for (const char* k : kKnown)
    if (key == k) return true;
  return false;
}

// The kind a present, non-null member must have for the record to take it.
bool rightKind(const std::string& key, const hp::Json& m) {
  if (m.is_null()) return true;
  auto integer = [&](std::int64_t lo, std::uint64_t hi) {
    if (m.is_number_unsigned()) return m.get<std::uint64_t>() <= hi;
    if (m.is_number_integer()) return m.get<std::int64_t>() >= lo && (m.get<std::int64_t>() < 0 || std::uint64_t(m.get<std::int64_t>()) <= hi);
    return false;
  };
  if (key == "flag" || key == "hidden") return m.is_boolean();
  if (key == "name") return m.is_string();
  if (key == "count") return integer(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  if (key == "id") return integer(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
  if (key == "port") return integer(0, 65535);
  if (key == "ratio") return m.is_number();
  if (key == "tags") return m.is_array() && std::all_of(m.begin(), m.end(), [](const hp::Json& e) { return e.is_string() || e.is_null(); });
  if (key == "ids")
    return m.is_array() && std::all_of(m.begin(), m.end(), [](const hp::Json& e) {
             return e.is_null() || (e.is_number_integer() && (!e.is_number_unsigned() || e.get<std::uint64_t>() <= std::uint64_t(INT64_MAX)));
           });
  if (key == "inner") return m.is_object();
  return true;  // extra: anything
}

// PUT /api/me/prefs: strict reading, the app's limits, then the text the database keeps,
// which the account service reads back leniently.
void checkPrefs(const hp::server::Request& req) {
  hp::auth::Prefs p;
  auto got = hp::server::readJSON(
      req, p, [](const hp::Json& v, hp::auth::Prefs& into) { return hp::auth::decodePrefs(v, into, true).has_value(); });
  if (!got) {
    REQUIRE(hp::is(got.error(), hp::server::ErrMalformed));
    REQUIRE(hp::auth::encodePrefs(p) == hp::auth::encodePrefs(hp::auth::Prefs{}));
    return;
  }
  if (!p.Validate()) return;
  const std::string stored = hp::auth::encodePrefs(p).dump();
  auto v = hp::parseJSON(stored);
  REQUIRE(v.has_value());
  hp::auth::Prefs back;
  REQUIRE(hp::auth::decodePrefs(*v, back, false).has_value() && back.Validate().has_value());
  REQUIRE(hp::auth::encodePrefs(back) == hp::auth::encodePrefs(p));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  hp::server::Request req;
  req.method = "POST";
  req.path = "/api/me/prefs";
  req.header.set("Content-Type", "application/json");
  req.body.assign(reinterpret_cast<const char*>(data), size);

  // Both readers take exactly one JSON value, the core's with a depth limit.
  auto value = hp::server::readJSONValue(req);
  auto core = hp::parseJSON(req.body);
  if (core) REQUIRE(value.has_value() && *value == *core);
  if (value && !core) REQUIRE(core.error().message().find("nesting deeper") != std::string::npos);
  if (!value) REQUIRE(hp::is(value.error(), hp::server::ErrMalformed));

  checkPrefs(req);

  Record rec;
  auto got = hp::server::readJSON(req, rec, [](const hp::Json& v, Record& r) { return decode(v, r).has_value(); });
  if (!got) {
    REQUIRE(hp::is(got.error(), hp::server::ErrMalformed));
    REQUIRE(rec == Record{});  // a refused body changes nothing
    return 0;
  }

  // Accepted: one object, every member known and of its kind.
  REQUIRE(value && value->is_object());
  for (const auto& [key, m] : value->items()) {
    REQUIRE(known(key));
    REQUIRE(rightKind(key, m));
  }
  if (value->contains("inner")) REQUIRE(rec.inner.has_value());
  if (auto it = value->find("name"); it != value->end() && it->is_string()) REQUIRE(rec.name == it->get<std::string>());
  if (auto it = value->find("id"); it != value->end() && it->is_number_integer()) REQUIRE(rec.id == it->get<std::int64_t>());

  // What was taken writes out and reads back unchanged (NaN can't be written; JSON has none).
  REQUIRE(!std::isnan(rec.ratio));
  const std::string text = encode(rec).dump();
  auto again = hp::parseJSON(text);
  REQUIRE(again.has_value());
  Record back;
  REQUIRE(decode(*again, back).has_value());
  REQUIRE(back == rec);
  return 0;
}
