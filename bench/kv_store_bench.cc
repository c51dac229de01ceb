// The store's commands against their floor: the raw SQLite C API on a
// connection opened the same way (flags, busy timeout, schema batch and its
// pragmas), each of the four statements prepared once and reused, and the
// same JSON answer text written on both sides (the listing's by a plain fast
// writer of the floor's own: one UTF-8 check of each text, a 16-byte scan
// for the bytes to escape, room reserved once). What is left between the two
// is the store's own cost: argument checks, the lock, the type and UTF-8
// checks of every text read, and the store's writer.
// Pairs alternate in one run; each line gives min / median / max of the
// per-round ratio.

#include <emmintrin.h>
#include <simdjson.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/pairs.h"
#include "kv_store/kv_store.h"

namespace {

namespace fs = std::filesystem;

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "kv_store_bench.XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// A plain fast JSON string writer: the text checked as UTF-8 once, then
// copied in runs found 16 bytes at a time, the bytes that need it escaped.
bool plain_json_string(std::string& out, std::string_view text) {
  if (!simdjson::validate_utf8(text.data(), text.size())) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = text.data();
  const char* const end = p + text.size();
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  for (;;) {
    const char* stop = p;
    for (;;) {
      if (end - stop < 16) {
        while (stop < end && static_cast<unsigned char>(*stop) >= 0x20 && *stop != '"' && *stop != '\\') ++stop;
        break;
      }
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stop));
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                       _mm_cmplt_epi8(v, space));
      const int mask = _mm_movemask_epi8(hit) & ~_mm_movemask_epi8(v);
      if (mask != 0) {
        stop += __builtin_ctz(static_cast<unsigned>(mask));
        break;
      }
      stop += 16;
    }
    out.append(p, static_cast<std::size_t>(stop - p));
    if (stop == end) break;
    const auto c = static_cast<unsigned char>(*stop);
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\n': out.push_back('n'); break;
      case '\t': out.push_back('t'); break;
      case '\r': out.push_back('r'); break;
      case '\b': out.push_back('b'); break;
      case '\f': out.push_back('f'); break;
      default: out += "u00"; out.push_back(kHex[c >> 4]); out.push_back(kHex[c & 0xF]);
    }
    p = stop + 1;
  }
  out.push_back('"');
  return true;
}

// The listing's answer text by that writer, its room reserved once.
std::string plain_list_text(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::size_t bytes = 2;
  for (const auto& [key, value] : pairs) bytes += key.size() + value.size() + 8;
  std::string out;
  out.reserve(bytes);
  out.push_back('[');
  for (const auto& [key, value] : pairs) {
    if (out.size() > 1) out.push_back(',');
    out.push_back('[');
    if (!plain_json_string(out, key)) return std::string();
    out.push_back(',');
    if (!plain_json_string(out, value)) return std::string();
    out.push_back(']');
  }
  out.push_back(']');
  return out;
}

// The floor: no checks, no lock, statements prepared once.
class RawStore {
 public:
  explicit RawStore(const fs::path& folder) {
    fs::create_directories(folder);
    const std::string file = (folder / kv_store::kDatabaseFileName).string();
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                      SQLITE_OPEN_EXRESCODE;
    const std::string batch(kv_store::kSchemaBatch);
    if (sqlite3_open_v2(file.c_str(), db_.out(), flags, nullptr) != SQLITE_OK ||
        sqlite3_busy_timeout(db_.get(), kv_store::kBusyTimeoutMs) != SQLITE_OK ||
        sqlite3_exec(db_.get(), batch.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error("raw open failed");
    }
    prepare(get_, kv_store::kGetSql);
    prepare(set_, kv_store::kSetSql);
    prepare(list_, kv_store::kListSql);
  }

  void set(std::string_view ns, std::string_view key, std::string_view value, int64_t now) {
    sqlite3_stmt* s = set_.get();
    bind(s, 1, ns);
    bind(s, 2, key);
    bind(s, 3, value);
    sqlite3_bind_int64(s, 4, now);
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) throw std::runtime_error("raw set failed");
  }

  // The answer text of a get: the value as a JSON string, or null.
  std::string get_answer(std::string_view ns, std::string_view key) {
    sqlite3_stmt* s = get_.get();
    bind(s, 1, ns);
    bind(s, 2, key);
    std::optional<std::string> value;
    if (sqlite3_step(s) == SQLITE_ROW) value = column(s, 0);
    sqlite3_reset(s);
    auto body = kv_store::store_get_response_body(value);
    return body.ok() ? std::move(body).value() : std::string();
  }

  std::vector<std::pair<std::string, std::string>> list(std::string_view ns) {
    sqlite3_stmt* s = list_.get();
    bind(s, 1, ns);
    std::vector<std::pair<std::string, std::string>> pairs;
    while (sqlite3_step(s) == SQLITE_ROW) pairs.emplace_back(column(s, 0), column(s, 1));
    sqlite3_reset(s);
    return pairs;
  }

  std::string list_answer(std::string_view ns) { return plain_list_text(list(ns)); }

  // Many sets in one transaction: how both files are filled quickly.
  void begin() { exec("BEGIN"); }
  void commit() { exec("COMMIT"); }

 private:
  void prepare(kv_store::SqliteStmt& stmt, std::string_view sql) {
    if (sqlite3_prepare_v3(db_.get(), sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, stmt.out(), nullptr) !=
        SQLITE_OK) {
      throw std::runtime_error("raw prepare failed");
    }
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sql);
  }
  static void bind(sqlite3_stmt* s, int i, std::string_view t) {
    sqlite3_bind_text(s, i, t.data(), int(t.size()), SQLITE_STATIC);
  }
  // Read as the store reads a column: looked up once, then its text and size.
  static std::string column(sqlite3_stmt* s, int col) {
    sqlite3_value* v = sqlite3_column_value(s, col);
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return std::string(text != nullptr ? text : "", size_t(sqlite3_value_bytes(v)));
  }
  kv_store::SqliteDb db_;
  kv_store::SqliteStmt get_, set_, list_;
};

// The same answer texts from the store, as the command writes them.
std::string store_get_answer(kv_store::StoreState& s, std::string_view ns, std::string_view key) {
  auto got = kv_store::store_get(s, ns, key);
  if (!got.ok()) return got.error();
  auto body = kv_store::store_get_response_body(got.value());
  return body.ok() ? std::move(body).value() : std::string();
}

std::string store_list_answer(kv_store::StoreState& s, std::string_view ns) {
  auto got = kv_store::store_list(s, ns);
  if (!got.ok()) return got.error();
  auto body = kv_store::store_list_response_body(got.value());
  return body.ok() ? std::move(body).value() : std::string();
}

std::string key_name(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "key%06d", i);
  return buf;
}

volatile std::size_t g_sink;

}  // namespace

// --benchmark_filter=REGEX runs only the lines whose name it finds, as the
// Google Benchmark programs do; the files are filled to every size anyway.
std::regex line_filter(int argc, char** argv) {
  constexpr std::string_view kFlag = "--benchmark_filter=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.substr(0, kFlag.size()) == kFlag) return std::regex(std::string(arg.substr(kFlag.size())));
  }
  return std::regex(".");
}

int main(int argc, char** argv) {
  const std::regex filter = line_filter(argc, argv);
  const fs::path dir = make_temp_dir();
  auto store = kv_store::store_open(dir / "store");
  auto raw = std::make_unique<RawStore>(dir / "raw");
  // A second connection to the store's file fills it as fast as the raw one.
  auto store_filler = std::make_unique<RawStore>(dir / "store");
  const int rounds = 15;

  bench::print_header("store against raw SQLite (statements prepared once, same answer text)");
  int filled = 0;
  for (int keys : {10, 1000, 100000, 1000000}) {
    const std::string value(100, 'v');
    store_filler->begin();
    raw->begin();
    for (; filled < keys; ++filled) {
      const std::string k = key_name(filled);
      store_filler->set("n", k, value, 1);
      raw->set("n", k, value, 1);
    }
    store_filler->commit();
    raw->commit();
    int i = 0;
    const std::string label = " (" + std::to_string(keys) + " keys)";
    auto pair = [&](const std::string& name, auto ours, auto floor, int pair_rounds, int iterations) {
      if (!std::regex_search(name, filter)) return;
      bench::print_pair(name, bench::run_pair(ours, floor, pair_rounds, iterations), 1.1);
    };
    auto get_ours = [&] { g_sink = store_get_answer(*store, "n", key_name(i++ % keys)).size(); };
    auto get_floor = [&] { g_sink = raw->get_answer("n", key_name(i++ % keys)).size(); };
    pair("get 100 B" + label, get_ours, get_floor, rounds, 2000);

    auto set_ours = [&] {
      if (!kv_store::store_set(*store, "s", key_name(i++ % keys), value).ok()) throw std::runtime_error("set");
    };
    auto set_floor = [&] {
      raw->set("s", key_name(i++ % keys), value, kv_store::updated_at_ms(std::chrono::system_clock::now()));
    };
    pair("set 100 B" + label, set_ours, set_floor, rounds, 500);

    const int list_iterations = keys >= 1000000 ? 1 : keys >= 100000 ? 2 : keys >= 1000 ? 50 : 2000;
    // The large listings fault in their rows' memory afresh on both sides
    // (about 29,000 pages at 1,000,000 keys), at a cost that swings with the
    // machine's load: as many rounds as the small sizes, for a steady median.
    const int list_rounds = rounds;
    auto list_ours = [&] {
      auto got = kv_store::store_list(*store, "n");
      g_sink = got.ok() ? got->size() : 0;
    };
    auto list_floor = [&] { g_sink = raw->list("n").size(); };
    pair("list" + label, list_ours, list_floor, list_rounds, list_iterations);
    if (store_list_answer(*store, "n") != raw->list_answer("n")) throw std::runtime_error("the answer texts differ");
    auto text_ours = [&] { g_sink = store_list_answer(*store, "n").size(); };
    auto text_floor = [&] { g_sink = raw->list_answer("n").size(); };
    pair("list with answer text" + label, text_ours, text_floor, list_rounds, list_iterations);
  }
  store_filler.reset();
  store.reset();
  raw.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
