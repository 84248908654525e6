#pragma once
// Helpers shared by the store's tests: a temporary data folder and a second, raw SQLite
// connection for looking at the file independently of the store's own statements.

#include <sqlite3.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/testing/tempdir.h"
#include "store/store.h"

namespace hp::store::testing {

using Rows = std::vector<std::vector<std::string>>;

// Runs `sql` on its own connection to `file`; every value as text, NULL as "NULL".
inline Rows raw(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  Rows out;
  if (sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "raw open " << file << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  auto cb = [](void* p, int n, char** vals, char**) -> int {
    auto* rows = static_cast<Rows*>(p);
    rows->emplace_back();
    for (int i = 0; i < n; ++i) rows->back().push_back(vals[i] ? vals[i] : "NULL");
    return 0;
  };
  if (sqlite3_exec(db, sql.c_str(), cb, &out, &err) != SQLITE_OK) {
    ADD_FAILURE() << "raw: " << sql << ": " << (err ? err : "?");
    sqlite3_free(err);
  }
  sqlite3_close(db);
  return out;
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A store on a fresh file in its own temporary folder.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(ctx, dir.path);
    ASSERT_TRUE(s) << s.error().message();
    store.emplace(std::move(*s));
  }
  std::filesystem::path file() const { return dir.path / "hearthplay.db"; }
  Rows sql(const std::string& q) const { return raw(file(), q); }

  Context ctx = Context::background();
  hp::testing::TempDir dir{"hp-store-"};
  std::optional<Store> store;
};

}  // namespace hp::store::testing
