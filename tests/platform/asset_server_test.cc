/*
 * Tests the path from a requested URL to an answer: finding an embedded asset, falling back to
 * other names, choosing its type and, for HTML pages, completing the content security policy with
 * hashes and fresh nonces. Servers are built from fixture tables and take their random source as a
 * function, so a test can pass a constant, a counter or the real source, depending on what it
 * compares. Later tests serve the same pages from several threads and make the kernel's random
 * source fail in a child process.
 */
#include "platform/asset_server.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <iterator>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/csp.h"

namespace config {
// Declared here by hand, so the signatures must match the definitions of the fixtures.
EmbeddedAssets embedded_server_fixture_site();
EmbeddedAssets embedded_server_fixture_no_index();
}  // namespace config

namespace platform {
namespace {

// The same number each time, for tests that do not compare nonces.
uint64_t fixed_random() { return 42; }

// Nonces of `text` ("'nonce-<digits>'") in order.
std::vector<std::string> nonces_in(const std::string& text) {
  std::vector<std::string> out;
  // 7 is the length of "'nonce-". In "'nonce-42'" the closing quote is at 9, so substr(7, 2) gives
  // "42".
  for (size_t pos = text.find("'nonce-"); pos != std::string::npos; pos = text.find("'nonce-", pos + 1)) {
    const size_t end = text.find('\'', pos + 7);
    out.push_back(text.substr(pos + 7, end - pos - 7));
  }
  return out;
}

// A path that names no file may still find one: /about gives /about.html, /docs gives
// /docs/index.html, and what remains unknown gets the entry page. An unknown path is thus answered
// with a page, not with an error, as long as the table has an entry page.
TEST(ServeAsset, ServingTable) {
  const config::EmbeddedAssets assets = config::embedded_server_fixture_site();
  struct Case {
    const char* name;
    const char* url_path;
    const char* want_path;
    const char* want_mime;
  };
  // Escapes are decoded exactly once. /%61bout.html becomes /about.html and is found, but
  // /%2561bout.html becomes /%61bout.html, which names no file and ends at the entry page.
  // Separators are recognised after decoding, so %2F and %5c split components too. A ".." is kept
  // as an ordinary component and so matches nothing.
  constexpr Case kCases[] = {
      {.name = "empty path", .url_path = "", .want_path = "/index.html", .want_mime = "text/html"},
      {.name = "bare origin", .url_path = "/", .want_path = "/index.html", .want_mime = "text/html"},
      {.name = "entry page", .url_path = "/index.html", .want_path = "/index.html", .want_mime = "text/html"},
      {.name = ".html fallback", .url_path = "/about", .want_path = "/about.html", .want_mime = "text/html"},
      {.name = ".html fallback after a trailing /", .url_path = "/about/", .want_path = "/about.html",
       .want_mime = "text/html"},
      {.name = "/index.html fallback", .url_path = "/docs", .want_path = "/docs/index.html", .want_mime = "text/html"},
      {.name = "/index.html fallback after a trailing /", .url_path = "/docs/", .want_path = "/docs/index.html",
       .want_mime = "text/html"},
      {.name = "script", .url_path = "/assets/main.js", .want_path = "/assets/main.js", .want_mime = "text/javascript"},
      {.name = "module script", .url_path = "/assets/worker.mjs", .want_path = "/assets/worker.mjs",
       .want_mime = "text/javascript"},
      {.name = "no leading /", .url_path = "assets/main.js", .want_path = "/assets/main.js",
       .want_mime = "text/javascript"},
      {.name = "escaped slash is a separator", .url_path = "/assets%2Fmain.js", .want_path = "/assets/main.js",
       .want_mime = "text/javascript"},
      {.name = "backslash is a separator", .url_path = "/assets\\main.js", .want_path = "/assets/main.js",
       .want_mime = "text/javascript"},
      {.name = "escaped backslash is a separator", .url_path = "/assets%5cmain.js", .want_path = "/assets/main.js",
       .want_mime = "text/javascript"},
      {.name = "empty and . components dropped", .url_path = "//./assets//./main.js", .want_path = "/assets/main.js",
       .want_mime = "text/javascript"},
      {.name = "escaped letter", .url_path = "/%61bout.html", .want_path = "/about.html", .want_mime = "text/html"},
      {.name = "escaped @ in a file name", .url_path = "/odd/~a+b=c,d%40e!.txt", .want_path = "/odd/~a+b=c,d@e!.txt",
       .want_mime = "text/plain"},
      {.name = "decoded once only", .url_path = "/%2561bout.html", .want_path = "/index.html",
       .want_mime = "text/html"},
      {.name = "invalid escape stays literal", .url_path = "/about%zz", .want_path = "/index.html",
       .want_mime = "text/html"},
      {.name = "lone percent stays literal", .url_path = "/about.html%", .want_path = "/index.html",
       .want_mime = "text/html"},
      {.name = "decoded NUL finds nothing", .url_path = "/about.html%00", .want_path = "/index.html",
       .want_mime = "text/html"},
      {.name = "non-ASCII finds nothing", .url_path = "/about%C3%A9.html", .want_path = "/index.html",
       .want_mime = "text/html"},
      {.name = ".. is not resolved", .url_path = "/assets/../about.html", .want_path = "/index.html",
       .want_mime = "text/html"},
      {.name = "escaped .. is not resolved", .url_path = "/%2e%2e/about.html", .want_path = "/index.html",
       .want_mime = "text/html"},
      {.name = "case differs", .url_path = "/ABOUT.html", .want_path = "/index.html", .want_mime = "text/html"},
      {.name = "unknown path", .url_path = "/workspace/settings", .want_path = "/index.html", .want_mime = "text/html"},
      {.name = "unknown path with trailing /", .url_path = "/nowhere/", .want_path = "/index.html",
       .want_mime = "text/html"},
      {.name = "picture", .url_path = "/assets/Logo.svg", .want_path = "/assets/Logo.svg",
       .want_mime = "image/svg+xml"},
      {.name = "unknown extension", .url_path = "/data/noise.bin", .want_path = "/data/noise.bin",
       .want_mime = "application/octet-stream"},
      {.name = "empty file", .url_path = "/empty.txt", .want_path = "/empty.txt", .want_mime = "text/plain"},
  };
  const AssetServer server(assets, std::string(config::kProductionCsp), fixed_random);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto served = server.serve_asset(c.url_path);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->path, c.want_path);
    EXPECT_EQ(served->mime, c.want_mime);
    // A policy goes with pages and with nothing else.
    EXPECT_EQ(served->csp != nullptr, served->path.ends_with(".html"));
    if (!served->path.ends_with(".html")) {
      // Pages are left out of this comparison because completing the policy can change their text.
      EXPECT_EQ(served->body, *assets.asset_get(c.want_path));
    }
  }
}

TEST(ServeAsset, TableWithoutIndexAnswersNotFound) {
  const AssetServer server(config::embedded_server_fixture_no_index(), std::string(config::kProductionCsp),
                           fixed_random);
  EXPECT_TRUE(server.serve_asset("/a.css"));
  // /a.css/x shows that a file is not found through a longer path that begins with its name.
  // Without an entry page the last fallback fails too.
  for (const char* path : {"", "/", "/index.html", "/nowhere", "/a.css/x"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(server.serve_asset(path));
  }
  const AssetServer empty(config::EmbeddedAssets(), std::string(config::kProductionCsp), fixed_random);
  EXPECT_FALSE(empty.serve_asset("/"));
}

TEST(ServeAsset, UndecodableAssetCountsAsAbsent) {
  const config::EmbeddedAssets base = config::embedded_server_fixture_site();
  // A copy, so that stored bytes can be changed. It has to outlive the server, which reads through
  // it.
  std::vector<config::AssetEntry> entries(base.asset_list().begin(), base.asset_list().end());
  const std::string broken = "\xff\xff\xff\xff";
  for (config::AssetEntry& e : entries) {
    if (e.path == "/about.html" || e.path == "/assets/main.js") e.stored = broken;
  }
  // Only the stored bytes differ from the fixture; paths and order stay, so the rest of the copied
  // map still fits the entries.
  config::AssetMap map = base.asset_map();
  map.entries = entries;
  const AssetServer server(config::EmbeddedAssets(map, base.global_hashes(), base.page_map()),
                           std::string(config::kProductionCsp), fixed_random);

  // The .html fallback would find /about.html, but its bytes do not decode, so the search goes on
  // to the entry page.
  const auto about = server.serve_asset("/about");
  ASSERT_TRUE(about.has_value());
  EXPECT_EQ(about->path, "/index.html");
  const auto script = server.serve_asset("/assets/main.js");
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->path, "/index.html");

  // The table refers to `entries`, so this breaks the entry page too.
  for (config::AssetEntry& e : entries) {
    if (e.path == "/index.html") e.stored = broken;
  }
  // With the entry page broken as well there is nothing left to fall back to.
  EXPECT_FALSE(server.serve_asset("/nowhere"));
}

TEST(ServeAsset, PagesGetTheCompletedPolicyAndFreshNonces) {
  const config::EmbeddedAssets assets = config::embedded_server_fixture_site();
  // Kept as stored, to compare with the serving without a policy at the end.
  const std::string raw = *assets.asset_get("/index.html");
  // The real random source, since this test is about nonces differing between servings.
  const AssetServer server(assets, std::string(config::kProductionCsp), random_u64);
  std::set<std::string> all_nonces;
  for (int serving = 0; serving < 2; ++serving) {
    const auto page = server.serve_asset("/");
    ASSERT_TRUE(page.has_value());
    ASSERT_TRUE(page->csp != nullptr);
    const std::string& csp = *page->csp;
    EXPECT_EQ(page->body.find("__MORVANE_"), std::string::npos);
    // Two script placeholders and one style placeholder in the page.
    const auto nonces = nonces_in(csp);
    ASSERT_EQ(nonces.size(), 3u);
    for (const std::string& n : nonces) {
      // A nonce in the header works only if an element in the page carries the same one, so each
      // is looked for as an attribute in the body.
      EXPECT_NE(page->body.find("nonce=\"" + n + "\""), std::string::npos) << n;
      all_nonces.insert(n);
    }
    // The nonces are expected right after the sources the policy already lists in each directive.
    const size_t script_src = csp.find("script-src 'self' 'wasm-unsafe-eval' 'nonce-");
    const size_t style_src = csp.find("style-src 'self' 'unsafe-inline' 'nonce-");
    ASSERT_NE(script_src, std::string::npos);
    ASSERT_NE(style_src, std::string::npos);
    for (const config::CspSourceHash& h : assets.asset_csp_hashes("/index.html")) {
      // Searching from script_src and requiring a place before the next ';' proves that the hash
      // stands in script-src, not in a later directive.
      const size_t at = csp.find(h.source, script_src);
      EXPECT_NE(at, std::string::npos);
      EXPECT_LT(at, csp.find(';', script_src));
    }
    EXPECT_EQ(csp.find("ws:"), std::string::npos);
    EXPECT_TRUE(csp.ends_with("frame-ancestors 'none'"));
  }
  // Two servings with three nonces each: six different values mean that none was shared between
  // placeholders or used again.
  EXPECT_EQ(all_nonces.size(), 6u);

  // A page without placeholders still gets the script hashes, and no nonce.
  const auto about = server.serve_asset("/about.html");
  ASSERT_TRUE(about.has_value());
  EXPECT_TRUE(nonces_in(*about->csp).empty());
  EXPECT_NE(about->csp->find(assets.asset_csp_hashes("/about.html").front().source), std::string::npos);

  // Without a policy: no header, the page as stored.
  const AssetServer without_policy(assets, std::nullopt, fixed_random);
  const auto bare = without_policy.serve_asset("/index.html");
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->csp != nullptr);
  EXPECT_EQ(bare->body, raw);
}

// Every serving answers what completing the page's policy on its own gives:
// the same path, type, body and header text byte for byte, whether the page
// has nonce placeholders (a fresh nonce at each serving) or not (one policy
// text, written once and handed to every serving).
TEST(ServeAsset, AnswersAreThoseOfCompletingEachServingAlone) {
  // The fixture's pages with a hash of the about page's own, so that two
  // pages without nonces differ in their policies.
  const config::EmbeddedAssets base = config::embedded_server_fixture_site();
  // The page's own hash comes on top of the global ones, so /about.html has one more than
  // /docs/index.html. A policy text kept for one page and handed out for the other would then show
  // up as a difference.
  const config::CspHashRef about_hashes[] = {{config::CspSourceHash::kStyle, "'sha256-about'"}};
  const config::DisplacementPair pairs[] = {{0, 0}};
  const config::PageHashEntry pages[] = {{"/about.html", about_hashes}};
  const config::EmbeddedAssets assets(base.asset_map(), base.global_hashes(), config::PageHashMap{0, pairs, pages});
  ASSERT_EQ(assets.asset_csp_hashes("/about.html").size(), base.global_hashes().size() + 1);
  ASSERT_EQ(assets.asset_csp_hashes("/docs/index.html").size(), base.global_hashes().size());
  // Both counters start at 1000 and advance by one for each number drawn, so the server and the
  // reference produce equal nonces as long as they draw equally often and in the same order.
  uint64_t ours_next = 1000, reference_next = 1000;
  const AssetServer server(assets, std::string(config::kProductionCsp), [&ours_next] { return ours_next++; });
  const auto reference_random = [&reference_next] { return reference_next++; };
  // Some entries reach the same page by different paths, such as /about and /about.html, so the
  // fallbacks are compared as well as the direct names.
  for (const char* url_path : {"/about", "/", "/docs/", "/about.html", "/index.html", "/docs/index.html"}) {
    SCOPED_TRACE(url_path);
    std::vector<std::shared_ptr<const std::string>> headers;
    for (int serving = 0; serving < 3; ++serving) {
      const auto served = server.serve_asset(url_path);
      ASSERT_TRUE(served.has_value());
      ASSERT_TRUE(served->csp != nullptr);
      const config::CompletedPage want =
          config::complete_csp(config::kProductionCsp, *assets.asset_get(served->path),
                               assets.asset_csp_hashes(served->path), reference_random);
      EXPECT_EQ(served->mime, "text/html");
      EXPECT_EQ(served->body, want.body);
      EXPECT_EQ(*served->csp, want.csp);
      // Checked after each serving, so a number drawn needlessly, for instance for a page without
      // placeholders, is caught at once.
      EXPECT_EQ(ours_next, reference_next);
      headers.push_back(served->csp);
    }
    if (nonces_in(*headers[0]).empty()) {
      // This compares the pointers, not the texts: the servings must share one string object.
      EXPECT_EQ(headers[0], headers[1]);
      EXPECT_EQ(headers[0], headers[2]);
    } else {
      // Only neighbouring servings are compared; the counter never repeats a value, so equal lists
      // would mean a reused policy.
      EXPECT_NE(nonces_in(*headers[0]), nonces_in(*headers[1]));
      EXPECT_NE(nonces_in(*headers[1]), nonces_in(*headers[2]));
    }
  }
  EXPECT_EQ(ours_next, 1000u + 2 * 3 * 3);  // the entry page's three placeholders, asked for twice, three servings
}

// Threads serving the same pages at once: a page without nonces gets its
// one policy text, a page with nonces a nonce never seen before.
TEST(ServeAsset, ThreadsServingAtOnce) {
  const config::EmbeddedAssets assets = config::embedded_server_fixture_site();
  const AssetServer server(assets, std::string(config::kProductionCsp), random_u64);
  // The about page has no placeholders, so its policy depends on its hashes alone and an empty
  // body gives the same text.
  const std::string about_csp =
      config::complete_csp(config::kProductionCsp, "", assets.asset_csp_hashes("/about.html"), random_u64).csp;
  constexpr int kThreads = 4, kServings = 50;
  // Both vectors get their full size before the threads start, and each thread touches only its
  // own element, so no lock is needed. They are read after the joins.
  std::vector<std::vector<std::string>> nonces(kThreads);
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and outlives the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kServings; ++i) {
        const auto about = server.serve_asset("/about.html");
        const auto index = server.serve_asset("/index.html");
        // The order matters: the optionals and the policy pointers are tested before the text is
        // dereferenced.
        if (!about || !index || !about->csp || !index->csp || *about->csp != about_csp) {
          ++wrong[t];
          continue;
        }
        for (std::string& n : nonces_in(*index->csp)) nonces[t].push_back(std::move(n));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(wrong[t], 0) << t;
    EXPECT_EQ(nonces[t].size(), 3u * kServings) << t;
    all.insert(nonces[t].begin(), nonces[t].end());
  }
  // 3 nonces, 50 servings and 4 threads make 600 values. The set drops duplicates, so a nonce
  // given twice, even to different threads, makes it smaller.
  EXPECT_EQ(all.size(), 3u * kServings * kThreads);
}

// The type comes from the extension of the last path component, without regard to case: /a.JPEG is
// a JPEG picture, while /a.js/b has no extension although a directory has one. No extension, or an
// empty one as in "/a.", gives the general binary type.
TEST(ServeAsset, MimeTypes) {
  struct Case {
    const char* path;
    const char* mime;
  };
  constexpr Case kCases[] = {
      {.path = "/a.html", .mime = "text/html"},         {.path = "/a.js", .mime = "text/javascript"},
      {.path = "/a.css", .mime = "text/css"},           {.path = "/a.json", .mime = "application/json"},
      {.path = "/a.wasm", .mime = "application/wasm"},  {.path = "/a.png", .mime = "image/png"},
      {.path = "/a.jpg", .mime = "image/jpeg"},         {.path = "/a.JPEG", .mime = "image/jpeg"},
      {.path = "/a.webp", .mime = "image/webp"},        {.path = "/a.svg", .mime = "image/svg+xml"},
      {.path = "/a.ico", .mime = "image/x-icon"},       {.path = "/a.woff", .mime = "font/woff"},
      {.path = "/a.woff2", .mime = "font/woff2"},       {.path = "/a.txt", .mime = "text/plain"},
      {.path = "/LICENSE", .mime = "application/octet-stream"},
      {.path = "/a.js/b", .mime = "application/octet-stream"},
      {.path = "/a.", .mime = "application/octet-stream"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mime_type_for(c.path), c.mime);
  }
}

TEST(ServeAsset, RandomSourceGivesDifferentValues) {
  std::set<uint64_t> values;
  for (int i = 0; i < 16; ++i) values.insert(random_u64());
  // 16 values form 120 pairs, so a chance repeat among 64-bit numbers is about 120 in 2^64; a
  // failure here points to the source.
  EXPECT_EQ(values.size(), 16u);
}

// The nonces' random source failing is a broken invariant: the process
// ends on the fatal road. The kernel's random source is made to fail for the
// dying child alone, by a seccomp filter that answers getrandom with ENOSYS.
TEST(RandomNonceDeathTest, AFailingRandomSourceExits101) {
  // In this style the child runs the test binary anew up to the death statement instead of
  // continuing from a plain fork, which matters in a program that has started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto without_getrandom = [] {
    // The filter loads the system call's number and compares it with getrandom. On a match it
    // jumps 0 instructions ahead, to the one returning the error; otherwise it skips 1 and reaches
    // the one that allows the call.
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(std::size(code)), code};
    // The first prctl has to precede the second: a process without privileges may install a filter
    // only after giving up new ones. An installed filter cannot be removed, so this must run in
    // the child alone.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      // A status other than 101, so that a filter that could not be installed fails the test
      // instead of passing for the expected exit.
      _exit(3);
    }
  };
  // Both must hold: exit status 101, and an error output that begins with the message. The status
  // alone would not show that the random source was the cause.
  EXPECT_EXIT(
      {
        without_getrandom();
        (void)random_u64();
      },
      ::testing::ExitedWithCode(101), "^random source unavailable: ");
  // Without the filter the source answers.
  EXPECT_NE(random_u64(), random_u64());
}

}  // namespace
}  // namespace platform
