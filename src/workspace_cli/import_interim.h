#pragma once
// Stand-ins for shared text tests of the workspace subsystem that this
// branch uses before they exist elsewhere. Same names and rules as the
// shared ones; removed when those are available.

#include <string>
#include <string_view>

namespace workspace_cli::interim {

bool is_bounded_text(std::string_view text, size_t max_bytes);
bool has_bidi_control(std::string_view text);
bool is_valid_entry_name(std::string_view text);
bool validate_endpoint_base_url(std::string_view text);
std::string desktop_key_variable_name(std::string_view endpoint_name);
std::string escape_bidi_controls(std::string_view text);
bool has_byte_order_mark(std::string_view text);

}  // namespace workspace_cli::interim
