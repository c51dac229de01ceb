#pragma once
// The key-value store: the page's namespaced string values in one SQLite
// table, kv (ns, key, value, updated_at), in "morvane.sqlite3" in the
// application data folder.
//
// Failures are one of the codes below, as the page receives them. Argument
// checks come first and take no lock; then the store's lock is held for one
// statement.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "kv_store/sqlite_handles.h"

namespace kv_store {

// The schema batch and the four statements, exactly as the store runs them.
inline constexpr std::string_view kSchemaBatch =
    "\n"
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = NORMAL;\n"
    "CREATE TABLE IF NOT EXISTS kv (\n"
    "  ns TEXT NOT NULL,\n"
    "  key TEXT NOT NULL,\n"
    "  value TEXT NOT NULL,\n"
    "  updated_at INTEGER NOT NULL,\n"
    "  PRIMARY KEY (ns, key)\n"
    ") WITHOUT ROWID;\n"
    "PRAGMA user_version = 1;\n";
static_assert(kSchemaBatch.size() == 250);

inline constexpr std::string_view kGetSql = "SELECT value FROM kv WHERE ns = ?1 AND key = ?2";
inline constexpr std::string_view kSetSql =
    "INSERT INTO kv (ns, key, value, updated_at) VALUES (?1, ?2, ?3, ?4)\n"
    "             ON CONFLICT (ns, key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at";
static_assert(kSetSql.size() == 173);
inline constexpr std::string_view kListSql = "SELECT key, value FROM kv WHERE ns = ?1 ORDER BY key";
inline constexpr std::string_view kDeleteSql = "DELETE FROM kv WHERE ns = ?1 AND key = ?2";


inline constexpr char kStoreInvalidKey[] = "store_invalid_key";
inline constexpr char kStoreValueTooLarge[] = "store_value_too_large";
inline constexpr char kStoreUnavailable[] = "store_unavailable";
inline constexpr char kStoreFailed[] = "store_failed";

inline constexpr char kDatabaseFileName[] = "morvane.sqlite3";
inline constexpr std::size_t kMaxNameBytes = 256;         // ns and key: 1 to 256 bytes
inline constexpr std::size_t kMaxValueBytes = 4'194'304;  // value: 0 to 4 MiB
inline constexpr int kBusyTimeoutMs = 5000;

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Milliseconds since 1970-01-01T00:00:00Z, truncated; 0 for a time before 1970.
int64_t updated_at_ms(std::chrono::system_clock::time_point now);

struct StoreOptions {
  WallClock clock = [] { return std::chrono::system_clock::now(); };
  int busy_timeout_ms = kBusyTimeoutMs;
};

// Thread-safe. The connection is used only under the lock, for one statement
// at a time; a holder that throws leaves the lock broken, and every later
// command answers "store_unavailable", as it does when the connection is
// empty. An empty connection stays empty for the whole run.
class StoreState {
 public:
  // The open connection and its four statements, each prepared on first use
  // and kept for the connection's life. Members go in reverse: the
  // statements are finalized before the connection closes.
  struct Session {
    explicit Session(SqliteDb d) : db(std::move(d)) {}
    sqlite3* get() const { return db.get(); }
    SqliteDb db;
    std::array<SqliteStmt, 4> statements;
  };
  using Connection = std::optional<Session>;

  // An unavailable store.
  StoreState() = default;
  StoreState(SqliteDb db, WallClock clock);
  StoreState(const StoreState&) = delete;
  StoreState& operator=(const StoreState&) = delete;

  base::Guarded<Connection>& connection() { return connection_; }
  std::chrono::system_clock::time_point now() const { return clock_(); }

 private:
  base::Guarded<Connection> connection_;
  WallClock clock_ = [] { return std::chrono::system_clock::now(); };
};

// Creates `folder` with its missing parents, opens or creates
// "morvane.sqlite3" in it and runs the schema batch (WAL journal, synchronous
// NORMAL, table kv, user_version 1). Never fails: no folder, or any failure on
// the way, gives a state without a connection, silently; whatever earlier
// steps made on disk stays. Shared by the registry and the commands.
std::shared_ptr<StoreState> store_open(std::optional<std::filesystem::path> folder,
                                       StoreOptions options = {});

// The value, or nullopt when the namespace holds no such key.
// "store_invalid_key", "store_unavailable", "store_failed" (also for a stored
// value that is not text or not valid UTF-8).
base::Result<std::optional<std::string>> store_get(StoreState& state, std::string_view ns,
                                                   std::string_view key);

// Inserts or replaces the value, stamped with the wall clock.
// "store_invalid_key", then "store_value_too_large", "store_unavailable", "store_failed".
base::Result<void> store_set(StoreState& state, std::string_view ns, std::string_view key,
                             std::string_view value);

// Every (key, value) of the namespace in byte order of the keys; nothing
// partial on failure. "store_invalid_key", "store_unavailable", "store_failed".
base::Result<std::vector<std::pair<std::string, std::string>>> store_list(StoreState& state,
                                                                          std::string_view ns);

// Removes the entry if there is one; an absent key is no error.
// "store_invalid_key", "store_unavailable", "store_failed".
base::Result<void> store_delete(StoreState& state, std::string_view ns, std::string_view key);

// store_get's success value as JSON: the value as a string, or null. Fails
// with the writer's message when the text is not valid UTF-8.
base::Result<std::string> store_get_response_body(const std::optional<std::string>& value);

// store_list's success value as JSON: [["a","x"],["b","y"]], [] when empty.
// Fails with the writer's message when a text is not valid UTF-8.
base::Result<std::string> store_list_response_body(
    const std::vector<std::pair<std::string, std::string>>& pairs);

// Tests only: breaks the lock as a failed holder would.
void break_lock_for_testing(StoreState& state);

}  // namespace kv_store
