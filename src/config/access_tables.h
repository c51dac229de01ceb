#pragma once
// Placeholder: the access-tables work replaces this file with the full
// records. `CommandAccessEntry` and `AccessTables` keep these names.

namespace config {

struct CommandAccessEntry {};
struct AccessTables {};

}  // namespace config
