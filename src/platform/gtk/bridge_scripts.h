#pragma once
// The bridge's two page-side scripts, bridge_page.js and bridge_world.js,
// embedded at build time (cmake/MorvaneEmbedText.cmake). Each is followed by
// a NUL byte.

#include <string_view>

namespace platform::embedded {

extern const std::string_view bridge_page_js;
extern const std::string_view bridge_world_js;

}  // namespace platform::embedded
