/*
 * Runs the kv_store calls against real SQLite files in a temporary folder. Most tests open a store
 * through the fixture, compare the code strings its commands return, and read or change the same
 * file through a second, plain connection, so that both the answers and what lies on disk are
 * checked. Opening hands back a store even when the database cannot be used; the trouble then
 * shows in the answers of the commands. Two tests take the store's connection lock themselves, one
 * to query its connection and one to see which calls wait for it. The time stamp and the JSON
 * answer bodies are also tested without a database.
 */
#include "kv_store/kv_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/temp_folder.h"

namespace kv_store {
namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using std::chrono::milliseconds;
using std::chrono::system_clock;


// A second, plain connection to a database file, for what the store never
// does: writing rows of another type, reading schema and updated_at.
class RawDb {
 public:
  // SQLITE_OPEN_CREATE lets a test lay down a database before the store sees it. SQLite creates
  // the file but not its folder, so the folder must exist by then.
  explicit RawDb(const fs::path& file) {
    if (sqlite3_open_v2(file.c_str(), db_.out(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      throw std::runtime_error("open failed");
    }
  }
  void exec(const std::string& sql) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &msg);
    // The message belongs to SQLite and stays null on success. It is copied and freed before the
    // throw, so the failing path does not leak it.
    std::string text = msg != nullptr ? msg : "";
    sqlite3_free(msg);
    if (rc != SQLITE_OK) throw std::runtime_error(sql + ": " + text);
  }
  // Every row of the query, columns read as text and joined with '|', rows with ';'.
  std::string query(const std::string& sql) { return query_on(db_.get(), sql); }

  // Static, so that a test can also query the store's own connection, which matters for settings
  // that each connection holds for itself. The rows ("a", NULL) and ("b", 1) come out as
  // "a|NULL;b|1"; a stored text "NULL" would look the same as a null.
  static std::string query_on(sqlite3* db, const std::string& sql) {
    SqliteStmt stmt;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, stmt.out(), nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
    }
    std::string out;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      if (!out.empty()) out += ';';
      for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) {
        if (i > 0) out += '|';
        const auto* text = sqlite3_column_text(stmt.get(), i);
        out += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
      }
    }
    // The loop ends on any code but a row. Without this check, a query broken off by an error
    // would pass for one with fewer rows.
    if (rc != SQLITE_DONE) throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
    return out;
  }

 private:
  SqliteDb db_;
};

// Reads the raw bytes. A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs every command once and collects the codes (or "ok").
std::vector<std::string> all_command_codes(StoreState& s, std::string_view ns = "n") {
  // Generic because the four results carry different value types. The braced list below runs from
  // left to right: the get comes before the set and still counts as "ok" when the key is absent,
  // and the delete comes last, so a working store is left without "k".
  auto code = [](const auto& r) { return r.ok() ? std::string("ok") : r.error(); };
  return {code(store_get(s, ns, "k")), code(store_set(s, ns, "k", "v")), code(store_list(s, ns)),
          code(store_delete(s, ns, "k"))};
}

// One entry for each command, in the order all_command_codes runs them.
const std::vector<std::string> kAllUnavailable(4, kStoreUnavailable);
const std::vector<std::string> kAllInvalidKey(4, kStoreInvalidKey);

// GoogleTest builds a new fixture for each test, so no test sees another's database.
class KvStoreTest : public ::testing::Test {
 protected:
  // The fixture does not create "data" itself; store_open does. A RawDb on this path therefore has
  // to come after open().
  fs::path db_path() const { return dir_.path() / "data" / kDatabaseFileName; }
  // Each call opens the same database file, so calling it again within a test is a reopen.
  std::shared_ptr<StoreState> open(StoreOptions options = {}) {
    return store_open(dir_.path() / "data", std::move(options));
  }
  fakes::TempFolder dir_{"kv_store_test"};
};

TEST_F(KvStoreTest, OpenCreatesMissingParentsAndTheSchema) {
  const fs::path folder = dir_.path() / "a" / "b" / "c";
  auto s = store_open(folder);
  ASSERT_TRUE(fs::is_regular_file(folder / kDatabaseFileName));
  EXPECT_EQ(all_command_codes(*s), (std::vector<std::string>{"ok", "ok", "ok", "ok"}));

  RawDb raw(folder / kDatabaseFileName);
  // WAL mode is recorded in the database file, which is why a second connection can see it.
  EXPECT_EQ(raw.query("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.query("PRAGMA user_version"), "1");
  // A single schema row also shows that there is no separate index beside the table.
  EXPECT_EQ(raw.query("SELECT type, name FROM sqlite_schema"), "table|kv");
  // wr is 1 for a table declared WITHOUT ROWID, and ncol counts its four columns.
  EXPECT_EQ(raw.query("SELECT wr, ncol FROM pragma_table_list WHERE name = 'kv'"), "1|4");
  // The last field is the column's place in the primary key, with 0 for none: ns comes first, then
  // key, so the rows of one namespace lie together.
  EXPECT_EQ(raw.query("SELECT name, type, \"notnull\", pk FROM pragma_table_info('kv')"),
            "ns|TEXT|1|1;key|TEXT|1|2;value|TEXT|1|0;updated_at|INTEGER|1|0");

  // Synchronous NORMAL belongs to the store's own connection.
  auto lock = s->connection().lock();
  // Two things can be absent here: the lock itself, and the connection it guards. The lock is then
  // held to the end of the test, so a store call that needs it must not be added below.
  ASSERT_TRUE(lock && (*lock)->has_value());
  // SQLite keeps this setting per connection, so RawDb would report its own. 1 stands for NORMAL.
  EXPECT_EQ(RawDb::query_on((**lock)->get(), "PRAGMA synchronous"), "1");
}

TEST_F(KvStoreTest, UnopenableStoresAnswerUnavailableToEveryCommand) {
  const fs::path root = dir_.path();
  std::ofstream(root / "plain_file") << "x";
  // A folder stands where the database file should be.
  fs::create_directories(root / "db_is_dir" / kDatabaseFileName);
  fs::create_directories(root / "not_db");
  const std::string garbage(4096, 'g');
  std::ofstream(root / "not_db" / kDatabaseFileName, std::ios::binary) << garbage;

  struct Case {
    const char* name;
    std::optional<fs::path> folder;
  };
  // The zero-byte path passes its length explicitly: "/zero" is 5 bytes, the zero byte 1 and
  // "tail" 4, which makes 10. Without the length, the string would already end after "/zero".
  const Case cases[] = {
      {.name = "no folder", .folder = std::nullopt},
      {.name = "folder is a regular file", .folder = root / "plain_file"},
      {.name = "folder below a regular file", .folder = root / "plain_file" / "sub"},
      {.name = "database path is a folder", .folder = root / "db_is_dir"},
      {.name = "file is not a database", .folder = root / "not_db"},
      {.name = "folder is not UTF-8", .folder = root / "bad\xff"},
      {.name = "folder holds a zero byte", .folder = fs::path(root.string() + std::string("/zero\0tail", 10))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = store_open(c.folder);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(all_command_codes(*s), kAllUnavailable);
    // Argument checks still come first.
    EXPECT_EQ(all_command_codes(*s, ""), kAllInvalidKey);
  }
  // A failed open must not overwrite or truncate a file that is not a database.
  EXPECT_EQ(read_file(root / "not_db" / kDatabaseFileName), garbage);
  EXPECT_FALSE(fs::exists(root / "zero")) << "a truncated path must not be created";
}

TEST_F(KvStoreTest, ValuesSurviveAReopenAndAForeignTableIsLeftAlone) {
  {
    // The inner block closes the store before the raw connection changes the file, so the next
    // open starts from what is on disk.
    auto s = open();
    ASSERT_TRUE(store_set(*s, "n", "k", "kept").ok());
  }
  RawDb(db_path()).exec("PRAGMA user_version = 7");
  {
    auto s = open();
    auto got = store_get(*s, "n", "k");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, std::optional<std::string>("kept"));
  }
  // Opening put the version back from 7 to 1 while the row stayed, so another version number does
  // not make the store start afresh.
  EXPECT_EQ(RawDb(db_path()).query("PRAGMA user_version"), "1");

  // A kv table of another shape is kept as it is; the commands then fail.
  fs::create_directories(dir_.path() / "other");
  const fs::path other = dir_.path() / "other" / kDatabaseFileName;
  RawDb(other).exec("CREATE TABLE kv (a, b)");
  auto s = store_open(dir_.path() / "other");
  // The code is kStoreFailed and not kStoreUnavailable: the database did open, and only the work
  // on this table fails.
  EXPECT_EQ(all_command_codes(*s),
            (std::vector<std::string>{kStoreFailed, kStoreFailed, kStoreFailed, kStoreFailed}));
  EXPECT_EQ(RawDb(other).query("SELECT sql FROM sqlite_schema WHERE name = 'kv'"), "CREATE TABLE kv (a, b)");
}

TEST_F(KvStoreTest, NameLengthsCountBytes) {
  auto s = open();
  const std::string k256(256, 'k'), k257(257, 'k');
  std::string euro86;
  // Counted in characters, 86 would be well within the limit of 256; counted in bytes, 86 * 3 =
  // 258 is over it.
  for (int i = 0; i < 86; ++i) euro86 += "\xE2\x82\xAC";  // 86 characters, 258 bytes
  struct Case {
    const char* name;
    std::string ns, key;
    const char* want;
  };
  const Case cases[] = {
      {.name = "one byte each", .ns = "n", .key = "k", .want = "ok"},
      {.name = "256-byte ns and key", .ns = k256, .key = k256, .want = "ok"},
      {.name = "empty ns", .ns = "", .key = "k", .want = kStoreInvalidKey},
      {.name = "empty key", .ns = "n", .key = "", .want = kStoreInvalidKey},
      {.name = "257-byte ns", .ns = k257, .key = "k", .want = kStoreInvalidKey},
      {.name = "257-byte key", .ns = "n", .key = k257, .want = kStoreInvalidKey},
      {.name = "86 three-byte characters", .ns = "n", .key = euro86, .want = kStoreInvalidKey},
  };
  auto code = [](const auto& r) { return r.ok() ? std::string("ok") : r.error(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the accepted names the get finds the row just set, and the delete removes it again.
    EXPECT_EQ(code(store_set(*s, c.ns, c.key, "v")), c.want);
    EXPECT_EQ(code(store_get(*s, c.ns, c.key)), c.want);
    EXPECT_EQ(code(store_delete(*s, c.ns, c.key)), c.want);
  }
  // store_list looks at ns only.
  EXPECT_TRUE(store_list(*s, k256).ok());
  EXPECT_EQ(store_list(*s, k257).error(), kStoreInvalidKey);
  EXPECT_EQ(store_list(*s, "").error(), kStoreInvalidKey);
}

TEST_F(KvStoreTest, ValueLimitAndEmptyValues) {
  auto s = open();
  const std::string max(kMaxValueBytes, 'v');
  ASSERT_TRUE(store_set(*s, "n", "max", max).ok());
  auto got = store_get(*s, "n", "max");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, max);

  const std::string over(kMaxValueBytes + 1, 'v');
  EXPECT_EQ(store_set(*s, "n", "over", over).error(), kStoreValueTooLarge);
  // With both arguments wrong, the key error wins over the size error.
  EXPECT_EQ(store_set(*s, "", "over", over).error(), kStoreInvalidKey);
  // The refused set left no row behind.
  EXPECT_EQ(*store_get(*s, "n", "over"), std::nullopt);

  // An empty value is a value, also when its view has no data pointer.
  ASSERT_TRUE(store_set(*s, "n", "empty", "").ok());
  // SQLite binds a null text pointer as NULL, which the NOT NULL value column would refuse, so
  // this case differs from the empty literal above.
  ASSERT_TRUE(store_set(*s, "n", "empty_view", std::string_view()).ok());
  EXPECT_EQ(*store_get(*s, "n", "empty"), std::optional<std::string>(""));
  EXPECT_EQ(*store_get(*s, "n", "empty_view"), std::optional<std::string>(""));
}

TEST_F(KvStoreTest, ArgumentErrorsAreAnsweredWithoutTheLock) {
  auto s = open();
  const std::string over(kMaxValueBytes + 1, 'v');
  // The futures are declared before the lock is taken, so an assertion that
  // returns early lets the lock go before their ends wait for their threads.
  std::future<std::vector<std::string>> refused;
  std::future<bool> waiting;
  auto held = s->connection().lock();
  ASSERT_TRUE(held);

  // The calls run on another thread because this one holds the lock. If a refused call waited for
  // it, the timed wait below would report that instead of hanging the test.
  refused = std::async(std::launch::async, [&] {
    return std::vector<std::string>{store_set(*s, "n", "k", over).error(), store_set(*s, "", "k", over).error(),
                                    store_get(*s, "n", "").error(), store_list(*s, "").error(),
                                    store_delete(*s, std::string(257, 'n'), "k").error()};
  });
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(refused.get(), (std::vector<std::string>{kStoreValueTooLarge, kStoreInvalidKey, kStoreInvalidKey,
                                                     kStoreInvalidKey, kStoreInvalidKey}));

  // A valid call does wait for the lock.
  waiting = std::async(std::launch::async, [&] { return store_set(*s, "n", "k", "v").ok(); });
  // The set cannot finish while the lock is held, so a slow machine does not make this check fail.
  EXPECT_EQ(waiting.wait_for(milliseconds(200)), std::future_status::timeout);
  // The lock has to go before get(), which would otherwise wait forever.
  held.reset();
  EXPECT_TRUE(waiting.get());
}

TEST_F(KvStoreTest, BrokenLockAnswersUnavailable) {
  auto s = open();
  // The store works before the lock is broken, so the codes that follow come from the lock and not
  // from a failed open.
  ASSERT_TRUE(store_set(*s, "n", "k", "v").ok());
  break_lock_for_testing(*s);
  EXPECT_EQ(all_command_codes(*s), kAllUnavailable);
  EXPECT_EQ(all_command_codes(*s, ""), kAllInvalidKey);
  EXPECT_EQ(store_set(*s, "n", "k", std::string(kMaxValueBytes + 1, 'v')).error(), kStoreValueTooLarge);
}

TEST_F(KvStoreTest, ListsKeysInByteOrderPerNamespace) {
  auto s = open();
  for (const char* key : {"b", "B", "a", "\xC3\xA4", "aa", "Z"}) {
    ASSERT_TRUE(store_set(*s, "n", key, std::string("v") + key).ok());
  }
  ASSERT_TRUE(store_set(*s, "m", "a", "other").ok());
  auto list = store_list(*s, "n");
  ASSERT_TRUE(list.ok());
  // Order by bytes: "B" (0x42) and "Z" (0x5A) come before "a" (0x61), "a" before the longer "aa",
  // and the two-byte character, which starts with 0xC3, last.
  EXPECT_EQ(*list, (Pairs{{"B", "vB"}, {"Z", "vZ"}, {"a", "va"}, {"aa", "vaa"}, {"b", "vb"},
                          {"\xC3\xA4", "v\xC3\xA4"}}));
  EXPECT_EQ(*store_list(*s, "m"), (Pairs{{"a", "other"}}));
  EXPECT_EQ(*store_list(*s, "none"), Pairs{});

  // Both namespaces hold a key "a"; deleting one must leave the other.
  ASSERT_TRUE(store_delete(*s, "m", "a").ok());
  EXPECT_EQ(*store_get(*s, "m", "a"), std::nullopt);
  EXPECT_EQ(*store_get(*s, "n", "a"), std::optional<std::string>("va"));
}

TEST_F(KvStoreTest, ReplaceKeepsOneRowAndRestampsIt) {
  // Declared before the store, whose clock holds a reference to it, so that it outlives the store.
  std::atomic<int64_t> now_ms{1'700'000'000'123};
  auto s = open({.clock = [&] { return system_clock::time_point(milliseconds(now_ms.load())); }});
  ASSERT_TRUE(store_set(*s, "n", "k", "first").ok());
  now_ms = 1'700'000'999'456;
  ASSERT_TRUE(store_set(*s, "n", "k", "second").ok());
  EXPECT_EQ(*store_get(*s, "n", "k"), std::optional<std::string>("second"));
  // A second row would show up after a ';', so this also proves that the first row was replaced.
  EXPECT_EQ(RawDb(db_path()).query("SELECT key, value, updated_at FROM kv"), "k|second|1700000999456");

  now_ms = -5000;  // a clock before 1970
  ASSERT_TRUE(store_set(*s, "n", "k", "third").ok());
  // Times before 1970 are stored as 0, not as a negative number.
  EXPECT_EQ(RawDb(db_path()).query("SELECT updated_at FROM kv"), "0");
}

TEST(StoreOpen, DefaultBusyTimeoutIsFiveSeconds) { EXPECT_EQ(kv_store::StoreOptions{}.busy_timeout_ms, 5000); }

TEST(UpdatedAt, TruncatesToWholeMillisecondsFrom1970) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds since_epoch;
    int64_t want;
  };
  // 1,999,999,999 ns are 1999.999999 ms and give 1999. Plain truncation would already turn -1 ns
  // into 0, but one day before 1970 would be -86,400,000 ms, so the last case needs the lower
  // bound of 0.
  const Case cases[] = {{.since_epoch = nanoseconds(0), .want = 0},
                        {.since_epoch = nanoseconds(1'999'999'999), .want = 1999},
                        {.since_epoch = nanoseconds(999'999), .want = 0},
                        {.since_epoch = nanoseconds(-1), .want = 0},
                        {.since_epoch = nanoseconds(-86'400'000'000'000), .want = 0}};
  for (const auto& c : cases) {
    // The cast is needed where the system clock ticks more coarsely than nanoseconds, since the
    // implicit conversion would then not compile.
    EXPECT_EQ(updated_at_ms(system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
                  c.since_epoch))),
              c.want)
        << c.since_epoch.count();
  }
}

TEST_F(KvStoreTest, DeleteAndGetOfAnAbsentKeySucceed) {
  auto s = open();
  EXPECT_TRUE(store_delete(*s, "n", "absent").ok());
  auto got = store_get(*s, "n", "absent");
  ASSERT_TRUE(got.ok());
  // Absence is a successful answer with an empty optional, not an error.
  EXPECT_EQ(*got, std::nullopt);
}

TEST_F(KvStoreTest, RowsWrittenByAnotherProgramThatAreNotUtf8TextFail) {
  auto s = open();
  ASSERT_TRUE(store_set(*s, "good", "k", "v").ok());
  struct Case {
    const char* name;
    const char* insert;
  };
  // CAST to TEXT keeps the bytes unchecked, which is how invalid text gets into the table. C3 28
  // is a lead byte without its continuation byte, ED A0 80 encodes the surrogate U+D800, and FF
  // occurs nowhere in UTF-8.
  const Case cases[] = {
      {.name = "blob value", .insert = "INSERT INTO kv VALUES ('n', 'k', X'00FF', 1)"},
      {.name = "value not UTF-8", .insert = "INSERT INTO kv VALUES ('n', 'k', CAST(X'C328' AS TEXT), 1)"},
      {.name = "surrogate in value", .insert = "INSERT INTO kv VALUES ('n', 'k', CAST(X'EDA080' AS TEXT), 1)"},
      {.name = "blob key", .insert = "INSERT INTO kv VALUES ('n', X'6B', 'v', 1)"},
      {.name = "key not UTF-8", .insert = "INSERT INTO kv VALUES ('n', CAST(X'FF' AS TEXT), 'v', 1)"},
  };
  RawDb raw(db_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the row of the case before, whose primary key could clash with the next one. The
    // "good" row lies in another namespace and stays.
    raw.exec("DELETE FROM kv WHERE ns = 'n'");
    raw.exec(c.insert);
    EXPECT_EQ(store_list(*s, "n").error(), kStoreFailed);
    // In the key cases no row has the text key "k", so a get would meet no bad row. The choice
    // hangs on the word "value" in the case's name, so a new case has to be named to match.
    if (std::string_view(c.name).find("value") != std::string_view::npos) {
      EXPECT_EQ(store_get(*s, "n", "k").error(), kStoreFailed);
    }
    // The connection stays usable.
    EXPECT_EQ(*store_list(*s, "good"), (Pairs{{"k", "v"}}));
  }

  // A table without declared types keeps an integer as an integer.
  fs::create_directories(dir_.path() / "untyped");
  // In the store's own table the TEXT column would turn 42 into the text "42"; without declared
  // types it remains an integer.
  RawDb(dir_.path() / "untyped" / kDatabaseFileName)
      .exec("CREATE TABLE kv (ns, key, value, updated_at, PRIMARY KEY (ns, key)) WITHOUT ROWID;"
            "INSERT INTO kv VALUES ('n', 'k', 42, 1)");
  auto untyped = store_open(dir_.path() / "untyped");
  EXPECT_EQ(store_get(*untyped, "n", "k").error(), kStoreFailed);
  EXPECT_EQ(store_list(*untyped, "n").error(), kStoreFailed);
}

TEST_F(KvStoreTest, WriterBusyBeyondTheTimeoutFailsAndChangesNothing) {
  // A short timeout spares the test the default wait of five seconds.
  auto s = open({.busy_timeout_ms = 300});
  ASSERT_TRUE(store_set(*s, "n", "k", "before").ok());
  RawDb other(db_path());
  // Holds the write lock from another connection until the COMMIT below.
  other.exec("BEGIN EXCLUSIVE");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(store_set(*s, "n", "k", "during").error(), kStoreFailed);
  // Shows that the set waited for the other writer instead of failing at once. The bound is a
  // little under the 300 ms timeout, to leave room for timer differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(250));
  other.exec("COMMIT");
  EXPECT_EQ(*store_get(*s, "n", "k"), std::optional<std::string>("before"));
  EXPECT_TRUE(store_set(*s, "n", "k", "after").ok());
  EXPECT_EQ(*store_get(*s, "n", "k"), std::optional<std::string>("after"));
}

TEST_F(KvStoreTest, DatabaseDescriptorsAreCloseOnExec) {
  auto s = open();
  ASSERT_TRUE(store_set(*s, "n", "k", "v").ok());  // the log and shared-memory files are open now
  std::vector<std::string> seen;
  DIR* fds = opendir("/proc/self/fd");
  ASSERT_NE(fds, nullptr);
  while (dirent* e = readdir(fds)) {
    // Skips "." and "..", which are not descriptors.
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    std::error_code ec;
    const fs::path target = fs::read_symlink(fs::path("/proc/self/fd") / e->d_name, ec);
    // Passes over descriptors outside the database's folder, among them the one opendir itself
    // uses. The paths are compared as text and the kernel reports resolved ones, so the temporary
    // folder's path must not run through a symbolic link.
    if (ec || target.parent_path() != db_path().parent_path()) continue;
    seen.push_back(target.filename().string());
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << target;
  }
  closedir(fds);
  std::sort(seen.begin(), seen.end());
  // readdir promises no order, hence the sort. Naming all three files also keeps the check above
  // from passing merely because nothing was found.
  EXPECT_EQ(seen, (std::vector<std::string>{"morvane.sqlite3", "morvane.sqlite3-shm", "morvane.sqlite3-wal"}));
}

TEST_F(KvStoreTest, RelativeFolderBeginningWithFileIsAPathNotAUri) {
  const fs::path cwd = fs::current_path();
  // The working folder belongs to the whole process, so it is put back before the results are
  // checked and other tests run.
  fs::current_path(dir_.path());
  // Read as a URI, "?mode=ro" would make the store read-only and name another file.
  auto s = store_open(fs::path("file:sub?mode=ro"));
  const bool set_ok = store_set(*s, "n", "k", "v").ok();
  fs::current_path(cwd);
  EXPECT_TRUE(set_ok);
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / "file:sub?mode=ro" / kDatabaseFileName));
}

TEST_F(KvStoreTest, ManyThreadsShareOneStore) {
  auto s = open();
  constexpr int kThreads = 8, kPerThread = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, because the loop variable changes while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The thread's number makes its keys its own ("3-17"), so each get must return exactly
        // what the same thread has just set, whatever the others do.
        const std::string key = std::to_string(t) + "-" + std::to_string(i);
        if (!store_set(*s, "n", key, key).ok()) ++failures;
        auto got = store_get(*s, "n", key);
        if (!got.ok() || *got != std::optional<std::string>(key)) ++failures;
        if (!store_list(*s, "n").ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads with 50 keys each leave 400 rows; a lost write would make it fewer.
  EXPECT_EQ(store_list(*s, "n")->size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(StoreResponseBody, WritesCompactJson) {
  // An absent value is written as null and an empty one as "", so the reader of the answer can
  // tell them apart.
  EXPECT_EQ(*store_get_response_body(std::nullopt), "null");
  EXPECT_EQ(*store_get_response_body(std::string()), "\"\"");
  EXPECT_EQ(*store_get_response_body(std::string("a\"b\nc\x01")), "\"a\\\"b\\nc\\u0001\"");
  EXPECT_FALSE(store_get_response_body(std::string("\xC3")).ok());

  EXPECT_EQ(*store_list_response_body({}), "[]");
  EXPECT_EQ(*store_list_response_body({{"a", "x"}, {"b", "y"}}), "[[\"a\",\"x\"],[\"b\",\"y\"]]");
  // A single invalid text fails the whole list; the valid pair before it is not returned alone.
  EXPECT_FALSE(store_list_response_body({{"a", "x"}, {"b", "\xFF"}}).ok());
}

TEST_F(KvStoreTest, StoredSpecialCharactersComeBackEscaped) {
  auto s = open();
  ASSERT_TRUE(store_set(*s, "n", "q", "say \"hi\"\nnext\x01").ok());
  ASSERT_TRUE(store_set(*s, "n", "u", "\xE2\x82\xAC \\").ok());
  auto list = store_list(*s, "n");
  ASSERT_TRUE(list.ok());
  // Quotes, backslashes and control characters are escaped, while the three-byte character passes
  // through as its own UTF-8 bytes.
  EXPECT_EQ(*store_list_response_body(*list),
            "[[\"q\",\"say \\\"hi\\\"\\nnext\\u0001\"],[\"u\",\"\xE2\x82\xAC \\\\\"]]");
}

// The four statements are prepared once and kept: a statement left in the
// middle of its rows, or bound to texts of an earlier call, must not leak
// into the next call.
TEST_F(KvStoreTest, KeptStatementsStartCleanAfterEveryCall) {
  auto s = open();
  ASSERT_TRUE(store_set(*s, "n", "a", "1").ok());
  ASSERT_TRUE(store_set(*s, "n", "b", "2").ok());
  ASSERT_TRUE(store_set(*s, "n", "c", "3").ok());
  RawDb raw(db_path());
  // A row that is not text stops the list in the middle of its rows.
  raw.exec("UPDATE kv SET value = x'ff' WHERE key = 'b'");
  // The list has already read "a" when it stops at "b". A statement that was not reset could carry
  // on from there in the next call, which has to return all three rows.
  EXPECT_EQ(store_list(*s, "n").error(), kStoreFailed);
  raw.exec("UPDATE kv SET value = '2' WHERE key = 'b'");
  auto listed = store_list(*s, "n");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 3u);

  // Against a plain map, over many mixed calls with fresh argument buffers.
  std::map<std::string, std::string> model;
  // The fixed seed repeats the same run, so the step number printed on a failure can be reached
  // again. With only 23 keys for 2000 steps, keys are often overwritten, deleted and read again.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    const std::string key = "k" + std::to_string(rng() % 23);
    switch (rng() % 4) {
      case 0: {
        // Lengths run from 0 to 39, so empty values occur and short ones follow longer ones, where
        // leftovers of an earlier text would show.
        const std::string value(rng() % 40, static_cast<char>('a' + rng() % 26));
        ASSERT_TRUE(store_set(*s, "m", key, value).ok());
        model[key] = value;
        break;
      }
      case 1: {
        auto got = store_get(*s, "m", key);
        ASSERT_TRUE(got.ok());
        auto it = model.find(key);
        const std::optional<std::string> want = it == model.end() ? std::nullopt : std::optional<std::string>(it->second);
        ASSERT_EQ(*got, want) << i;
        break;
      }
      case 2: {
        // The key may well be absent here, and the delete must succeed all the same.
        ASSERT_TRUE(store_delete(*s, "m", key).ok());
        model.erase(key);
        break;
      }
      default: {
        auto all = store_list(*s, "m");
        ASSERT_TRUE(all.ok());
        // The map drops the order of the list, so this compares contents only. The rows of
        // namespace "n" from above must not appear in it.
        const std::map<std::string, std::string> listed_now(all->begin(), all->end());
        ASSERT_EQ(listed_now, model) << i;
      }
    }
  }
}

}  // namespace
}  // namespace kv_store
