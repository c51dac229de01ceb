/*
 * Checks how release manifests and updater settings are read, by feeding hand-built JSON to the
 * two readers and comparing the values or the error text that comes back. Small builders put the
 * input together: a signature file of the right form, the platform entry that carries it with an
 * address, and the manifest around both. The refusal cases sit in tables, each with the message it
 * must produce, so a wrong message shows that a different check fired first. No network, file or
 * real key is involved.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/updater_settings.h"
#include "updater/updater.h"
#include "test_support.h"

namespace updater {
namespace {

// A well-formed signature file: the reader checks its form, not what it signs.
std::string signature_text() {
  // The raw line is 74 bytes: 2 algorithm letters, 8 bytes of key id and 64 bytes of signature.
  // The last two are filler, which is enough while nothing here verifies them.
  const std::string sig_line = updater_test::base64("ED" + std::string(8, '\x01') + std::string(64, '\x02'));
  const std::string global = updater_test::base64(std::string(64, '\x03'));
  // Base64 is applied twice: first to the two binary lines on their own, then to the complete
  // four-line text, which is the form the manifest's "signature" member holds.
  return updater_test::base64("untrusted comment: signature from minisign secret key\n" + sig_line +
                              "\ntrusted comment: timestamp:1\n" + global + "\n");
}

// Both arguments are pasted in as raw JSON. A version member must bring its own trailing comma,
// and an empty one leaves the manifest without a version yet still valid JSON.
std::string manifest(const std::string& version_member, const std::string& platforms) {
  return "{" + version_member + R"("notes":"Fixes.","pub_date":"2026-03-01T10:00:00Z","platforms":)" + platforms +
         "}";
}

std::string linux_entry(const std::string& url, const std::string& signature) {
  return R"({"linux-x86_64":{"url":")" + url + R"(","signature":")" + signature + R"("}})";
}

TEST(ReleaseManifest, ReadsTheLinuxEntry) {
  // The first literal ends with a comma after its windows member, and substr(1) drops the opening
  // brace of linux_entry's result, so the two join into one object holding both platforms.
  const std::string body = manifest(R"("version":"0.1.11",)",
                                    R"({"windows-x86_64":{"url":"https://r.example/a.exe","signature":"x"},)" +
                                        linux_entry("https://r.example/morvane-0.1.11.run", signature_text())
                                            .substr(1));
  auto m = parse_release_manifest(body, kUpdaterTarget);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->version_text, "0.1.11");
  EXPECT_EQ(m->version.patch, 11u);
  EXPECT_EQ(m->notes, "Fixes.");
  EXPECT_EQ(m->pub_date, "2026-03-01T10:00:00Z");
  EXPECT_EQ(m->url, "https://r.example/morvane-0.1.11.run");
  EXPECT_EQ(m->signature, signature_text());
  // Comparing parsed values keeps spacing and member order out of the test.
  EXPECT_EQ(m->raw, nlohmann::json::parse(body));

  // Notes and date are optional.
  auto bare = parse_release_manifest(
      R"({"version":"1.0.0","platforms":)" + linux_entry("https://r.example/i", signature_text()) + "}",
      kUpdaterTarget);
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_FALSE(bare->notes.has_value());
  EXPECT_FALSE(bare->pub_date.has_value());
}

TEST(ReleaseManifest, RefusesBadManifests) {
  const std::string good_entry = linux_entry("https://r.example/i", signature_text());
  std::string deep = R"({"version":"0.1.11","platforms":)" + good_entry + R"(,"x":)";
  // The version and the linux entry are good, and the 100 brackets are closed again, so the text
  // is well-formed JSON and depth is the one thing left to refuse.
  for (int i = 0; i < 100; ++i) deep += "[";
  for (int i = 0; i < 100; ++i) deep += "]";
  deep += "}";
  struct Case {
    const char* name;
    std::string body;
    const char* want;
  };
  // Each `want` is the start of the expected message. The case of a non-signature stops at
  // "signature file ", since the rest of that text belongs to the minisign reader.
  const Case kCases[] = {
      {.name = "not JSON", .body = "{\"version\":", .want = "the release manifest is not valid JSON"},
      {.name = "not an object", .body = "[1]", .want = "the release manifest is not a JSON object"},
      {.name = "invalid UTF-8", .body = "{\"version\":\"0.1.11\xff\"}",
       .want = "the release manifest is not valid JSON"},
      {.name = "no version", .body = manifest("", good_entry), .want = "the release manifest has no \"version\" text"},
      {.name = "version a number", .body = manifest(R"("version":11,)", good_entry),
       .want = "the release manifest has no \"version\" text"},
      {.name = "version with a v", .body = manifest(R"("version":"v0.1.11",)", good_entry),
       .want = "the release manifest's \"version\" is not a semantic version"},
      {.name = "version two parts", .body = manifest(R"("version":"0.2",)", good_entry),
       .want = "the release manifest's \"version\" is not a semantic version"},
      {.name = "notes not text", .body = R"({"version":"0.1.11","notes":5,"platforms":)" + good_entry + "}",
       .want = "the release manifest's \"notes\" is not a text"},
      {.name = "no platforms", .body = R"({"version":"0.1.11"})",
       .want = "the release manifest has no \"platforms\" object"},
      {.name = "other platform only",
       .body = manifest(R"("version":"0.1.11",)", R"({"windows-x86_64":{"url":"https://r/i"}})"),
       .want = "the release manifest offers no release for linux-x86_64"},
      {.name = "http url",
       .body = manifest(R"("version":"0.1.11",)", linux_entry("http://r.example/i", signature_text())),
       .want = "the release manifest's \"url\" for linux-x86_64 is not an https address"},
      {.name = "no signature", .body = manifest(R"("version":"0.1.11",)", R"({"linux-x86_64":{"url":"https://r/i"}})"),
       .want = "the release manifest has no \"signature\" for linux-x86_64"},
      {.name = "signature not Base64",
       .body = manifest(R"("version":"0.1.11",)", linux_entry("https://r/i", "not base64!")),
       .want = "the release manifest's \"signature\" is not a minisign signature: signature is not valid Base64"},
      {.name = "signature of a non-signature", .body = manifest(R"("version":"0.1.11",)",
                                               linux_entry("https://r/i", updater_test::base64("hello\n"))),
       .want = "the release manifest's \"signature\" is not a minisign signature: signature file "},
      {.name = "nested too deeply", .body = deep, .want = "the release manifest is nested too deeply"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto m = parse_release_manifest(c.body, kUpdaterTarget);
    ASSERT_FALSE(m.ok());
    // The error is cut to the length of `want` before comparing, so a case may leave the tail
    // open. The full text is still printed on failure.
    EXPECT_EQ(m.error().substr(0, std::string_view(c.want).size()), c.want) << m.error();
  }
}

TEST(UpdaterConfig, ReadsTheSettingsValue) {
  // The settings builder and the reader are tested as a pair: the bare host name given here must
  // come back as one complete https address, and the key text unchanged.
  auto config = read_updater_config(config::updater_plugin_settings("releases.morvane.example", "KEY"));
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->endpoints, std::vector<std::string>{"https://releases.morvane.example/client/latest.json"});
  EXPECT_EQ(config->pubkey, "KEY");

  struct Case {
    const char* name;
    const char* settings;
    const char* want;
  };
  const Case kCases[] = {
      {.name = "no endpoints", .settings = R"({"pubkey":"K"})", .want = "Updater does not have any endpoints set."},
      {.name = "empty endpoints", .settings = R"({"endpoints":[],"pubkey":"K"})",
       .want = "Updater does not have any endpoints set."},
      {.name = "http endpoint", .settings = R"({"endpoints":["http://r.example/client/latest.json"],"pubkey":"K"})",
       .want = "the updater setting \"endpoints\" holds an address that is not https"},
      {.name = "endpoints not a list", .settings = R"({"endpoints":"https://r.example/","pubkey":"K"})",
       .want = "the updater setting \"endpoints\" is not a list"},
      {.name = "no pubkey", .settings = R"({"endpoints":["https://r.example/l.json"]})",
       .want = "the updater setting \"pubkey\" is missing"},
      {.name = "not an object", .settings = "null", .want = "the updater settings are not an object"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The settings are parsed first, so "null" reaches the reader as a JSON null value and tests
    // the check for an object, not the JSON parser.
    auto r = read_updater_config(nlohmann::json::parse(c.settings));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
  }
}

}  // namespace
}  // namespace updater
