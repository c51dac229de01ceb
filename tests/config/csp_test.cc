#include "config/csp.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace config {
namespace {

// Counts upwards from `start`, so every nonce of one completion is known.
struct Counter {
  uint64_t next;
  std::function<uint64_t()> fn() {
    return [this] { return next++; };
  }
};

std::vector<std::string> split_directives(const std::string& csp) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = csp.find("; ", start);
    out.push_back(csp.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 2;
  }
}

TEST(Csp, PoliciesAreTheConfiguredTexts) {
  EXPECT_EQ(kProductionCsp.size(), 339u);
  EXPECT_EQ(kDevelopmentCsp.size(), 244u);
  EXPECT_EQ(split_directives(std::string(kProductionCsp)).size(), 10u);
  EXPECT_EQ(kProductionCsp.find("ws:"), std::string_view::npos);
  EXPECT_NE(kProductionCsp.find("frame-ancestors 'none'"), std::string_view::npos);
}

TEST(Csp, CompletionTable) {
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
  const Case cases[] = {
      {"nothing to add: the policy unchanged", std::string(kProductionCsp), "<p>plain</p>", {},
       std::string(kProductionCsp), "<p>plain</p>"},
      {"hashes in order, 'self' not doubled, directive order kept", "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; object-src 'none'",
       "", {s1, s2}, "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-AAA=' 'sha256-BBB='; object-src 'none'",
       ""},
      {"'self' added once when missing", "script-src 'none'", "", {s1}, "script-src 'none' 'self' 'sha256-AAA='", ""},
      {"two occurrences, two nonces, in order", "script-src 'self'", "a" + script_ph + "b" + script_ph + "c", {s1},
       "script-src 'self' 'nonce-7' 'nonce-8' 'sha256-AAA='", "a7b8c"},
      {"style hashes and nonces go to style-src only", "script-src 'self'; style-src 'self' 'unsafe-inline'",
       "<style nonce=\"" + style_ph + "\">", {st},
       "script-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-7' 'sha256-STY='", "<style nonce=\"7\">"},
      {"script nonces come before style nonces", "style-src 'self'; script-src 'self'", style_ph + script_ph, {},
       "style-src 'self' 'nonce-8'; script-src 'self' 'nonce-7'", "87"},
      {"missing directive created at the end", "default-src 'self'; img-src data:", script_ph, {st},
       "default-src 'self'; img-src data:; script-src 'self' 'nonce-7'; style-src 'self' 'sha256-STY='", "7"},
      {"white space and empty directives normalised", "  default-src   'self' ;; script-src 'self'  ;", "", {s1},
       "default-src 'self'; script-src 'self' 'sha256-AAA='", ""},
      {"first of a repeated directive completed, the rest kept", "script-src 'self'; script-src 'none'", "", {s1},
       "script-src 'self' 'sha256-AAA='; script-src 'none'", ""},
      {"a placeholder split in two is not one", "script-src 'self'", script_ph.substr(0, 5) + "-" + script_ph.substr(5), {},
       "script-src 'self'", script_ph.substr(0, 5) + "-" + script_ph.substr(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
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
  ASSERT_EQ(directives.size(), configured.size());
  for (size_t i = 0; i < directives.size(); ++i) {
    if (configured[i].starts_with("script-src ")) {
      EXPECT_EQ(directives[i], "script-src 'self' 'wasm-unsafe-eval' 'nonce-18446744073709551615' 'sha256-AAA='");
    } else {
      EXPECT_EQ(directives[i], configured[i]);
    }
  }
}

TEST(Csp, EachCompletionDrawsFreshNonces) {
  uint64_t state = 0x243f6a8885a308d3ULL;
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
      EXPECT_TRUE(seen.insert(nonce).second) << nonce;
      EXPECT_NE(page.csp.find("'nonce-" + nonce + "'"), std::string::npos);
    }
  }
  EXPECT_EQ(seen.size(), 4u);
}

// The served form (hashes joined once by the table) against the completion
// above, for many hashes, pages with several placeholders of both kinds and
// policies with and without the two directives.
TEST(Csp, JoinedHashesCompleteAsTheHashList) {
  std::vector<std::string> texts;
  std::vector<CspHashRef> global, own;
  for (int i = 0; i < 300; ++i) texts.push_back("'sha256-" + std::to_string(i * 7919) + "='");
  for (int i = 0; i < 281; ++i) global.push_back({i % 40 == 3 ? CspSourceHash::kStyle : CspSourceHash::kScript, texts[i]});
  for (int i = 281; i < 300; ++i) own.push_back({i % 3 == 0 ? CspSourceHash::kStyle : CspSourceHash::kScript, texts[i]});
  std::vector<CspHashRef> scripts_only;
  for (const CspHashRef& h : global) {
    if (h.kind == CspSourceHash::kScript) scripts_only.push_back(h);
  }
  const std::vector<CspHashRef> own_style_only = {{CspSourceHash::kStyle, texts[299]}};

  const std::string s(kScriptNoncePlaceholder), st(kStyleNoncePlaceholder);
  const std::string policies[] = {
      std::string(kProductionCsp), std::string(kDevelopmentCsp),
      "default-src 'self'; img-src data:",  // neither directive
      "style-src 'unsafe-inline'; default-src 'none'; script-src 'none'",
      "  script-src   'self' ;; script-src 'none';style-src\t'self'  ", "", ";"};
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
  const Lists lists[] = {{"none", {}, {}},
                         {"global of both kinds", global, {}},
                         {"global and the page's own", global, own},
                         {"scripts only, a page style", scripts_only, own_style_only},
                         {"the page's own only", {}, own}};
  for (const Lists& l : lists) {
    const EmbeddedAssets table(AssetMap{}, l.global, PageHashMap{});
    PageHashSources sources = table.asset_csp_sources("/index.html");
    sources.page = l.page;
    std::vector<CspSourceHash> all;
    for (const CspHashRef& h : l.global) all.push_back({h.kind, std::string(h.source)});
    for (const CspHashRef& h : l.page) all.push_back({h.kind, std::string(h.source)});
    for (const std::string& policy : policies) {
      for (const std::string& body : bodies) {
        SCOPED_TRACE(std::string(l.name) + " | " + policy + " | " + body);
        Counter a{18446744073709551610ULL}, b{18446744073709551610ULL};
        const CompletedPage want = complete_csp(policy, body, all, a.fn());
        const CompletedPage got = complete_page_csp(policy, body, sources, b.fn());
        EXPECT_EQ(got.csp, want.csp);
        EXPECT_EQ(got.body, want.body);
        EXPECT_EQ(a.next, b.next);
      }
    }
  }
}

}  // namespace
}  // namespace config
