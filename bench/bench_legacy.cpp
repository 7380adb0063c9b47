// Supported-parameter lookups: the indexed query against tables of 100 and
// 100,000 rows, next to a linear scan of the same rows as the baseline.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "kvApi/kv3SupportedParams.h"

namespace {

// A synthetic table: models of 50 parameters each, every tenth parameter
// enumerated with four values.
struct Fixture {
  std::vector<std::string> names;
  std::vector<Kv3SupportedParamRow> rows;
  Kv3SupportedParamTable table{};

  explicit Fixture(size_t count) {
    for (int i = 0; i < 50; ++i) names.push_back("param_" + std::to_string(i));
    for (uint32_t model = 1; rows.size() < count; ++model) {
      for (size_t p = 0; p < names.size() && rows.size() < count; ++p) {
        const bool enumerated = p % 10 == 0;
        const int values = enumerated ? 4 : 1;
        for (int v = 0; v < values && rows.size() < count; ++v) {
          rows.push_back({model, names[p].c_str(), enumerated ? 3u : 0u, v});
        }
      }
    }
    table = {rows.data(), rows.size()};
  }
  // The last row: the farthest for a scan.
  const Kv3SupportedParamRow& Last() const { return rows.back(); }
};

int32_t LinearScan(const Fixture& fixture, uint32_t model, const char* name,
                   int32_t value) {
  for (const Kv3SupportedParamRow& row : fixture.rows) {
    if (row.model_id == model && std::strcmp(row.name, name) == 0 &&
        (row.kind != 3 || row.value == value)) {
      return 0;
    }
  }
  return 114;
}

void BM_IsParamSupported(benchmark::State& state) {
  Fixture fixture(static_cast<size_t>(state.range(0)));
  const Kv3SupportedParamTable* previous =
      kv3API_SetSupportedParamTable(&fixture.table);
  const Kv3SupportedParamRow& last = fixture.Last();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        kv3API_IsParamSupported(last.model_id, last.name, last.value));
  }
  kv3API_SetSupportedParamTable(previous);
}
BENCHMARK(BM_IsParamSupported)->Arg(100)->Arg(100000);

void BM_LinearScanBaseline(benchmark::State& state) {
  Fixture fixture(static_cast<size_t>(state.range(0)));
  const Kv3SupportedParamRow& last = fixture.Last();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        LinearScan(fixture, last.model_id, last.name, last.value));
  }
}
BENCHMARK(BM_LinearScanBaseline)->Arg(100)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
