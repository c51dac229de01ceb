/*
 * Turns compiled-in constants, the embedded asset table and the client's command names into one
 * AppContext. The configuration is filled in first, then the asset holder, package information and
 * access tables, and all of them are moved into the result. The development address and the
 * version are parsed on the way, and a failure throws, so no partly filled context is returned.
 */
#include "config/app_context.h"

#include <stdexcept>

#include "base/url.h"
#include "config/build_settings.h"
#include "config/csp.h"
#include "config/updater_settings.h"

namespace config {
namespace {

constexpr char kProductName[] = "Morvane";
constexpr char kVersion[] = "0.1.10";
constexpr char kDevUrl[] = "http://127.0.0.1:5173/";

// A 32 x 32 RGBA mark: a rounded teal square with a light "M".
IconRgba make_icon() {
  IconRgba px{};
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      uint8_t* p = &px[static_cast<size_t>((y * kIconSize + x) * 4)];
      // Distance past the span 4 to 27, zero within it, which rounds only the corners with radius
      // 4. Pixel (1,1) gives 9 + 9 = 18, over 16, so it is outside; (2,1) gives 4 + 9 = 13 and is
      // inside.
      const int dx = x < 4 ? 4 - x : (x > 27 ? x - 27 : 0);
      const int dy = y < 4 ? 4 - y : (y > 27 ? y - 27 : 0);
      const bool inside = dx * dx + dy * dy <= 16;
      const bool stem = (x >= 8 && x <= 10) || (x >= 21 && x <= 23);
      // Two strokes, each two pixels wide, start at the stems and cross: row 8 sets x 8, 9, 22 and
      // 23, row 15 only 15 and 16.
      const bool diagonal = y >= 8 && y <= 20 && (x - 8 == y - 8 || 23 - x == y - 8 || x - 9 == y - 8 || 22 - x == y - 8);
      const bool letter = y >= 8 && y <= 23 && (stem || diagonal);
      // Skipped pixels keep the zeros from the initialisation, so their alpha is 0.
      if (!inside) continue;
      p[0] = letter ? 240 : 16;
      p[1] = letter ? 250 : 122;
      p[2] = letter ? 248 : 128;
      p[3] = 255;
    }
  }
  return px;
}

const IconRgba kDefaultIcon = make_icon();

}  // namespace

AppContext build_app_context(EmbeddedAssets assets, std::span<const std::string_view> own_commands) {
  Config config;
  config.product_name = kProductName;
  config.version = kVersion;
  config.identifier = build::kIdentifier;

  WindowConfig main;
  main.label = std::string(kMainWindowLabel);
  main.url = "index.html";
  main.title = kProductName;
  main.width = 1100.0;
  main.height = 760.0;
  main.min_width = 360.0;
  main.min_height = 600.0;
  config.windows.push_back(std::move(main));

  config.security.csp = std::string(kProductionCsp);
  config.security.dev_csp = std::string(kDevelopmentCsp);

  // Only the check matters here: the parsed result is dropped and the text itself is stored.
  if (!base::url_parse(kDevUrl)) throw std::runtime_error("invalid development server address");
  config.build.dev_url = kDevUrl;
  config.build.frontend_dist = "../dist";

  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico",
                         "icons/icon.icns"};
  config.bundle.external_bin = {"binaries/morvane"};

  config.plugins.emplace("updater", updater_plugin_settings(build::kReleaseHost, build::kUpdaterPubkey));

  auto asset_source = std::make_unique<EmbeddedAssets>(std::move(assets));

  PackageInfo package;
  package.name = kProductName;
  auto version = parse_semver(std::string(kVersion));
  if (!version) throw std::runtime_error("invalid package version");
  package.version = *version;
  package.authors = "Morvane contributors";
  package.description = "Morvane native client";
  package.crate_name = "morvane-client";

  AccessTables tables = build_access_tables(build::kHostedHost, own_commands);

  AppContext context{std::move(config), std::move(package), &kDefaultIcon, std::move(tables), std::move(asset_source)};
  return context;
}

}  // namespace config
