// A fake Steam install with 1,000 app manifests in 3 library folders, a real database in a
// temporary folder, and the library service rescanning it: the scan alone, the first full
// rescan (every game inserted), and an unchanged rescan.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "library/library.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using hp::Context;

// Both the number of manifests written and the count the benchmarks check, so a scan that misses
// or doubles a game fails the run instead of giving a wrong time.
constexpr int kGames = 1000;
constexpr int kFolders = 3;

// Owns the fake install on disk: the constructor writes it below a randomly named root, the
// destructor deletes that root with whatever the catalogs put there.
struct Install {
  fs::path root;
  std::string steam;

  Install() {
    std::random_device rd;
    root = fs::temp_directory_path() / ("hp-library-bench-" + std::to_string(rd()));
    steam = (root / "Steam").string();
    std::string folders = "\"libraryfolders\"\n{\n";
    for (int f = 0; f < kFolders; ++f) {
      // Folder 0 is the Steam folder itself; only 1 and 2 become separate Library1 and Library2
      // folders.
      const fs::path lib = f == 0 ? fs::path(steam) : root / ("Library" + std::to_string(f));
      fs::create_directories(lib / "steamapps");
      folders += "\t\"" + std::to_string(f) + "\"\n\t{\n\t\t\"path\"\t\t\"" + lib.string() +
                 "\"\n\t\t\"label\"\t\t\"\"\n\t}\n";
    }
    folders += "}\n";
    std::ofstream(fs::path(steam) / "steamapps" / "libraryfolders.vdf") << folders;
    for (int i = 0; i < kGames; ++i) {
      // Deals the games out in turn: game 4 goes to Library1 as appmanifest_200004.acf. With 1,000
      // games the folders hold 334, 333 and 333.
      const int f = i % kFolders;
      const fs::path lib = f == 0 ? fs::path(steam) : root / ("Library" + std::to_string(f));
      const std::string id = std::to_string(200000 + i);
      std::ofstream(lib / "steamapps" / ("appmanifest_" + id + ".acf"))
          << "\"AppState\"\n{\n\t\"appid\"\t\t\"" << id << "\"\n\t\"Universe\"\t\t\"1\"\n\t\"name\"\t\t\"Game number "
          << i << "\"\n\t\"StateFlags\"\t\t\"4\"\n\t\"installdir\"\t\t\"Game " << i
          << "\"\n\t\"LastUpdated\"\t\t\"1700000000\"\n\t\"LastPlayed\"\t\t\"" << 1700000000 + i
          << "\"\n\t\"SizeOnDisk\"\t\t\"" << 1000000000LL + i
          << "\"\n\t\"buildid\"\t\t\"123\"\n\t\"UserConfig\"\n\t{\n\t\t\"language\"\t\t\"english\"\n\t}\n}\n";
    }
  }
  ~Install() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// One database with a library service on top, in a data folder inside the install's root. `n`
// names that folder, so catalogs alive together need different numbers.
struct Catalog {
  fs::path data;
  std::optional<hp::store::Store> store;
  std::unique_ptr<hp::library::Service> svc;

  Catalog(const Install& in, int n) {
    data = in.root / ("data" + std::to_string(n));
    fs::create_directories(data);
    store.emplace(std::move(*hp::store::Store::Open(Context::background(), data)));
    const std::string steam = in.steam;
    svc = hp::library::Service::New(*store, data, hp::Logger(), "", [steam] {
      return hp::library::Locations{.SteamDir = steam};
    });
  }
  ~Catalog() {
    // The service works on the store, so it goes first; then the database is closed, and only then
    // are its files deleted.
    svc.reset();
    (void)store->Close();
    std::error_code ec;
    fs::remove_all(data, ec);
  }
};

Install& install() {
  // Built on the first call and shared from then on. Each benchmark calls this before its timed
  // loop, so writing the manifests is never measured.
  static Install in;
  return in;
}

void BM_ScanOnly(benchmark::State& state) {
  auto& in = install();
  for (auto _ : state) {
    auto out = hp::library::Scan(Context::background(), in.steam, "", "", "", {});
    if (out.games.size() != kGames) state.SkipWithError("wrong number of games");
  }
  state.counters["games"] = kGames;
}
BENCHMARK(BM_ScanOnly)->Unit(benchmark::kMillisecond);

void BM_FirstRescan(benchmark::State& state) {
  auto& in = install();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Every iteration needs an empty database, or the rescan would find its games already there.
    // Building and destroying the catalog both happen with the clock stopped.
    auto cat = std::make_unique<Catalog>(in, n++);
    state.ResumeTiming();
    auto r = cat->svc->Rescan(Context::background());
    if (!r || r->Added != kGames) state.SkipWithError("first rescan failed");
    state.PauseTiming();
    // Destroyed by hand here because the end of the scope comes after ResumeTiming, where closing
    // and deleting the database would count as rescan time.
    cat.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstRescan)->Unit(benchmark::kMillisecond);

void BM_UnchangedRescan(benchmark::State& state) {
  auto& in = install();
  Catalog cat(in, 1000000);
  // Fills the database outside the timed loop, so that each timed rescan has nothing to add.
  if (!cat.svc->Rescan(Context::background())) state.SkipWithError("first rescan failed");
  for (auto _ : state) {
    auto r = cat.svc->Rescan(Context::background());
    if (!r || r->Added != 0 || r->Total != kGames) state.SkipWithError("unchanged rescan failed");
  }
}
BENCHMARK(BM_UnchangedRescan)->Unit(benchmark::kMillisecond);

}  // namespace
