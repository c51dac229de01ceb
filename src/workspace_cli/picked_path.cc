/*
 * Turns a picker's answer into a local path by one of two routes: a leading slash is taken
 * verbatim, a file URL is cut apart by hand. Both routes meet in one NUL test.
 */
#include "workspace_cli/picked_path.h"

#include "base/url.h"

namespace workspace_cli {
namespace {

// `prefix` must be lower case, since folding is applied to `text` alone.
bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> local_path_from_answer(std::string_view answer) {
  std::string path;
  if (!answer.empty() && answer[0] == '/') {
    path = std::string(answer);
  } else if (starts_with_ignore_case(answer, "file://")) {
    std::string_view rest = answer.substr(7);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view host = rest.substr(0, slash);
    const bool local_host = host.empty() || (host.size() == 9 && starts_with_ignore_case(host, "localhost"));
    if (!local_host) return std::nullopt;
    std::string_view encoded = rest.substr(slash);
    // Tested before decoding, so an escaped "%3F" may still stand for a question mark in a file
    // name.
    if (encoded.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    path = base::percent_decode(encoded);
  } else {
    return std::nullopt;
  }
  // Must follow the decoding, which can turn "%00" into a NUL.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

}  // namespace workspace_cli
