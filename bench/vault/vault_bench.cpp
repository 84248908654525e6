// VerifyPassword with the parameters the application uses (Argon2id, t=3, 64 MiB, p=2):
// one check at a time, and four at once (the most the account service runs together).
// Run a Release build: hp_vault_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstdio>
#include <numeric>

#include "vault/vault.h"

namespace {

const hp::vault::Vault& vault() {
  static const hp::vault::Vault v = [] {
    std::vector<std::uint8_t> key(32);
    std::iota(key.begin(), key.end(), 0);
    auto r = hp::vault::Vault::New(key, hp::vault::DefaultParams);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().what());
      std::abort();
    }
    return std::move(*r);
  }();
  return v;
}

const std::string& storedHash() {
  static const std::string h = *vault().HashPassword("correct horse battery staple");
  return h;
}

void BM_VerifyPassword(benchmark::State& state) {
  const auto& v = vault();
  const auto& h = storedHash();
  for (auto _ : state) {
    auto ok = v.VerifyPassword("correct horse battery staple", h);
    if (!ok || !*ok) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(ok);
  }
  // Per thread; with four threads, checks/s summed over threads is the throughput.
  state.counters["checks/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(4)->MinTime(3.0);
