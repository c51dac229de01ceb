#pragma once
// The compiled-in application context: identity, the window "main", the
// content security policies, packaging and plug-in settings, package
// information, the default icon, the access tables and the embedded assets.
//
// Built once on the context-creation thread, then read-only: any thread may
// read it without locking.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/access_tables.h"
#include "config/assets.h"
#include "config/origin.h"
#include "config/semver.h"

namespace config {

struct WindowConfig {
  std::string label = std::string(kMainWindowLabel);
  std::string url = "index.html";
  std::string title;
  double width = 800.0;
  double height = 600.0;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool create = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool incognito = false;
  bool devtools = false;
  bool zoom_hotkeys_enabled = false;
};

struct SecuritySettings {
  std::optional<std::string> csp;      // the production policy
  std::optional<std::string> dev_csp;  // carried for development runs; never used
  // No other security option is set: no extra headers, and completion may
  // add sources to every directive.
};

// Plug-in name -> its JSON settings. Holds exactly one entry, "updater".
using PluginSettings = std::map<std::string, nlohmann::json>;

struct BuildSettings {
  std::string dev_url;          // parsed and checked at build time of the context
  std::string frontend_dist;    // "../dist"
};

struct BundleSettings {
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;
};

struct Config {
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecuritySettings security;
  BuildSettings build;
  BundleSettings bundle;
  PluginSettings plugins;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view crate_name;
};

inline constexpr int kIconSize = 32;
using IconRgba = std::array<uint8_t, kIconSize * kIconSize * 4>;

struct AppContext {
  Config config;
  PackageInfo package_info;
  const IconRgba* default_window_icon = nullptr;  // compiled-in, referenced in place
  AccessTables access_tables;
  std::unique_ptr<EmbeddedAssets> assets;
};

// Builds the context from the compiled-in constants, the asset table and the
// client's own command names (those of the command table). A broken
// constant (unparsable URL or version, a pattern that does not compile)
// throws; the context-creation thread reports it.
AppContext build_app_context(EmbeddedAssets assets, std::span<const std::string_view> own_commands);

}  // namespace config
