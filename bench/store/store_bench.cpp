// Figures for the catalog's hot paths on a real file: a rescan that inserts 1,000 games,
// the same rescan again when nothing changed (the every-five-minutes case), and listing
// 1,000 games.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"

namespace {

using hp::Context;
using hp::store::Game;
using hp::store::Store;

// Both the size of the generated catalog and the count the checks below expect back, so the two
// can't drift apart.
constexpr int kRows = 1000;

// Builds the same rows on every call, which lets a repeated sync count as unchanged.
std::vector<Game> catalog() {
  std::vector<Game> rows;
  for (int i = 0; i < kRows; ++i) {
    Game g;
    // Spreads rows over three stores by remainder: 0 goes to steam, 1 to epic, 2 to gog, giving
    // 334, 333 and 333 games.
    g.Store = i % 3 == 0 ? "steam" : i % 3 == 1 ? "epic" : "gog";
    g.StoreID = std::to_string(100000 + i);
    g.Title = "Game number " + std::to_string(i);
    g.InstallDir = "C:/Games/Library/Game number " + std::to_string(i);
    g.SizeBytes = 1'000'000'000LL + i;
    g.Launch = R"({"uri":"steam://rungameid/)" + g.StoreID + R"(","via":"Steam"})";
    g.AddedAt = 1'700'000'000;
    g.LastPlayed = 1'700'000'000 + i;
    g.Meta = R"({"developer":"Studio","genres":["Action","Adventure"]})";
    g.ArtSources = R"({"cover":["https://cdn.example/)" + g.StoreID + R"(/cover.jpg"]})";
    rows.push_back(std::move(g));
  }
  return rows;
}

// Must name every store that catalog() assigns.
const std::vector<std::string> kSettled = {"epic", "gog", "steam"};

// Owns a store in its own fresh temporary directory and deletes both at the end; any set-up
// failure aborts the run.
class TempStore {
 public:
  TempStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hp-store-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl has to be a writable string and holds the real
    // path afterwards.
    if (!mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    auto s = Store::Open(Context::background(), dir_);
    if (!s) std::abort();
    store_.emplace(std::move(*s));
  }
  ~TempStore() {
    // The store is destroyed before its directory is removed, while its files still exist.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  Store& get() { return *store_; }

 private:
  std::filesystem::path dir_;
  std::optional<Store> store_;
};

void BM_SyncGamesNew(benchmark::State& state) {
  const auto rows = catalog();
  const auto ctx = Context::background();
  std::unique_ptr<TempStore> ts;
  for (auto _ : state) {
    state.PauseTiming();
    // Dropping the old store first keeps two from existing at once, since the assignment would
    // build the new one before destroying the old.
    ts.reset();
    ts = std::make_unique<TempStore>();
    state.ResumeTiming();
    auto r = ts->get().SyncGames(ctx, rows, kSettled, 1'800'000'000);
    if (!r || *r != kRows) state.SkipWithError("sync failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SyncGamesNew)->Unit(benchmark::kMillisecond);

void BM_SyncGamesUnchanged(benchmark::State& state) {
  const auto rows = catalog();
  const auto ctx = Context::background();
  TempStore ts;
  std::int64_t now = 1'800'000'000;
  if (!ts.get().SyncGames(ctx, rows, kSettled, now)) state.SkipWithError("sync failed");
  for (auto _ : state) {
    // The time moves on with each pass while the rows stay equal, so a newer timestamp alone must
    // still yield a count of 0.
    auto r = ts.get().SyncGames(ctx, rows, kSettled, ++now);
    if (!r || *r != 0) state.SkipWithError("sync failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SyncGamesUnchanged)->Unit(benchmark::kMillisecond);

void BM_ListGames(benchmark::State& state) {
  const auto ctx = Context::background();
  TempStore ts;
  if (!ts.get().SyncGames(ctx, catalog(), kSettled, 1'800'000'000)) state.SkipWithError("sync failed");
  for (auto _ : state) {
    auto r = ts.get().ListGames(ctx, false, std::nullopt);
    if (!r || r->size() != kRows) state.SkipWithError("list failed");
    // Keeps the listing from being optimised away; freeing it at the end of the body is timed too.
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ListGames)->Unit(benchmark::kMillisecond);

}  // namespace
