/*
 * Vets text with the cheap tests first: single bytes are judged directly, UTF-8 is decoded just
 * for bytes of 0x80 and up, and a URL is parsed last. Free text is walked by code point, while
 * names are held to an ASCII set and need no decoding. Blankness is gathered during the walk and
 * judged at its end, so one pass settles both questions.
 */
#include "workspace_cli/predicates.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/url.h"
#include "base/utf8.h"

namespace workspace_cli {
namespace {

constexpr std::size_t kBaseUrlMaxBytes = 2048;
constexpr std::size_t kEntryNameMaxBytes = 80;
constexpr std::size_t kWorkspaceIdMaxBytes = 128;

constexpr std::array<std::string_view, 5> kCapabilityWords = {"mcp.call", "pi.prompt", "codex.prompt",
                                                              "claude.prompt", "terminal.open"};

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// True for an empty text, so callers rule that out first.
bool all_name_chars(std::string_view text) {
  for (char c : text) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

}  // namespace

bool is_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_bidi_control_char(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_name_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; }

bool is_bounded_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) return false;
  bool blank = true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Eight bytes at once while they are all printable ASCII (0x20..0x7E):
    // no high bit, no byte below 0x20, no byte equal to 0x7F.
    if (pos + sizeof(uint64_t) <= text.size()) {
      constexpr uint64_t kOnes = 0x0101010101010101ull;
      constexpr uint64_t kHigh = 0x8080808080808080ull;
      uint64_t word;
      std::memcpy(&word, text.data() + pos, sizeof word);
      // A byte of 0x7F becomes zero here, which turns the search for it into a search for a zero
      // byte.
      const uint64_t del = word ^ (kOnes * 0x7F);
      // A byte below 0x20 borrows into its high bit: 0x1F - 0x20 gives 0xFF, while 0x20 gives 0. A
      // borrow can disturb a neighbouring byte, but just when a real hit exists, and any hit
      // merely hands the text to the bytewise path below, which decides.
      if (((word & kHigh) | ((word - kOnes * 0x20) & ~word & kHigh) | ((del - kOnes) & ~del & kHigh)) == 0) {
        // All eight bytes are compared with the same value, so the machine's byte order does not
        // matter.
        blank = blank && word == kOnes * 0x20;
        pos += sizeof word;
        continue;
      }
    }
    // ASCII without the decoder: a control byte fails, anything but a space is not blank.
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F) return false;
      blank = blank && byte == ' ';
      ++pos;
      continue;
    }
    // Nothing else on this path moves `pos`; the loop relies on the decoder to advance it.
    const std::optional<char32_t> cp = base::next_code_point(text, pos);
    if (!cp || is_control_char(*cp)) return false;
    if (!base::is_unicode_white_space(*cp)) blank = false;
  }
  // An empty text never clears `blank`, so it is refused as well.
  return !blank;
}

bool has_bidi_control(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {  // no formatting character is ASCII
      ++pos;
      continue;
    }
    // Undecodable bytes do not stop the scan, so a false answer does not mean the text is valid
    // UTF-8.
    const std::optional<char32_t> cp = base::next_code_point(text, pos);
    if (cp && is_bidi_control_char(*cp)) return true;
  }
  return false;
}

bool is_valid_entry_name(std::string_view text) {
  if (text.empty() || text.size() > kEntryNameMaxBytes) return false;
  // Reading the front needs the empty test above.
  if (!is_ascii_alnum(text.front())) return false;
  return all_name_chars(text);
}

bool is_valid_workspace_id(std::string_view text) {
  if (text.empty() || text.size() > kWorkspaceIdMaxBytes) return false;
  // Rules out "." and ".." along with every other dotted start; '-' and '_' may lead here, unlike
  // in an entry name.
  if (text.front() == '.') return false;
  return all_name_chars(text);
}

bool validate_endpoint_base_url(std::string_view text) { return checked_endpoint_base_url(text).has_value(); }

std::optional<base::Url> checked_endpoint_base_url(std::string_view text) {
  // The cheap checks first; the URL is parsed only after they passed.
  if (text.size() > kBaseUrlMaxBytes) return std::nullopt;
  // The same walk as in is_bounded_text, without the eight-byte step and with bidirectional
  // controls refused too.
  bool blank = true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F) return std::nullopt;
      blank = blank && byte == ' ';
      ++pos;
      continue;
    }
    const std::optional<char32_t> cp = base::next_code_point(text, pos);
    if (!cp || is_control_char(*cp) || is_bidi_control_char(*cp)) return std::nullopt;
    if (!base::is_unicode_white_space(*cp)) blank = false;
  }
  if (blank) return std::nullopt;
  std::optional<base::Url> url = base::url_parse(text);
  if (!url) return std::nullopt;
  if (url->scheme != "http" && url->scheme != "https") return std::nullopt;
  if (!url->host || url->host->empty()) return std::nullopt;
  if (!url->username.empty() || !url->password.empty()) return std::nullopt;
  if (url->query || url->fragment) return std::nullopt;
  return url;
}

bool is_capability_word(std::string_view word) {
  // Length and bytes must both match, so "mcp.call" followed by a space is unknown.
  return std::find(kCapabilityWords.begin(), kCapabilityWords.end(), word) != kCapabilityWords.end();
}

bool all_capabilities_known(const std::vector<std::string>& capabilities) {
  return std::all_of(capabilities.begin(), capabilities.end(),
                     [](const std::string& c) { return is_capability_word(c); });
}

}  // namespace workspace_cli
