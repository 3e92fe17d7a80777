// ML-KEM-768 operations per second: key generation, encapsulation and
// decapsulation (the post-quantum key upgrade runs one key generation and one
// decapsulation per connection).
#include <benchmark/benchmark.h>

#include "lib/mlkem/mlkem.h"

namespace {

void BM_GenerateKey(benchmark::State& state) {
  for (auto _ : state) {
    auto key = mlkem::GenerateKey();
    if (!key) state.SkipWithError(key.error().Message().c_str());
    // Keeps the result observable, so the optimizer cannot drop the work being timed.
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_GenerateKey);

void BM_Encapsulate(benchmark::State& state) {
  // The key is made once, before the timed loop, so its cost stays out of the figure; the
  // EncapsulationKey() call inside the loop does count.
  auto key = mlkem::GenerateKey();
  if (!key) {
    state.SkipWithError(key.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto enc = mlkem::Encapsulate(key->EncapsulationKey());
    if (!enc) state.SkipWithError(enc.error().Message().c_str());
    benchmark::DoNotOptimize(enc);
  }
}
BENCHMARK(BM_Encapsulate);

void BM_Decapsulate(benchmark::State& state) {
  auto key = mlkem::GenerateKey();
  // A failed key generation is carried over as enc's error, so the single check below covers both
  // steps and key is dereferenced only when it holds a value.
  auto enc = key ? mlkem::Encapsulate(key->EncapsulationKey())
                 : base::Result<mlkem::Encapsulation>(std::unexpected(key.error()));
  if (!enc) {
    state.SkipWithError(enc.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    // Key and ciphertext stay the same throughout; only decapsulation is timed.
    auto ss = mlkem::Decapsulate(*key, enc->ciphertext);
    if (!ss) state.SkipWithError(ss.error().Message().c_str());
    benchmark::DoNotOptimize(ss);
  }
}
BENCHMARK(BM_Decapsulate);

}  // namespace

BENCHMARK_MAIN();
