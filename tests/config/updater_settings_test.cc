/*
 * Checks the JSON settings built from a release host and a public key, first as exact text and
 * then with the compiled-in values.
 */
#include "config/updater_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "config/build_settings.h"

namespace config {
namespace {

TEST(UpdaterSettings, IsTheExactSettingsObject) {
  const std::string pubkey(152, 'K');
  // Comparing the dumped text also fixes the key order and the absence of whitespace.
  EXPECT_EQ(updater_plugin_settings("releases.morvane.example", pubkey).dump(),
            "{\"endpoints\":[\"https://releases.morvane.example/client/latest.json\"],\"pubkey\":\"" + pubkey +
                "\",\"windows\":{\"installMode\":\"passive\"}}");
}

TEST(UpdaterSettings, CompiledInValuesHaveTheirForm) {
  const nlohmann::json settings = updater_plugin_settings(build::kReleaseHost, build::kUpdaterPubkey);
  // The size checks are fatal because the lookups below, on a const object, must not meet an
  // absent key or element.
  ASSERT_EQ(settings.size(), 3u);
  ASSERT_EQ(settings["endpoints"].size(), 1u);
  EXPECT_EQ(settings["endpoints"][0], "https://" + std::string(build::kReleaseHost) + "/client/latest.json");
  // The Base64 text of a two-line minisign public-key file.
  EXPECT_EQ(settings["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(settings["windows"], nlohmann::json::parse(R"({"installMode":"passive"})"));
}

}  // namespace
}  // namespace config
