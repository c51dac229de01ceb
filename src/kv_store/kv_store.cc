#include "kv_store/kv_store.h"

#include <system_error>
#include <tuple>

#include "base/json_writer.h"
#include "base/utf8.h"

namespace kv_store {
namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
static_assert((kOpenFlags & ~SQLITE_OPEN_EXRESCODE) == 0x8046);

// The SQLite error itself is never passed on.
base::Error sqlite_failed(int /*rc*/) { return base::err(kStoreFailed); }

bool name_ok(std::string_view text) { return !text.empty() && text.size() <= kMaxNameBytes; }

// The database path as SQLite's zero-terminated UTF-8 file name, or nullopt
// when it cannot be written so. The connection honours URIs, so a relative
// path that happens to begin with "file:" is prefixed with "./" to name the
// same file rather than be read as a URI with a query.
std::optional<std::string> sqlite_file_name(const std::filesystem::path& path) {
  std::string name = path.native();
  if (name.empty() || name.find('\0') != std::string::npos || !base::is_valid_utf8(name)) {
    return std::nullopt;
  }
  if (name.compare(0, 5, "file:") == 0) name.insert(0, "./");
  return name;
}

enum class Sql : std::size_t { kGet, kSet, kList, kDelete };

constexpr std::array<std::string_view, 4> kStatements{kGetSql, kSetSql, kListSql, kDeleteSql};

// A statement of the session, prepared on first use and kept. The lease
// resets it and clears its bindings when it goes, so the next use starts
// clean and no bound text outlives the call that bound it.
class Lease {
 public:
  explicit Lease(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Lease(Lease&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)) {}
  ~Lease() {
    if (stmt_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
};

base::Result<Lease> statement(StoreState::Session& session, Sql which) {
  SqliteStmt& slot = session.statements[static_cast<std::size_t>(which)];
  if (slot.get() == nullptr) {
    const std::string_view sql = kStatements[static_cast<std::size_t>(which)];
    const int rc = sqlite3_prepare_v3(session.get(), sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, slot.out(), nullptr);
    if (rc != SQLITE_OK || slot.get() == nullptr) {
      slot.reset();
      return sqlite_failed(rc);
    }
  }
  return Lease(slot.get());
}

base::Result<void> bind_text(const Lease& stmt, int index, std::string_view text) {
  // A null pointer would bind SQL NULL; an empty text must stay an empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  const int rc = sqlite3_bind_text(stmt.get(), index, data, static_cast<int>(text.size()), SQLITE_STATIC);
  if (rc != SQLITE_OK) return sqlite_failed(rc);
  return base::ok();
}

// The text of column `col` of the current row, valid until the next step or
// reset; nullopt when it is not text, not valid UTF-8, or SQLite fails to
// hand it over. The column is looked up once and read through its value,
// which only this thread touches while the lock is held. Inline: a listing
// runs it twice for every row.
inline std::optional<std::string_view> column_text(sqlite3* db, const Lease& stmt, int col) {
  sqlite3_value* value = sqlite3_column_value(stmt.get(), col);
  if (sqlite3_value_type(value) != SQLITE_TEXT) return std::nullopt;
  const unsigned char* text = sqlite3_value_text(value);
  const int size = sqlite3_value_bytes(value);
  if (text == nullptr) {
    // A failed conversion also answers no text; the connection then reports
    // the allocation failure.
    if (size == 0 && sqlite3_errcode(db) != SQLITE_NOMEM) return std::string_view();
    return std::nullopt;
  }
  const std::string_view view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
  if (!base::is_valid_utf8(view)) return std::nullopt;
  return view;
}

// Runs a statement that yields no rows, to completion.
base::Result<void> step_done(const Lease& stmt) {
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_DONE) return sqlite_failed(rc);
  return base::ok();
}

using Lock = std::optional<base::Guarded<StoreState::Connection>::Locked>;

// The session under `lock`; nullptr when the lock is broken or the store has none.
StoreState::Session* open_connection(Lock& lock) {
  if (!lock || !(*lock)->has_value()) return nullptr;
  return &***lock;
}

}  // namespace

int64_t updated_at_ms(std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

StoreState::StoreState(SqliteDb db, WallClock clock)
    : connection_(Connection(std::in_place, std::move(db))) {
  if (clock) clock_ = std::move(clock);
}

std::shared_ptr<StoreState> store_open(std::optional<std::filesystem::path> folder, StoreOptions options) {
  auto empty = [] { return std::make_shared<StoreState>(); };
  if (!folder) return empty();
  // The file system would read such a path only up to the zero byte, and
  // create a folder of another name.
  if (folder->native().find('\0') != std::string::npos) return empty();

  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) return empty();

  const auto file_name = sqlite_file_name(*folder / kDatabaseFileName);
  if (!file_name) return empty();

  SqliteDb db;
  if (sqlite3_open_v2(file_name->c_str(), db.out(), kOpenFlags, nullptr) != SQLITE_OK) return empty();
  if (sqlite3_busy_timeout(db.get(), options.busy_timeout_ms) != SQLITE_OK) return empty();
  // Rows (the journal mode in force) are ignored; the first failing statement ends the batch.
  const std::string batch(kSchemaBatch);
  if (sqlite3_exec(db.get(), batch.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return empty();

  return std::make_shared<StoreState>(std::move(db), std::move(options.clock));
}

base::Result<std::optional<std::string>> store_get(StoreState& state, std::string_view ns,
                                                   std::string_view key) {
  if (!name_ok(ns) || !name_ok(key)) return base::err(kStoreInvalidKey);

  auto lock = state.connection().lock();
  StoreState::Session* session = open_connection(lock);
  if (session == nullptr) return base::err(kStoreUnavailable);
  sqlite3* db = session->get();

  TRY(const Lease stmt, statement(*session, Sql::kGet));
  TRY_VOID(bind_text(stmt, 1, ns));
  TRY_VOID(bind_text(stmt, 2, key));
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return sqlite_failed(rc);
  const auto value = column_text(db, stmt, 0);
  if (!value) return sqlite_failed(SQLITE_MISMATCH);
  return std::optional<std::string>(std::in_place, *value);
}

base::Result<void> store_set(StoreState& state, std::string_view ns, std::string_view key,
                             std::string_view value) {
  if (!name_ok(ns) || !name_ok(key)) return base::err(kStoreInvalidKey);
  if (value.size() > kMaxValueBytes) return base::err(kStoreValueTooLarge);

  auto lock = state.connection().lock();
  StoreState::Session* session = open_connection(lock);
  if (session == nullptr) return base::err(kStoreUnavailable);

  TRY(const Lease stmt, statement(*session, Sql::kSet));
  TRY_VOID(bind_text(stmt, 1, ns));
  TRY_VOID(bind_text(stmt, 2, key));
  TRY_VOID(bind_text(stmt, 3, value));
  const int rc = sqlite3_bind_int64(stmt.get(), 4, updated_at_ms(state.now()));
  if (rc != SQLITE_OK) return sqlite_failed(rc);
  return step_done(stmt);
}

base::Result<std::vector<std::pair<std::string, std::string>>> store_list(StoreState& state,
                                                                          std::string_view ns) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  if (!name_ok(ns)) return base::err(kStoreInvalidKey);

  auto lock = state.connection().lock();
  StoreState::Session* session = open_connection(lock);
  if (session == nullptr) return base::err(kStoreUnavailable);
  sqlite3* db = session->get();

  TRY(const Lease stmt, statement(*session, Sql::kList));
  TRY_VOID(bind_text(stmt, 1, ns));
  Pairs pairs;
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return sqlite_failed(rc);
    const auto key = column_text(db, stmt, 0);
    const auto value = key ? column_text(db, stmt, 1) : std::nullopt;
    if (!value) return sqlite_failed(SQLITE_MISMATCH);
    pairs.emplace_back(std::piecewise_construct, std::forward_as_tuple(*key), std::forward_as_tuple(*value));
  }
  return pairs;
}

base::Result<void> store_delete(StoreState& state, std::string_view ns, std::string_view key) {
  if (!name_ok(ns) || !name_ok(key)) return base::err(kStoreInvalidKey);

  auto lock = state.connection().lock();
  StoreState::Session* session = open_connection(lock);
  if (session == nullptr) return base::err(kStoreUnavailable);

  TRY(const Lease stmt, statement(*session, Sql::kDelete));
  TRY_VOID(bind_text(stmt, 1, ns));
  TRY_VOID(bind_text(stmt, 2, key));
  return step_done(stmt);
}

base::Result<std::string> store_get_response_body(const std::optional<std::string>& value) {
  base::JsonWriter w;
  w.optional_string(value ? &*value : nullptr);
  return std::move(w).finish();
}

base::Result<std::string> store_list_response_body(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  // The text's size when nothing needs escaping: ["k","v"] and a comma a
  // pair, and the brackets.
  std::size_t bytes = 2;
  for (const auto& [key, value] : pairs) bytes += key.size() + value.size() + 8;
  base::JsonWriter w;
  w.reserve(bytes);
  w.begin_array();
  for (const auto& [key, value] : pairs) w.begin_array().string(key).string(value).end_array();
  w.end_array();
  return std::move(w).finish();
}

void break_lock_for_testing(StoreState& state) {
  if (auto lock = state.connection().lock()) lock->poison();
}

}  // namespace kv_store
