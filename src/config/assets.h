#pragma once
// Placeholder: the embedded-assets work replaces this file. `EmbeddedAssets`
// keeps its name and stays movable.

namespace config {
struct EmbeddedAssets {};
}  // namespace config
