#pragma once
// The settings value of the updater plug-in, the one entry of the plug-in
// settings. Pure; any thread.

#include <string_view>

#include <nlohmann/json.hpp>

namespace config {

// The path of the release manifest on the release server.
inline constexpr std::string_view kReleaseManifestPath = "/client/latest.json";

// {"endpoints":["https://<release_host>/client/latest.json"],"pubkey":<pubkey>,
//  "windows":{"installMode":"passive"}}, assembled member by member. `pubkey`
// is the Base64 text of a minisign public-key file, taken as given.
nlohmann::json updater_plugin_settings(std::string_view release_host, std::string_view pubkey);

}  // namespace config
