// The store's commands against the same work done directly on the SQLite C
// API (same open flags, pragmas, statements, a statement prepared per call),
// in one run. At the end, the time of each store_* case over its raw_* twin.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kv_store/kv_store.h"

namespace {

namespace fs = std::filesystem;

using kv_store::kGetSql;
using kv_store::kListSql;
using kv_store::kSchemaBatch;
using kv_store::kSetSql;
constexpr int kListRows = 100;

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "kv_store_bench.XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// The same work without the store: no lock, no checks.
class RawStore {
 public:
  explicit RawStore(const fs::path& folder) {
    const std::string file = (folder / kv_store::kDatabaseFileName).string();
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                      SQLITE_OPEN_EXRESCODE;
    if (sqlite3_open_v2(file.c_str(), db_.out(), flags, nullptr) != SQLITE_OK ||
        sqlite3_busy_timeout(db_.get(), kv_store::kBusyTimeoutMs) != SQLITE_OK ||
        sqlite3_exec(db_.get(), kSchemaBatch.data(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error("raw open failed");
    }
  }

  bool set(std::string_view ns, std::string_view key, std::string_view value, int64_t now) {
    kv_store::SqliteStmt stmt;
    if (sqlite3_prepare_v2(db_.get(), kSetSql.data(), int(kSetSql.size()), stmt.out(), nullptr) != SQLITE_OK) {
      return false;
    }
    sqlite3_bind_text(stmt.get(), 1, ns.data(), int(ns.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt.get(), 2, key.data(), int(key.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt.get(), 3, value.data(), int(value.size()), SQLITE_STATIC);
    sqlite3_bind_int64(stmt.get(), 4, now);
    return sqlite3_step(stmt.get()) == SQLITE_DONE;
  }

  std::optional<std::string> get(std::string_view ns, std::string_view key) {
    kv_store::SqliteStmt stmt;
    if (sqlite3_prepare_v2(db_.get(), kGetSql.data(), int(kGetSql.size()), stmt.out(), nullptr) != SQLITE_OK) {
      return std::nullopt;
    }
    sqlite3_bind_text(stmt.get(), 1, ns.data(), int(ns.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt.get(), 2, key.data(), int(key.size()), SQLITE_STATIC);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return std::nullopt;
    return column(stmt, 0);
  }

  std::vector<std::pair<std::string, std::string>> list(std::string_view ns) {
    std::vector<std::pair<std::string, std::string>> out;
    kv_store::SqliteStmt stmt;
    if (sqlite3_prepare_v2(db_.get(), kListSql.data(), int(kListSql.size()), stmt.out(), nullptr) != SQLITE_OK) {
      return out;
    }
    sqlite3_bind_text(stmt.get(), 1, ns.data(), int(ns.size()), SQLITE_STATIC);
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) out.emplace_back(column(stmt, 0), column(stmt, 1));
    return out;
  }

 private:
  static std::string column(const kv_store::SqliteStmt& stmt, int col) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), col));
    return std::string(text != nullptr ? text : "", size_t(sqlite3_column_bytes(stmt.get(), col)));
  }
  kv_store::SqliteDb db_;
};

struct Fixture {
  fs::path dir = make_temp_dir();
  std::shared_ptr<kv_store::StoreState> store = kv_store::store_open(dir / "store");
  std::unique_ptr<RawStore> raw = [this] {
    fs::create_directories(dir / "raw");
    return std::make_unique<RawStore>(dir / "raw");
  }();

  Fixture() {
    for (int i = 0; i < kListRows; ++i) {
      const std::string key = "key" + std::to_string(i);
      const std::string value(64, 'v');
      if (!kv_store::store_set(*store, "list", key, value).ok() || !raw->set("list", key, value, 1)) {
        throw std::runtime_error("fill failed");
      }
    }
    if (!kv_store::store_set(*store, "n", "k", std::string(100, 'g')).ok() ||
        !raw->set("n", "k", std::string(100, 'g'), 1)) {
      throw std::runtime_error("fill failed");
    }
  }
  ~Fixture() {
    store.reset();
    raw.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();  // removed explicitly at the end of main
  return *f;
}

void store_set(benchmark::State& state) {
  auto& f = fixture();
  const std::string value(size_t(state.range(0)), 'x');
  for (auto _ : state) {
    if (!kv_store::store_set(*f.store, "n", "set", value).ok()) state.SkipWithError("store_set failed");
  }
}
void raw_set(benchmark::State& state) {
  auto& f = fixture();
  const std::string value(size_t(state.range(0)), 'x');
  for (auto _ : state) {
    const int64_t now = kv_store::updated_at_ms(std::chrono::system_clock::now());
    if (!f.raw->set("n", "set", value, now)) state.SkipWithError("raw set failed");
  }
}
void store_get(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto got = kv_store::store_get(*f.store, "n", "k");
    benchmark::DoNotOptimize(got);
  }
}
void raw_get(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto got = f.raw->get("n", "k");
    benchmark::DoNotOptimize(got);
  }
}
void store_list(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto got = kv_store::store_list(*f.store, "list");
    benchmark::DoNotOptimize(got);
  }
}
void raw_list(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto got = f.raw->list("list");
    benchmark::DoNotOptimize(got);
  }
}

BENCHMARK(store_set)->Arg(100)->Arg(65536);
BENCHMARK(raw_set)->Arg(100)->Arg(65536);
BENCHMARK(store_get);
BENCHMARK(raw_get);
BENCHMARK(store_list);
BENCHMARK(raw_list);

// Prints as usual, then each store_* time over its raw_* twin.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      auto& [sum, n] = times_[r.run_name.str()];
      if (r.run_type == Run::RT_Iteration) {
        sum += r.GetAdjustedRealTime();
        ++n;
      } else if (r.aggregate_name == "mean" && n == 0) {  // repetitions reported as aggregates only
        sum = r.GetAdjustedRealTime();
        n = 1;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nstore / raw (goal <= 1.2)\n");
    for (const auto& [name, t] : times_) {
      if (name.rfind("store_", 0) != 0) continue;
      const auto twin = times_.find("raw_" + name.substr(6));
      if (twin == times_.end()) continue;
      const double ratio = (t.first / t.second) / (twin->second.first / twin->second.second);
      std::printf("  %-24s %.3f\n", name.c_str(), ratio);
    }
  }

 private:
  std::map<std::string, std::pair<double, int>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  delete &fixture();
  return 0;
}
