/*
 * Pins the values of the client's configuration. The first test builds the application context
 * from the embedded dist assets and the command table, then compares the window, security, bundle,
 * plugin and package settings in it with literals, so a deliberate change of a setting has to be
 * repeated here. The second test does the same for the host names and the origin of the default
 * build settings.
 */
#include <gtest/gtest.h>

#include "app/command_table.h"
#include "config/app_context.h"
#include "config/build_settings.h"
#include "config/csp.h"

namespace {

TEST(AppContext, HoldsTheCompiledInConfiguration) {
  config::AppContext ctx = config::build_app_context(config::embedded_dist_assets(), app::command_names());
  const config::Config& c = ctx.config;
  EXPECT_EQ(c.product_name, "Morvane");
  EXPECT_EQ(c.version, "0.1.10");
  EXPECT_EQ(c.identifier, config::build::kIdentifier);
  // Compares the part after the last dot. For an identifier without a dot, npos + 1 wraps to 0 and
  // the whole text is compared.
  EXPECT_EQ(c.identifier.substr(c.identifier.rfind('.') + 1), "morvane");

  ASSERT_EQ(c.windows.size(), 1u);
  const config::WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Morvane");
  EXPECT_EQ(w.width, 1100.0);
  EXPECT_EQ(w.height, 760.0);
  EXPECT_EQ(w.min_width, 360.0);
  EXPECT_EQ(w.min_height, 600.0);
  EXPECT_FALSE(w.max_width || w.max_height);
  EXPECT_TRUE(w.create && w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations && w.focus &&
              w.visible && w.shadow);
  EXPECT_FALSE(w.center || w.fullscreen || w.maximized || w.always_on_top || w.skip_taskbar || w.incognito);

  EXPECT_EQ(c.security.csp, std::string(config::kProductionCsp));
  EXPECT_EQ(c.security.dev_csp, std::string(config::kDevelopmentCsp));
  EXPECT_EQ(c.build.dev_url, "http://127.0.0.1:5173/");
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                       "icons/icon.ico", "icons/icon.icns"}));
  EXPECT_EQ(c.bundle.external_bin, std::vector<std::string>{"binaries/morvane"});

  ASSERT_EQ(c.plugins.size(), 1u);
  ASSERT_EQ(c.plugins.count("updater"), 1u);
  EXPECT_EQ(c.plugins.count("dialog"), 0u);
  // Compares serialized text, so the key order and the lack of white space count as well as the
  // values.
  EXPECT_EQ(c.plugins.at("updater").dump(),
            std::string("{\"endpoints\":[\"https://") + config::build::kReleaseHost +
                "/client/latest.json\"],\"pubkey\":\"" + config::build::kUpdaterPubkey +
                "\",\"windows\":{\"installMode\":\"passive\"}}");
  // The expected text above is built from this same constant, so a shortened key would still match
  // there; the separate length check catches it.
  EXPECT_EQ(std::string(config::build::kUpdaterPubkey).size(), 152u);

  EXPECT_EQ(ctx.package_info.name, "Morvane");
  EXPECT_EQ(ctx.package_info.version.to_string(), "0.1.10");
  EXPECT_EQ(ctx.package_info.authors, "Morvane contributors");
  EXPECT_EQ(ctx.package_info.description, "Morvane native client");
  EXPECT_EQ(ctx.package_info.crate_name, "morvane-client");
  // The versions must compare by number: 0.1.9 is older than 0.1.10, although as plain text
  // "0.1.10" sorts first because '1' is less than '9'.
  EXPECT_LT(config::compare_semver(*config::parse_semver("0.1.9"), ctx.package_info.version), 0);

  // Pointers are asserted, not just expected, because the lines after them dereference them.
  ASSERT_NE(ctx.default_window_icon, nullptr);
  EXPECT_EQ(ctx.default_window_icon->size(), 4096u);
  ASSERT_NE(ctx.assets, nullptr);
  EXPECT_TRUE(ctx.assets->asset_get("/index.html").has_value());
  EXPECT_EQ(ctx.access_tables.allowed_commands.size(), 28u);
}

// The unit tests link the shipping client's settings (morvane_settings).
TEST(AppContext, DefaultBuildSettings) {
  EXPECT_STREQ(config::build::kHostedHost, "morvane.example");
  EXPECT_STREQ(config::build::kReleaseHost, "releases.morvane.example");
  EXPECT_EQ(config::hosted_origin(), "https://morvane.example");
}

}  // namespace
