// The key-value store (a real SQLite file) against a model of its rules:
// a map of namespaces to maps of keys to values. Each input is a series of
// store_get, store_set, store_list and store_delete calls on an emptied
// store. A namespace or key outside 1 to 256 bytes is "store_invalid_key"
// (checked first), a value over 4,194,304 bytes "store_value_too_large";
// a set inserts or replaces, stamped with the clock in whole milliseconds
// since 1970 (0 before it); a delete of an absent key is no error; a get
// answers the value or nothing; a list answers the namespace's pairs in
// byte order of their keys; a stored text that is not valid UTF-8 makes a
// get or list that would answer it "store_failed". The answers' JSON bodies
// read back as the model's values.

#include <sqlite3.h>
#include <stdlib.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "fuzz_check.h"
#include "kv_store/kv_store.h"

namespace {

namespace kv = kv_store;
using Clock = std::chrono::system_clock;

Clock::time_point g_now;

struct Store {
  std::filesystem::path folder;
  std::shared_ptr<kv::StoreState> state;
};

// Made once and never destroyed; the folder goes at the exit.
Store& store() {
  static Store* const s = [] {
    auto* made = new Store;
    std::string pattern = (std::filesystem::temp_directory_path() / "morvane-store-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    made->folder = pattern;
    kv::StoreOptions options;
    options.clock = [] { return g_now; };
    made->state = kv::store_open(made->folder, options);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(store().folder, ignored);
    });
    return made;
  }();
  return *s;
}

void run_sql(const char* sql) {
  auto lock = store().state->connection().lock();
  FUZZ_CHECK(lock && (*lock)->has_value());
  FUZZ_CHECK(sqlite3_exec((**lock)->get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK);
}

int64_t stamp_of(const std::string& ns, const std::string& key) {
  auto lock = store().state->connection().lock();
  FUZZ_CHECK(lock && (*lock)->has_value());
  sqlite3_stmt* stmt = nullptr;
  FUZZ_CHECK(sqlite3_prepare_v2((**lock)->get(), "SELECT updated_at FROM kv WHERE ns = ?1 AND key = ?2", -1, &stmt,
                                nullptr) == SQLITE_OK);
  sqlite3_bind_text(stmt, 1, ns.data(), static_cast<int>(ns.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  FUZZ_CHECK(sqlite3_step(stmt) == SQLITE_ROW);
  const int64_t stamp = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return stamp;
}

// A name: one of a few fixed ones, the limits among them, or the input's.
std::string name(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 9)) {
    case 0: return "";
    case 1: return std::string(256, 'n');
    case 2: return std::string(257, 'n');
    case 3: return "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87";  // raw UTF-8
    case 4: return "a";
    case 5: return "b";
    default: return in.ConsumeRandomLengthString(300);
  }
}

// A value: one at the limit give or take a byte (at most one such per
// input: writing and reading one takes milliseconds), empty, or the input's.
std::string value(FuzzedDataProvider& in, bool& long_made) {
  // An input that has run out reads zeros: a short value.
  const int kind = in.ConsumeIntegralInRange(0, 15);
  if (kind == 15 && !long_made) {
    long_made = true;
    return std::string(kv::kMaxValueBytes - 1 + in.ConsumeIntegralInRange(0, 2), 'v');
  }
  if (kind == 14) return "";
  return in.ConsumeRandomLengthString(600);
}

using Namespace = std::map<std::string, std::string>;
using Model = std::map<std::string, Namespace>;

// Longer answers are not parsed back: the JSON library's parser would take
// most of the run.
constexpr std::size_t kBodyParsed = 1u << 16;

bool name_ok(const std::string& n) { return !n.empty() && n.size() <= 256; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Store& s = store();
  run_sql("DELETE FROM kv");
  Model model;
  bool long_made = false, long_answered = false;
  for (int step = 0; step < 24 && in.remaining_bytes() > 0; ++step) {
    const int op = in.ConsumeIntegralInRange(0, 3);
    const std::string ns = name(in);
    const std::string key = op == 2 ? std::string() : name(in);
    const bool names_ok = name_ok(ns) && (op == 2 || name_ok(key));
    switch (op) {
      case 0: {  // store_get
        auto got = kv::store_get(*s.state, ns, key);
        if (!names_ok) {
          FUZZ_CHECK(!got.ok() && got.error() == kv::kStoreInvalidKey);
          break;
        }
        const auto space = model.find(ns);
        const std::string* want = nullptr;
        if (space != model.end()) {
          auto found = space->second.find(key);
          if (found != space->second.end()) want = &found->second;
        }
        if (want != nullptr && !base::is_valid_utf8(*want)) {
          FUZZ_CHECK(!got.ok() && got.error() == kv::kStoreFailed);
          break;
        }
        FUZZ_CHECK(got.ok());
        FUZZ_CHECK(got->has_value() == (want != nullptr));
        if (want != nullptr) FUZZ_CHECK(**got == *want);
        // A long value's answer is written once per input.
        if (want != nullptr && want->size() > kBodyParsed && std::exchange(long_answered, true)) break;
        auto body = kv::store_get_response_body(*got);
        FUZZ_CHECK(body.ok());
        if (body->size() > kBodyParsed) {
          // Only the long values of 'v's are this long: nothing to escape.
          FUZZ_CHECK(want != nullptr && *body == "\"" + *want + "\"");
          break;
        }
        const nlohmann::json read = nlohmann::json::parse(*body, nullptr, false);
        FUZZ_CHECK(want != nullptr ? read.is_string() && read.get<std::string>() == *want : read.is_null());
        break;
      }
      case 1: {  // store_set
        const std::string text = value(in, long_made);
        g_now = Clock::time_point(Clock::duration(in.ConsumeIntegral<int64_t>()));
        auto set = kv::store_set(*s.state, ns, key, text);
        if (!names_ok) {
          FUZZ_CHECK(!set.ok() && set.error() == kv::kStoreInvalidKey);
        } else if (text.size() > kv::kMaxValueBytes) {
          FUZZ_CHECK(!set.ok() && set.error() == kv::kStoreValueTooLarge);
        } else {
          FUZZ_CHECK(set.ok());
          model[ns][key] = text;
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(g_now.time_since_epoch()).count();
          FUZZ_CHECK(stamp_of(ns, key) == (g_now < Clock::time_point() ? 0 : ms));
        }
        break;
      }
      case 2: {  // store_list
        auto got = kv::store_list(*s.state, ns);
        if (!names_ok) {
          FUZZ_CHECK(!got.ok() && got.error() == kv::kStoreInvalidKey);
          break;
        }
        const Namespace empty;
        const auto space = model.find(ns);
        const Namespace& want = space == model.end() ? empty : space->second;
        bool all_text = true;
        for (const auto& [k, v] : want) all_text = all_text && base::is_valid_utf8(k) && base::is_valid_utf8(v);
        if (!all_text) {
          FUZZ_CHECK(!got.ok() && got.error() == kv::kStoreFailed);
          break;
        }
        FUZZ_CHECK(got.ok() && got->size() == want.size());
        auto at = want.begin();
        for (const auto& pair : *got) {
          FUZZ_CHECK(pair.first == at->first && pair.second == at->second);
          ++at;
        }
        bool long_pairs = false;
        for (const auto& [k, v] : want) long_pairs = long_pairs || v.size() > kBodyParsed;
        if (long_pairs && std::exchange(long_answered, true)) break;
        auto body = kv::store_list_response_body(*got);
        FUZZ_CHECK(body.ok());
        if (body->size() > kBodyParsed) break;  // the pairs were compared above
        const nlohmann::json read = nlohmann::json::parse(*body, nullptr, false);
        FUZZ_CHECK(read.is_array() && read.size() == want.size());
        at = want.begin();
        for (const nlohmann::json& pair : read) {
          FUZZ_CHECK(pair == nlohmann::json::array({at->first, at->second}));
          ++at;
        }
        break;
      }
      default: {  // store_delete
        auto deleted = kv::store_delete(*s.state, ns, key);
        if (!names_ok) {
          FUZZ_CHECK(!deleted.ok() && deleted.error() == kv::kStoreInvalidKey);
          break;
        }
        FUZZ_CHECK(deleted.ok());
        if (auto space = model.find(ns); space != model.end()) space->second.erase(key);
        break;
      }
    }
  }
  return 0;
}
