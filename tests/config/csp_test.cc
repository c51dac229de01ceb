/*
 * Tests how a CSP text and a page body are completed: nonce placeholders in the body are replaced
 * with numbers from a caller's generator, and those nonces and the given hashes are added to the
 * script-src and style-src directives. A table of small cases fixes the exact output, using a
 * counter as generator so the nonces are predictable. The last test runs the variant that takes
 * hashes joined in advance by the asset table over many combinations and requires the same result
 * as the plain hash list gives.
 */
#include "config/csp.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace config {
namespace {

// Counts upwards from `start`, so every nonce of one completion is known.
struct Counter {
  // The value the next call returns. After a completion it also tells how many nonces were drawn.
  uint64_t next;
  std::function<uint64_t()> fn() {
    // The function holds a pointer to this Counter, so the Counter must outlive it and stay in
    // place.
    return [this] { return next++; };
  }
};

// Splits at "; ", the separator of a completed policy: "a 'self'; b data:" gives two parts, and an
// empty text gives one empty part. Other spacing is not normalised here.
std::vector<std::string> split_directives(const std::string& csp) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = csp.find("; ", start);
    // For the last part end is npos, and the huge count that results makes substr stop at the end
    // of the text.
    out.push_back(csp.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 2;
  }
}

TEST(Csp, PoliciesAreTheConfiguredTexts) {
  // The exact lengths make an edit of either policy fail here, even one that keeps the number of
  // directives.
  EXPECT_EQ(kProductionCsp.size(), 339u);
  EXPECT_EQ(kDevelopmentCsp.size(), 244u);
  EXPECT_EQ(split_directives(std::string(kProductionCsp)).size(), 10u);
  EXPECT_EQ(kProductionCsp.find("ws:"), std::string_view::npos);
  EXPECT_NE(kProductionCsp.find("frame-ancestors 'none'"), std::string_view::npos);
}

TEST(Csp, CompletionTable) {
  // Short made-up hash texts: the expected policies show them copied through unchanged.
  const CspSourceHash s1{CspSourceHash::kScript, "'sha256-AAA='"};
  const CspSourceHash s2{CspSourceHash::kScript, "'sha256-BBB='"};
  const CspSourceHash st{CspSourceHash::kStyle, "'sha256-STY='"};
  const std::string script_ph(kScriptNoncePlaceholder);
  const std::string style_ph(kStyleNoncePlaceholder);
  struct Case {
    const char* name;
    std::string policy;
    std::string body;
    std::vector<CspSourceHash> hashes;
    std::string want_csp;
    std::string want_body;
  };
  // The counter starts at 7 in each case. With two script placeholders, "a", "b" and "c" around
  // them become "a7b8c", and script-src gets 'nonce-7' and 'nonce-8' ahead of the hashes. Script
  // placeholders are numbered before style ones wherever they stand, so a style placeholder
  // followed by a script one gives "87".
  const Case cases[] = {
      {.name = "nothing to add: the policy unchanged", .policy = std::string(kProductionCsp), .body = "<p>plain</p>",
       .hashes = {}, .want_csp = std::string(kProductionCsp), .want_body = "<p>plain</p>"},
      {.name = "hashes in order, 'self' not doubled, directive order kept",
       .policy = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; object-src 'none'", .body = "",
       .hashes = {s1, s2},
       .want_csp = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-AAA=' 'sha256-BBB='; object-src 'none'",
       .want_body = ""},
      {.name = "'self' added once when missing", .policy = "script-src 'none'", .body = "", .hashes = {s1},
       .want_csp = "script-src 'none' 'self' 'sha256-AAA='", .want_body = ""},
      {.name = "two occurrences, two nonces, in order", .policy = "script-src 'self'",
       .body = "a" + script_ph + "b" + script_ph + "c", .hashes = {s1},
       .want_csp = "script-src 'self' 'nonce-7' 'nonce-8' 'sha256-AAA='", .want_body = "a7b8c"},
      {.name = "style hashes and nonces go to style-src only",
       .policy = "script-src 'self'; style-src 'self' 'unsafe-inline'", .body = "<style nonce=\"" + style_ph + "\">",
       .hashes = {st}, .want_csp = "script-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-7' 'sha256-STY='",
       .want_body = "<style nonce=\"7\">"},
      {.name = "script nonces come before style nonces", .policy = "style-src 'self'; script-src 'self'",
       .body = style_ph + script_ph, .hashes = {},
       .want_csp = "style-src 'self' 'nonce-8'; script-src 'self' 'nonce-7'", .want_body = "87"},
      {.name = "missing directive created at the end", .policy = "default-src 'self'; img-src data:", .body = script_ph,
       .hashes = {st},
       .want_csp = "default-src 'self'; img-src data:; script-src 'self' 'nonce-7'; style-src 'self' 'sha256-STY='",
       .want_body = "7"},
      {.name = "white space and empty directives normalised",
       .policy = "  default-src   'self' ;; script-src 'self'  ;", .body = "", .hashes = {s1},
       .want_csp = "default-src 'self'; script-src 'self' 'sha256-AAA='", .want_body = ""},
      {.name = "first of a repeated directive completed, the rest kept",
       .policy = "script-src 'self'; script-src 'none'", .body = "", .hashes = {s1},
       .want_csp = "script-src 'self' 'sha256-AAA='; script-src 'none'", .want_body = ""},
      {.name = "a placeholder split in two is not one", .policy = "script-src 'self'",
       .body = script_ph.substr(0, 5) + "-" + script_ph.substr(5), .hashes = {}, .want_csp = "script-src 'self'",
       .want_body = script_ph.substr(0, 5) + "-" + script_ph.substr(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new counter for each case keeps the expected numbers independent of the order of the
    // cases.
    Counter counter{7};
    const CompletedPage page = complete_csp(c.policy, c.body, c.hashes, counter.fn());
    EXPECT_EQ(page.csp, c.want_csp);
    EXPECT_EQ(page.body, c.want_body);
  }
}

TEST(Csp, ProductionPolicyWithTheEntryPage) {
  const CspSourceHash h{CspSourceHash::kScript, "'sha256-AAA='"};
  Counter counter{18446744073709551615ULL};  // the largest nonce, written in full
  const CompletedPage page = complete_csp(kProductionCsp, std::string(kScriptNoncePlaceholder), {h}, counter.fn());
  EXPECT_EQ(page.body, "18446744073709551615");
  const auto directives = split_directives(page.csp);
  const auto configured = split_directives(std::string(kProductionCsp));
  // The production policy already has a script-src directive, so completion must extend it and not
  // append another. The equal sizes also allow the index to be used for both lists.
  ASSERT_EQ(directives.size(), configured.size());
  for (size_t i = 0; i < directives.size(); ++i) {
    // The trailing space matches the whole directive name, not a longer name that begins with it.
    if (configured[i].starts_with("script-src ")) {
      EXPECT_EQ(directives[i], "script-src 'self' 'wasm-unsafe-eval' 'nonce-18446744073709551615' 'sha256-AAA='");
    } else {
      // The other directives must come through character for character.
      EXPECT_EQ(directives[i], configured[i]);
    }
  }
}

TEST(Csp, EachCompletionDrawsFreshNonces) {
  // A fixed start value makes the sequence the same on each run. The arithmetic is unsigned and
  // wraps modulo 2^64, which is well defined.
  uint64_t state = 0x243f6a8885a308d3ULL;
  // Captures the state by reference, so the second completion continues the sequence. A copy of
  // the state could start again and repeat the first page's nonces.
  const std::function<uint64_t()> random = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state;
  };
  const std::string body = std::string(kScriptNoncePlaceholder) + " " + std::string(kScriptNoncePlaceholder);
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    const CompletedPage page = complete_csp(kProductionCsp, body, {}, random);
    const size_t space = page.body.find(' ');
    ASSERT_NE(space, std::string::npos);
    for (const std::string& nonce : {page.body.substr(0, space), page.body.substr(space + 1)}) {
      // The insertion fails if the nonce was seen before, in this page or the previous one.
      EXPECT_TRUE(seen.insert(nonce).second) << nonce;
      EXPECT_NE(page.csp.find("'nonce-" + nonce + "'"), std::string::npos);
    }
  }
  // Two pages with two placeholders each give four different nonces.
  EXPECT_EQ(seen.size(), 4u);
}

// The served form (hashes joined once by the table) against the completion
// above, for many hashes, pages with several placeholders of both kinds and
// policies with and without the two directives.
TEST(Csp, JoinedHashesCompleteAsTheHashList) {
  std::vector<std::string> texts;
  std::vector<CspHashRef> global, own;
  // The texts are complete before any reference to them is taken, since growing the vector later
  // could move the strings. The factor gives distinct numbers of different lengths, from 0 to
  // 2367781, so mistakes in joining lengths can show.
  for (int i = 0; i < 300; ++i) texts.push_back("'sha256-" + std::to_string(i * 7919) + "='");
  // Makes 7 of the 281 global hashes style hashes (3, 43, up to 243), scattered among the scripts,
  // so the two kinds have to be separated without losing their order.
  for (int i = 0; i < 281; ++i) global.push_back({i % 40 == 3 ? CspSourceHash::kStyle : CspSourceHash::kScript, texts[i]});
  // Gives the page 19 hashes of its own, 6 of them for styles, interleaved with the scripts.
  for (int i = 281; i < 300; ++i) own.push_back({i % 3 == 0 ? CspSourceHash::kStyle : CspSourceHash::kScript, texts[i]});
  std::vector<CspHashRef> scripts_only;
  for (const CspHashRef& h : global) {
    if (h.kind == CspSourceHash::kScript) scripts_only.push_back(h);
  }
  const std::vector<CspHashRef> own_style_only = {{CspSourceHash::kStyle, texts[299]}};

  const std::string s(kScriptNoncePlaceholder), st(kStyleNoncePlaceholder);
  // Besides the two configured policies, these cover missing directives, style-src ahead of
  // script-src, a repeated directive, a tab as white space, an empty policy and a lone separator.
  const std::string policies[] = {
      std::string(kProductionCsp), std::string(kDevelopmentCsp),
      "default-src 'self'; img-src data:",  // neither directive
      "style-src 'unsafe-inline'; default-src 'none'; script-src 'none'",
      "  script-src   'self' ;; script-src 'none';style-src\t'self'  ", "", ";"};
  // In the overlapping texts, replacing the script marker uses up the underscores it shares with
  // the style marker, so that style marker no longer matches and draws no nonce. The separate
  // style marker after " and " still does.
  const std::string bodies[] = {
      "<p>plain</p>",
      "<script nonce=\"" + s + "\"></script><style nonce=\"" + st + "\"></style><script nonce=\"" + s + "\">" + st,
      st + st + st,
      s,
      // Markers that overlap: the script one is replaced first.
      "__MORVANE_STYLE_NONCE__MORVANE_SCRIPT_NONCE__",
      "__MORVANE_SCRIPT_NONCE__MORVANE_STYLE_NONCE__ and " + st,
      ""};
  struct Lists {
    const char* name;
    std::span<const CspHashRef> global, page;
  };
  const Lists lists[] = {{.name = "none", .global = {}, .page = {}},
                         {.name = "global of both kinds", .global = global, .page = {}},
                         {.name = "global and the page's own", .global = global, .page = own},
                         {.name = "scripts only, a page style", .global = scripts_only, .page = own_style_only},
                         {.name = "the page's own only", .global = {}, .page = own}};
  for (const Lists& l : lists) {
    // The table is built from the global hashes alone and has no pages, so the page's own hashes
    // are put into the sources by hand below.
    const EmbeddedAssets table(AssetMap{}, l.global, PageHashMap{});
    PageHashSources sources = table.asset_csp_sources("/index.html");
    sources.page = l.page;
    // The list for the reference completion holds the global hashes first and the page's own after
    // them, the order asset_csp_hashes returns.
    std::vector<CspSourceHash> all;
    for (const CspHashRef& h : l.global) all.push_back({h.kind, std::string(h.source)});
    for (const CspHashRef& h : l.page) all.push_back({h.kind, std::string(h.source)});
    for (const std::string& policy : policies) {
      for (const std::string& body : bodies) {
        SCOPED_TRACE(std::string(l.name) + " | " + policy + " | " + body);
        // Two counters with the same start give both functions the same nonces. The start is 5
        // below the largest 64-bit value, so the numbers have the full 20 digits, and the 4 draws
        // of the fullest body do not wrap.
        Counter a{18446744073709551610ULL}, b{18446744073709551610ULL};
        const CompletedPage want = complete_csp(policy, body, all, a.fn());
        const CompletedPage got = complete_page_csp(policy, body, sources, b.fn());
        EXPECT_EQ(got.csp, want.csp);
        EXPECT_EQ(got.body, want.body);
        // Both must draw equally often; a nonce drawn and then dropped would not show in the
        // texts.
        EXPECT_EQ(a.next, b.next);
      }
    }
  }
}

}  // namespace
}  // namespace config
