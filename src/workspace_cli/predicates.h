#pragma once
// The checks every outside text passes before this subsystem stores it, shows
// it or hands it to the workspace CLI program. Lengths are UTF-8 bytes. Each
// answers true or false; the caller turns a false into its own code. White
// space is the Unicode White_Space property (base/utf8.h).
//
// Pure functions without state; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"

namespace workspace_cli {

// U+0000..U+001F and U+007F..U+009F.
bool is_control_char(char32_t c);
// U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069.
bool is_bidi_control_char(char32_t c);
// An ASCII letter or digit, '-', '.' or '_'.
bool is_name_char(char c);

// At most `max_bytes`, not blank, no control character anywhere. A text that
// is not valid UTF-8 is refused.
bool is_bounded_text(std::string_view text, std::size_t max_bytes);

// At least one bidirectional formatting character. Bytes that are not valid
// UTF-8 are skipped.
bool has_bidi_control(std::string_view text);

// A model endpoint or MCP server name: 1 to 80 name characters, the first an
// ASCII letter or digit.
bool is_valid_entry_name(std::string_view text);

// A workspace id: 1 to 128 name characters, the first not a full stop.
bool is_valid_workspace_id(std::string_view text);

// Not blank, at most 2048 bytes, no control or bidirectional formatting
// character, an absolute http or https URL with a host, no user name or
// password, no query and no fragment (not even empty ones).
bool validate_endpoint_base_url(std::string_view text);
// The same check, giving the parsed URL when the text passes it.
std::optional<base::Url> checked_endpoint_base_url(std::string_view text);

// One of the capability words "mcp.call", "pi.prompt", "codex.prompt",
// "claude.prompt", "terminal.open" (byte for byte).
bool is_capability_word(std::string_view word);

// Every entry is a capability word. Repeats and the empty list pass.
bool all_capabilities_known(const std::vector<std::string>& capabilities);

}  // namespace workspace_cli
