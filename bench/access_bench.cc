// The cost of the access check per call, against the by-name look-up of the
// dispatch that every call pays anyway.

#include <benchmark/benchmark.h>

#include <string_view>

#include "config/access_tables.h"
#include "app/command_table.h"

namespace {

const config::AccessTables& tables() {
  static const config::AccessTables kTables = config::build_access_tables("morvane.example", app::command_names());
  return kTables;
}

// The dispatch's match: by length first, then by bytes.
int dispatch_index(std::string_view name) {
  auto row = app::match_command(name);
  return row ? static_cast<int>(*row) : -1;
}

void BM_DispatchNameLookup(benchmark::State& state) {
  std::string_view name = "workspace_cli_status";
  for (auto _ : state) {
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(dispatch_index(name));
  }
}
BENCHMARK(BM_DispatchNameLookup);

// Classification of the page URL, the look-up and the copies of the entries.
void BM_CheckCallLocal(benchmark::State& state) {
  std::string_view url = "morvane://localhost/index.html";
  for (auto _ : state) {
    auto result = config::check_call(tables(), "store_get", "main", "main", url);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_CheckCallLocal);

void BM_CheckCallRemote(benchmark::State& state) {
  std::string_view url = "https://morvane.example/workspace?tab=agents#top";
  for (auto _ : state) {
    auto result = config::check_call(tables(), "workspace_cli_status", "main", "main", url);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_CheckCallRemote);

void BM_CheckCallRefused(benchmark::State& state) {
  std::string_view url = "https://other.example/";
  for (auto _ : state) {
    auto result = config::check_call(tables(), "workspace_cli_status", "main", "main", url);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_CheckCallRefused);

}  // namespace
