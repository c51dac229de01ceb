/*
 * Checks the embedded asset tables against the files they were generated from, and the tool that
 * generates them. The table tests read the fixture folder from disk and compare it with what
 * lookup, decompression and the CSP hash lists return; damaged or partial tables are made by
 * copying a good table's maps and swapping single parts. The tool tests run the generator as a
 * child process and look at its exit status and output file. The maps refer to storage they do not
 * own, so each test keeps its altered entries alive as long as the table using them.
 */
#include "config/assets.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fakes/temp_folder.h"

namespace config {
EmbeddedAssets embedded_fixture_site();
EmbeddedAssets embedded_fixture_no_index();
}  // namespace config

namespace config {
namespace {

namespace fs = std::filesystem;

const fs::path kSiteDir = MORVANE_FIXTURE_SITE_DIR;
const fs::path kSiteTable = MORVANE_FIXTURE_SITE_TABLE;  // the build's generated source
const char* const kTool = MORVANE_EMBED_ASSETS_TOOL;

// Binary mode keeps the bytes exact, which the round trip and the hashes depend on. A file that
// cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every file of the fixture folder, by asset path.
std::map<std::string, std::string> fixture_files() {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(kSiteDir)) {
    if (e.is_regular_file()) {
      std::string path = "/";
      // The relative path with forward slashes follows the leading "/", so assets/main.js below
      // the fixture folder becomes "/assets/main.js", the form the table uses.
      path += e.path().lexically_relative(kSiteDir).generic_string();
      files[path] = read_file(e.path());
    }
  }
  return files;
}

// Computes the expected hash independently of the table: SHA-256 of the raw bytes, in standard
// base64 with padding, wrapped in the single quotes that a CSP source expression needs.
std::string csp_sha256(const std::string& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // The libsodium length macro counts the terminating zero, so the buffer can be read as a C
  // string below.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// A copy of a table whose entry `path` has other stored bytes; storage is
// owned by the fixture and outlives the table.
struct AlteredTable {
  std::vector<AssetEntry> entries;
  std::string stored;
  // Declared last, so it is destroyed before the entries and bytes it refers to. Keep an
  // AlteredTable where it was built: a copy's table would still refer to the first object's
  // members.
  EmbeddedAssets table;

  AlteredTable(const EmbeddedAssets& base, std::string_view path, std::string new_stored)
      : entries(base.asset_list().begin(), base.asset_list().end()), stored(std::move(new_stored)) {
    for (AssetEntry& e : entries) {
      // Points the entry at the member, not at the constructor's parameter, which is gone once
      // construction ends.
      if (e.path == path) e.stored = stored;
    }
    // The other parts of the map come from the base table unchanged, and the copied entries keep
    // their order, so lookup still lands on the same index and the stored bytes are the one
    // difference.
    AssetMap map = base.asset_map();
    map.entries = entries;
    table = EmbeddedAssets(map, base.global_hashes(), base.page_map());
  }
};

TEST(EmbeddedAssets, EveryFixturePathLandsOnItsOwnEntry) {
  const EmbeddedAssets assets = embedded_fixture_site();
  const auto files = fixture_files();
  std::set<std::string> listed;
  for (const AssetEntry& e : assets.asset_list()) {
    SCOPED_TRACE(std::string(e.path));
    listed.insert(std::string(e.path));
    const auto found = assets.asset_lookup(e.path);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->data(), e.stored.data());  // this very entry, not an equal copy
  }
  std::set<std::string> expected;
  for (const auto& [path, content] : files) expected.insert(path);
  EXPECT_EQ(listed, expected);
  // The set above would hide a path listed twice; comparing the counts catches it.
  EXPECT_EQ(assets.asset_list().size(), files.size());
}

TEST(EmbeddedAssets, NearMissesFindNothing) {
  const EmbeddedAssets assets = embedded_fixture_site();
  // Two hits first, so that the misses below cannot pass merely because the table finds nothing.
  ASSERT_TRUE(assets.asset_lookup("/index.html"));
  ASSERT_TRUE(assets.asset_lookup("/assets/Logo.svg"));
  // The variants differ from real paths in case, slashes, length or an undecoded escape. Lookup
  // has to compare the full path, since a hash of an unknown path can still lead to some entry.
  for (const char* miss : {"index.html", "/Index.html", "/INDEX.HTML", "/assets/logo.svg", "/index.html/",
                           "//index.html", "/index.htm", "/index.html ", "/assets", "/", "", "/index.html%00"}) {
    SCOPED_TRACE(miss);
    EXPECT_FALSE(assets.asset_lookup(miss).has_value());
    EXPECT_FALSE(assets.asset_get(miss).has_value());
  }
  // "/index.html" has 11 characters, so a length of 12 includes the zero byte. The loop above
  // could not test this, because a const char* ends at the zero.
  EXPECT_FALSE(assets.asset_lookup(std::string_view("/index.html\0", 12)).has_value());
}

TEST(EmbeddedAssets, RoundTripIsByteExact) {
  const EmbeddedAssets assets = embedded_fixture_site();
  const auto files = fixture_files();
  ASSERT_GE(files.at("/data/noise.bin").size(), 3 * 4096u);  // spans several pieces
  for (const auto& [path, content] : files) {
    SCOPED_TRACE(path);
    const auto got = assets.asset_get(path);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, content);
    // Stored bytes are a Brotli stream, not the file itself.
    if (content.size() > 64) {
      EXPECT_NE(*assets.asset_lookup(path), content);
    }
  }
}

TEST(EmbeddedAssets, DamagedStoredBytesGiveNone) {
  const EmbeddedAssets base = embedded_fixture_site();
  for (const char* path : {"/data/noise.bin", "/index.html"}) {
    const std::string good(*base.asset_lookup(path));
    // With at least 9 bytes the middle index is 4 or more, so the two changes below hit different
    // bytes and index 1 exists.
    ASSERT_GT(good.size(), 8u);
    std::string flipped = good;
    flipped[good.size() / 2] = static_cast<char>(flipped[good.size() / 2] ^ 0x5a);
    flipped[1] = static_cast<char>(flipped[1] ^ 0xff);
    struct Case {
      const char* name;
      std::string stored;
    };
    const Case cases[] = {
        {.name = "truncated by one byte", .stored = good.substr(0, good.size() - 1)},
        {.name = "truncated to half", .stored = good.substr(0, good.size() / 2)},
        {.name = "empty", .stored = ""},
        {.name = "bytes after the stream", .stored = good + "x"},
        {.name = "corrupted", .stored = flipped},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      AlteredTable altered(base, path, c.stored);
      // Lookup hands out the stored bytes without decoding them, so it still succeeds; the damage
      // has to show up in asset_get, which must return nothing rather than partial content.
      EXPECT_TRUE(altered.table.asset_lookup(path).has_value());
      EXPECT_FALSE(altered.table.asset_get(path).has_value());
    }
    // The control case: undamaged bytes go through the same rebuilding and decode, so the failures
    // above come from the damage and not from AlteredTable.
    AlteredTable same(base, path, good);
    EXPECT_TRUE(same.table.asset_get(path).has_value());
  }
}

TEST(EmbeddedAssets, EmptyTablesAnswerNone) {
  const EmbeddedAssets empty;
  EXPECT_FALSE(empty.asset_lookup("/index.html"));
  EXPECT_FALSE(empty.asset_get("/index.html"));
  EXPECT_TRUE(empty.asset_list().empty());
  EXPECT_TRUE(empty.asset_csp_hashes("/index.html").empty());

  // Entries but no displacement pairs: still none, never a division by zero.
  const EmbeddedAssets base = embedded_fixture_site();
  // Changes a copy of the map; the fixture table keeps its pairs.
  AssetMap no_pairs = base.asset_map();
  no_pairs.pairs = {};
  const EmbeddedAssets table(no_pairs, {}, PageHashMap{});
  EXPECT_FALSE(table.asset_lookup("/index.html"));
  EXPECT_FALSE(table.asset_get("/index.html"));
}

TEST(EmbeddedAssets, ScriptHashesCoverEveryScriptInPathOrder) {
  const EmbeddedAssets assets = embedded_fixture_site();
  const auto files = fixture_files();
  std::vector<CspSourceHash> want;
  for (const auto& [path, content] : files) {  // std::map: sorted paths
    // Files are visited in sorted path order and the vectors are compared element by element
    // below, so the order of the hashes is tested along with their values.
    if (path.ends_with(".js") || path.ends_with(".mjs")) want.push_back({CspSourceHash::kScript, csp_sha256(content)});
  }
  ASSERT_EQ(want.size(), 3u);
  // copy.js and main.js are identical: two entries, one text.
  EXPECT_EQ(want[0].source, want[1].source);

  EXPECT_EQ(assets.asset_csp_hashes("/index.html"), want);
  for (const CspSourceHash& h : assets.asset_csp_hashes("/index.html")) {
    // The length is 8 characters for the opening quote and "sha256-", 44 for the base64 of 32
    // bytes, and 1 for the closing quote.
    EXPECT_EQ(h.source.size(), 53u);
    EXPECT_EQ(h.source.back(), '\'');
  }
  // Pages without their own list, and any other path, still get the global list.
  EXPECT_EQ(assets.asset_csp_hashes("/docs/index.html"), want);
  EXPECT_EQ(assets.asset_csp_hashes("/nowhere"), want);
}

TEST(EmbeddedAssets, PageMapHoldsEveryHtmlPageWithItsOwnList) {
  const EmbeddedAssets assets = embedded_fixture_site();
  std::set<std::string> pages;
  for (const PageHashEntry& e : assets.page_map().entries) {
    pages.insert(std::string(e.path));
    EXPECT_TRUE(e.hashes.empty());
    // Compares addresses: find must return this entry of the map, not one with equal contents.
    EXPECT_EQ(assets.page_map().find(e.path), &e);
  }
  EXPECT_EQ(pages, (std::set<std::string>{"/about.html", "/docs/index.html", "/index.html"}));
  EXPECT_EQ(assets.page_map().hash_key, assets.asset_map().hash_key);
  EXPECT_EQ(assets.page_map().find("/assets/main.js"), nullptr);

  // A page's own hashes follow the global ones.
  const CspHashRef own[] = {{CspSourceHash::kStyle, "'sha256-own'"}};
  // The entries are copied so that one can be changed. The new map refers to this vector and to
  // the array above, and both must outlive with_own.
  std::vector<PageHashEntry> entries(assets.page_map().entries.begin(), assets.page_map().entries.end());
  for (PageHashEntry& e : entries) {
    if (e.path == "/about.html") e.hashes = own;
  }
  PageHashMap pages_map = assets.page_map();
  pages_map.entries = entries;
  const EmbeddedAssets with_own(assets.asset_map(), assets.global_hashes(), pages_map);
  const auto hashes = with_own.asset_csp_hashes("/about.html");
  // Three global script hashes plus the page's own style hash. The other pages keep three, as the
  // last check shows.
  ASSERT_EQ(hashes.size(), 4u);
  EXPECT_EQ(hashes.back(), (CspSourceHash{CspSourceHash::kStyle, "'sha256-own'"}));
  EXPECT_EQ(with_own.asset_csp_hashes("/index.html").size(), 3u);
}

TEST(EmbeddedAssets, TableWithoutPagesOrScripts) {
  const EmbeddedAssets assets = embedded_fixture_no_index();
  EXPECT_EQ(assets.asset_get("/a.css"), "p { }\n");
  EXPECT_FALSE(assets.asset_lookup("/index.html"));
  EXPECT_TRUE(assets.page_map().entries.empty());
  EXPECT_EQ(assets.asset_csp_hashes("/a.css").size(), 1u);  // b.js
}

TEST(EmbeddedAssets, DistTableHasTheEntryPage) {
  const EmbeddedAssets assets = embedded_dist_assets();
  const auto page = assets.asset_get("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("<title>Morvane</title>"), std::string::npos);
  EXPECT_TRUE(assets.asset_get("/assets/app.js"));
  EXPECT_TRUE(assets.asset_get("/assets/app.css"));
  EXPECT_EQ(assets.asset_csp_hashes("/index.html").size(), 1u);
}

// Runs the asset tool without a shell; its exit status, -1 if it did not end normally.
int run_tool(const fs::path& folder, const fs::path& output) {
  // The texts are made before the fork, so the child has no strings to build and merely passes
  // pointers to execl.
  const std::string folder_text = folder.string();
  const std::string output_text = output.string();
  const pid_t pid = fork();
  if (pid == 0) {
    // Hides the tool's error output, which is expected in the refusal tests. If /dev/null cannot
    // be opened, the child goes on with the inherited stream.
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    execl(kTool, kTool, folder_text.c_str(), output_text.c_str(), "embedded_test_assets", static_cast<char*>(nullptr));
    // Reached only if execl failed. _exit skips the exit handlers and stdio buffers inherited from
    // the test process, which exit would run and flush a second time.
    _exit(127);
  }
  int status = 0;
  // The order matters: after a failed fork pid is -1, and waitpid(-1) would wait for any child.
  // WIFEXITED is read only once waitpid has filled in status.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class EmbedAssetsTool : public ::testing::Test {
 protected:
  // Must stay before dir_, whose initialiser calls folder_.path(); members are initialised in
  // declaration order.
  fakes::TempFolder folder_{"embed_assets_test"};
  const fs::path dir_ = folder_.path();
};

TEST_F(EmbedAssetsTool, OutputDependsOnlyOnTheFiles) {
  ASSERT_EQ(run_tool(kSiteDir, dir_ / "a.cc"), 0);
  ASSERT_EQ(run_tool(kSiteDir, dir_ / "b.cc"), 0);
  const std::string a = read_file(dir_ / "a.cc");
  // Compares whole files, so an output path, a time or a directory listing order that leaked into
  // the generated source would fail here.
  EXPECT_EQ(a, read_file(dir_ / "b.cc"));
  // The build's table differs only in its function's name.
  std::string built = read_file(kSiteTable);
  const std::string name = "embedded_fixture_site()";
  const size_t at = built.find(name);
  ASSERT_NE(at, std::string::npos);
  built.replace(at, name.size(), "embedded_test_assets()");
  EXPECT_EQ(a, built);
}

TEST_F(EmbedAssetsTool, RefusesPathsTheTableCannotHold) {
  for (const char* name : {"has space.txt", "100%.txt", "back\\slash.txt", "caf\xc3\xa9.txt", "tab\t.txt",
                           "sub dir/a.txt"}) {
    SCOPED_TRACE(name);
    const fs::path folder = dir_ / "in";
    // Each round starts with an empty folder, so a refusal is caused by this round's name and not
    // by one left over. Removing a folder that does not exist yet is no error.
    fs::remove_all(folder);
    const fs::path file = folder / name;
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the tool runs.
    std::ofstream(file) << "x";
    // An acceptable file beside the bad one shows that a single bad name fails the whole run
    // instead of being skipped.
    std::ofstream(folder / "ok.txt") << "fine";
    // Exactly 1 is required, so a tool that could not be started (127) or that crashed (-1) does
    // not pass as a refusal.
    EXPECT_EQ(run_tool(folder, dir_ / "out.cc"), 1);
    EXPECT_FALSE(fs::exists(dir_ / "out.cc"));
  }
  EXPECT_NE(run_tool(dir_ / "missing", dir_ / "out.cc"), 0);
  EXPECT_FALSE(fs::exists(dir_ / "out.cc"));
}

}  // namespace
}  // namespace config
