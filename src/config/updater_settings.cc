/*
 * Builds a new JSON object with one release endpoint, the key text and the Windows install mode,
 * checking neither argument.
 */
#include "config/updater_settings.h"

#include <string>

namespace config {

nlohmann::json updater_plugin_settings(std::string_view release_host, std::string_view pubkey) {
  nlohmann::json settings = nlohmann::json::object();
  nlohmann::json endpoints = nlohmann::json::array();
  // The host is inserted as given, so it must come without a scheme or trailing slash.
  endpoints.push_back("https://" + std::string(release_host) + std::string(kReleaseManifestPath));
  settings["endpoints"] = std::move(endpoints);
  settings["pubkey"] = std::string(pubkey);
  nlohmann::json windows = nlohmann::json::object();
  windows["installMode"] = "passive";
  settings["windows"] = std::move(windows);
  return settings;
}

}  // namespace config
