/*
 * Splits an absolute URL into its parts, normalises them, and joins them again as full text or as
 * an origin. url_parse cleans the input, reads the scheme, cuts off fragment and query, then
 * treats the rest as a file URL, an authority with a path, a rooted path or an opaque path. Hosts
 * of special schemes pass a byte check, an IDNA conversion where needed and finally the IPv4 test,
 * while bracketed hosts go to the IPv6 parser. A refused scheme, host or port makes the whole
 * parse return nullopt. Parts are stored already percent-encoded, so serialising only joins them.
 */
#include "base/url.h"

#include <idn2.h>

#include <array>
#include <cstddef>
#include <vector>

#include "base/ascii.h"

namespace base {
namespace {

using ascii::is_alpha;
using ascii::is_digit;
using ascii::to_lower;
constexpr auto is_hex = ascii::is_hex_digit;
constexpr auto hex_value = ascii::hex_digit_value;

// A special scheme lets a backslash separate like a slash, makes an empty path "/", and adds the
// apostrophe to the query's escapes.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Leading and trailing C0 controls and spaces go; tabs and newlines anywhere.
std::string clean_input(std::string_view text) {
  // The casts to unsigned char keep bytes of 0x80 and above, which are negative where char is
  // signed, from being trimmed as controls.
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    char c = text[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    out.push_back(c);
  }
  return out;
}

enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

// '%' is in none of the sets, so an escape already in the text, such as %20, passes unchanged
// instead of becoming %2520. Bytes outside 0x20 to 0x7e are escaped under each set, which leaves
// encoded parts in printable ASCII.
bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::kPath:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::kUserinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
             c == ']' || c == '^' || c == '|';
  }
  return true;
}

void percent_encode_into(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_encode_set(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
}

std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  percent_encode_into(out, text, set);
  return out;
}

// One IPv4 part: decimal, 0x-hex or 0-octal.
std::optional<uint64_t> parse_ipv4_number(std::string_view part) {
  // The size checks leave a lone "0" decimal. "010" is octal and gives 8, while "08" is refused
  // because 8 is no octal digit.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // Only a bare "0x" gets here empty, and it counts as zero.
  if (part.empty()) return 0;
  for (char c : part) {
    bool ok = radix == 16 ? is_hex(c) : (is_digit(c) && c - '0' < radix);
    if (!ok) return std::nullopt;
  }
  // Values past 2^40 fail every later range check, so they saturate there.
  constexpr uint64_t kSaturated = uint64_t{1} << 40;
  uint64_t value = 0;
  // Capping at each step keeps the product far below 64 bits: at most 2^40 times 16, plus 15.
  for (char c : part) {
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(hex_value(c));
    if (value > kSaturated) value = kSaturated;
  }
  return value;
}

// Returns at least one part, so callers may use back() at once, and keeps empty labels: "a..b"
// gives "a", "" and "b". The parts are views into `host`, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(host.substr(start));
      break;
    }
    parts.push_back(host.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// A host whose last label is a number is an IPv4 address (or invalid).
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing dot is ignored, so "1.2.3.4." still counts as an address; parse_ipv4 drops it in
  // the same way.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With n parts, the last one covers the remaining 5 - n bytes. "127.1" has two parts, so the 1
  // must be below 2^24, and 1 + (127 << 24) is written as 127.0.0.1.
  uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i > 0) out.push_back('.');
  }
  return out;
}

// The text between the brackets; serialised in the shortest form.
std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  // The index of the first piece after "::", once one has been seen; a second "::" is refused.
  std::optional<size_t> compress;
  size_t p = 0;
  // Yields NUL past the end, which matches no digit, colon or dot, so the lookahead below needs no
  // bounds checks of its own.
  auto at = [&](size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" itself takes up one piece, which stays zero.
    ++piece;
    compress = piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<uint32_t>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // The digits just read as hex were the first decimal part of an embedded IPv4 address, so the
    // position steps back and they are read again.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      // The IPv4 tail fills two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < in.size()) {
        std::optional<uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          uint32_t digit = static_cast<uint32_t>(at(p) - '0');
          // An unset value means no digit yet, which differs from a leading zero: "0" is accepted,
          // "01" is refused.
          if (!ipv4_piece) {
            ipv4_piece = digit;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + digit;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share one piece: 192 and 168 give 192 * 256 + 168, or 0xc0a8. The
        // piece index therefore advances after the second and fourth part only.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      // The loop above ran to the end of the input, so nothing can follow the IPv4 tail.
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", is refused; a closing "::" is taken by the branch
      // at the top of the loop instead.
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  // Moves the pieces written after "::" to the end, last one first. For "1::2:3", compress is 2
  // and piece is 4, so index 3 swaps with 7 and then 2 with 6, giving 1:0:0:0:0:0:2:3. Without
  // "::", exactly eight pieces are required.
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }

  // The first longest run of two or more zero pieces is written as "::".
  size_t best_start = 8, best_len = 0;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equally long runs.
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // The piece before the run has already written its own colon, so one more completes "::"; at
      // index 0 there is none and both are written.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    uint16_t v = address[i];
    std::string hex;
    // Runs at least once, so that a zero piece outside the run is written as "0".
    do {
      hex.insert(hex.begin(), kHex[v & 0xF]);
      v = static_cast<uint16_t>(v >> 4);
    } while (v != 0);
    out += hex;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Bytes of 0x80 and above pass here, because parse_special_host must hand such names to the IDNA
// step; it bars them itself after conversion.
bool is_refused_host_byte(unsigned char c) {
  return c < 0x20 || c == 0x7f || c == '%' || is_forbidden_host_code_point(c);
}

bool is_punycode_label(std::string_view label) { return ascii::starts_with_ignore_case(label, "xn--"); }

// UTS #46 ToASCII, non-transitional, label by label: ASCII labels are only
// lower-cased (so hyphens anywhere stay allowed), labels that are not ASCII
// or claim to be punycode go through libidn2, which maps, normalises,
// validates and encodes them. nullopt when a label cannot be converted.
std::optional<std::string> domain_to_ascii(std::string_view in) {
  // The full stops that UTS #46 maps to '.'.
  std::string dotted;
  dotted.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string_view rest = in.substr(i);
    if (rest.substr(0, 3) == "\xE3\x80\x82" || rest.substr(0, 3) == "\xEF\xBC\x8E" ||
        rest.substr(0, 3) == "\xEF\xBD\xA1") {
      dotted.push_back('.');
      // Each of these full stops takes three bytes; the loop's own increment skips the third. Near
      // the end, substr yields a shorter view that simply does not match.
      i += 2;
    } else {
      dotted.push_back(in[i]);
    }
  }
  std::string out;
  for (std::string_view label : split_dots(dotted)) {
    bool ascii_only = true;
    for (char c : label) ascii_only = ascii_only && static_cast<unsigned char>(c) < 0x80;
    std::string converted;
    if (ascii_only && !is_punycode_label(label)) {
      converted = ascii::to_lower(label);
    } else {
      // The library call takes a NUL-terminated string, and `label` is only a view into the middle
      // of `dotted`.
      const std::string text(label);
      char* result = nullptr;
      const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(text.c_str()),
                                    reinterpret_cast<uint8_t**>(&result), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
      if (rc != IDN2_OK || result == nullptr) {
        idn2_free(result);
        return std::nullopt;
      }
      // The library allocated the result, so it is copied first and then released with idn2_free.
      converted = result;
      idn2_free(result);
    }
    out += converted;
    out.push_back('.');
  }
  // Each label added a dot, so one is surplus. A trailing dot in the input survives: "a." splits
  // into "a" and "", builds "a..", and ends as "a.".
  out.pop_back();
  return out;
}

// Hosts of special schemes: lower-cased ASCII names (after domain-to-ASCII
// for names that are not ASCII) or IPv4/IPv6 addresses. Percent-encoded names
// are refused.
std::optional<std::string> parse_special_host(std::string_view in) {
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return std::nullopt;
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  if (in.empty()) return std::nullopt;
  bool needs_idna = false;
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    if (is_refused_host_byte(c)) return std::nullopt;
    needs_idna = needs_idna || c >= 0x80;
  }
  std::string host;
  // An ASCII name can still need the library: a label starting with "xn--" has to be checked as
  // punycode.
  if (!needs_idna) {
    for (std::string_view label : split_dots(in)) needs_idna = needs_idna || is_punycode_label(label);
  }
  if (!needs_idna) {
    host = ascii::to_lower(in);
  } else {
    auto converted = domain_to_ascii(in);
    if (!converted || converted->empty()) return std::nullopt;
    // Mapping can yield what a host may not hold (a full-width solidus is '/').
    for (char ch : *converted) {
      auto c = static_cast<unsigned char>(ch);
      if (c >= 0x80 || is_refused_host_byte(c)) return std::nullopt;
    }
    host = std::move(*converted);
  }
  // Tested only after conversion, because mapping can turn full-width digits into ASCII ones and
  // so make an address out of a name.
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

// Hosts of other schemes keep their letter case, as the URL Standard says.
std::optional<std::string> parse_opaque_host(std::string_view in) {
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return std::nullopt;
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  // An empty host passes this loop and comes back as "", whereas parse_special_host refuses it.
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20 || c == 0x7f || c == '%' || is_forbidden_host_code_point(c)) return std::nullopt;
  }
  return std::string(in);
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Matches "..", and the forms where either dot or both are written as %2e in any letter case, so
// an escaped parent step is resolved like a plain one.
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  if (s.size() == 4) {
    return ascii::equals_ignore_case(s, ".%2e") || ascii::equals_ignore_case(s, "%2e.");
  }
  if (s.size() == 6) {
    return ascii::equals_ignore_case(s, "%2e%2e");
  }
  return false;
}

// A hierarchical path, with "." and ".." resolved.
std::string parse_path(std::string_view in, bool special) {
  // Each kept segment is later written with a slash before it: "/a/b/../c" pushes a and b, drops
  // b, pushes c and gives "/a/c". Empty segments are kept, so "/a//b" stays as it is.
  std::vector<std::string> segments;
  auto is_sep = [special](char c) { return c == '/' || (special && c == '\\'); };
  size_t p = 0;
  if (p < in.size() && is_sep(in[p])) ++p;
  // An empty path becomes "/" for special schemes and stays empty for others.
  bool any = !in.empty() || special;
  if (!any) return {};
  while (true) {
    size_t end = p;
    while (end < in.size() && !is_sep(in[end])) ++end;
    std::string_view segment = in.substr(p, end - p);
    bool last = end >= in.size();
    if (is_double_dot(segment)) {
      // At the root there is nothing to remove, so surplus ".." segments vanish.
      if (!segments.empty()) segments.pop_back();
      // The empty segment keeps the closing slash when the path ends in a dot segment: "/a/b/.."
      // gives "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, EncodeSet::kPath));
    }
    if (last) break;
    p = end + 1;
  }
  std::string out;
  for (const auto& s : segments) {
    out.push_back('/');
    out += s;
  }
  return out;
}

}  // namespace

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<Url> url_parse(std::string_view text) {
  // Owns the text that `rest` and the other views below point into, so it has to live until the
  // end of the function; the returned Url holds copies.
  const std::string input = clean_input(text);
  std::string_view rest = input;

  Url url;
  if (rest.empty() || !is_alpha(rest[0])) return std::nullopt;
  size_t colon = 0;
  while (colon < rest.size() && (is_alpha(rest[colon]) || is_digit(rest[colon]) || rest[colon] == '+' ||
                                 rest[colon] == '-' || rest[colon] == '.')) {
    ++colon;
  }
  if (colon >= rest.size() || rest[colon] != ':') return std::nullopt;
  for (char c : rest.substr(0, colon)) url.scheme.push_back(to_lower(c));
  rest.remove_prefix(colon + 1);
  const bool special = is_special(url.scheme);

  // The fragment and the query are cut off first; neither holds the other.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    // Because the '#' is cut before '?' is looked for, a question mark after it stays in the
    // fragment: "#a?b" leaves no query.
    url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::kFragment);
    rest = rest.substr(0, hash);
  }
  // Unset means no '?' at all, while a bare '?' gives an empty query, which serialize() writes
  // back as "?".
  std::optional<std::string_view> raw_query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  auto is_sep = [special](char c) { return c == '/' || (special && c == '\\'); };

  if (url.scheme == "file") {
    if (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1])) {
      rest.remove_prefix(2);
      size_t end = 0;
      while (end < rest.size() && !is_sep(rest[end])) ++end;
      std::string_view host_text = rest.substr(0, end);
      rest.remove_prefix(end);
      if (host_text.empty()) {
        url.host = "";
      } else {
        // A file URL carries no credentials and no port.
        auto host = parse_special_host(host_text);
        if (!host) return std::nullopt;
        // "localhost" is stored as the empty host, so both spellings of a local file URL serialise
        // alike.
        url.host = (*host == "localhost") ? "" : *host;
      }
    } else {
      url.host = "";
    }
    url.path = parse_path(rest, true);
  } else if (special || (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/')) {
    if (special) {
      while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
    } else {
      rest.remove_prefix(2);
    }
    size_t end = 0;
    while (end < rest.size() && !is_sep(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);

    // The last '@' ends the credentials; earlier ones belong to them and are escaped, so
    // "a@b@host" has the username "a%40b".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      size_t split = userinfo.find(':');
      url.username = percent_encode(userinfo.substr(0, split), EncodeSet::kUserinfo);
      if (split != std::string_view::npos) {
        url.password = percent_encode(userinfo.substr(split + 1), EncodeSet::kUserinfo);
      }
      if (authority.empty()) return std::nullopt;
    }

    std::string_view host_text = authority;
    std::optional<std::string_view> port_text;
    size_t port_colon = std::string_view::npos;
    // Colons inside brackets belong to the IPv6 address, so a port is looked for only right after
    // the closing bracket.
    if (!authority.empty() && authority.front() == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      if (close + 1 < authority.size()) {
        if (authority[close + 1] != ':') return std::nullopt;
        port_colon = close + 1;
      }
    } else {
      port_colon = authority.find(':');
    }
    if (port_colon != std::string_view::npos) {
      host_text = authority.substr(0, port_colon);
      port_text = authority.substr(port_colon + 1);
    }

    if (special) {
      auto host = parse_special_host(host_text);
      if (!host) return std::nullopt;
      url.host = std::move(*host);
    } else {
      auto host = parse_opaque_host(host_text);
      if (!host) return std::nullopt;
      url.host = std::move(*host);
    }
    // Only other schemes can reach this with an empty host, since parse_special_host has already
    // refused one. Such a host may carry neither credentials nor a port colon.
    if (url.host->empty() && (!url.username.empty() || !url.password.empty() || port_text)) {
      return std::nullopt;
    }

    // A colon with nothing after it is accepted as no port.
    if (port_text && !port_text->empty()) {
      uint32_t port = 0;
      for (char c : *port_text) {
        if (!is_digit(c)) return std::nullopt;
        port = port * 10 + static_cast<uint32_t>(c - '0');
        // Checking after each digit refuses long input before the 32-bit value can overflow.
        if (port > 65535) return std::nullopt;
      }
      // A scheme without a default compares unequal to any number, so its port is kept; for https,
      // 443 is dropped.
      if (default_port(url.scheme) != port) url.port = static_cast<uint16_t>(port);
    }
    url.path = parse_path(rest, special);
  } else if (!rest.empty() && rest.front() == '/') {
    url.path = parse_path(rest, false);
  } else {
    // An opaque path gets no dot resolution, and only controls and non-ASCII bytes are escaped.
    url.path = percent_encode(rest, EncodeSet::kC0Control);
  }

  if (raw_query) {
    url.query = percent_encode(*raw_query, special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
  }
  return url;
}

std::string Url::serialize() const {
  std::string out = scheme;
  out.push_back(':');
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      // A password without a username is still written, as ":password@".
      if (!password.empty()) {
        out.push_back(':');
        out += password;
      }
      out.push_back('@');
    }
    out += *host;
    if (port) {
      out.push_back(':');
      out += std::to_string(*port);
    }
  } else if (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
    // Without a host, a path starting with "//" would be read back as an authority. The added "/."
    // prevents that, and parse_path removes it again: "x:/.//b" has the path "//b".
    out += "/.";
  }
  out += path;
  if (query) {
    out.push_back('?');
    out += *query;
  }
  if (fragment) {
    out.push_back('#');
    out += *fragment;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    // Only an opaque path can hold an inner URL.
    if (host || (!path.empty() && path[0] == '/')) return "null";
    auto inner = url_parse(path);
    // The recursion stops after one step, since an http or https inner URL never takes the blob
    // branch.
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    std::string out = scheme + "://" + host.value_or("");
    if (port) {
      out.push_back(':');
      out += std::to_string(*port);
    }
    return out;
  }
  return "null";
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' with fewer than two characters after it is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Decoded bytes are not looked at again, so "%2541" becomes "%41" and not "A". The result
        // can hold NUL or bytes that are not valid UTF-8.
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace base
