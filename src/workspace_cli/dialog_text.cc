/*
 * Writes blank, invisible and reordering characters of outside text as visible escapes, and
 * records where each value and escape landed. One scanner serves both plain strings and a body
 * being composed. Spans are half-open byte offsets into the body's text; they stay right because
 * text is only ever appended, and merging shifts them.
 */
#include "workspace_cli/dialog_text.h"

#include <cstddef>
#include <optional>
#include <utility>

#include "base/utf8.h"

namespace workspace_cli {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

struct Range {
  char32_t first, last;
};

// Default_Ignorable_Code_Point, from DerivedCoreProperties.txt (Unicode 14
// to 16), in ascending order.
constexpr Range kDefaultIgnorable[] = {
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
    {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},
    {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFF8},   {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

// Neither White_Space nor default-ignorable, yet drawn as blank space.
constexpr char32_t kBlankBraille = 0x2800;

bool is_default_ignorable(char32_t c) {
  for (const Range& r : kDefaultIgnorable) {
    // The ranges ascend, so the first one starting above c ends the search: U+2010 passes U+200F
    // and stops at U+202A.
    if (c < r.first) return false;
    if (c <= r.last) return true;
  }
  return false;
}

// Appends `text` to `out` escaped, and the span of each escape written to
// `escapes` when given.
void append_escaped(std::string& out, std::string_view text, std::vector<platform::TextSpan>* escapes) {
  std::size_t i = 0;
  while (i < text.size()) {
    // No ASCII character is escaped.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    const std::size_t start = i;
    const std::optional<char32_t> c = base::next_code_point(text, i);
    if (c && is_dialog_escaped_char(*c)) {
      // Measured in the output, since an escape is longer than its character: U+202E grows from
      // three bytes to eight.
      const std::size_t begin = out.size();
      out += escape_bidi_char(*c);
      if (escapes != nullptr) escapes->push_back({begin, out.size()});
    } else {
      // A well-formed character, or one byte that starts none.
      out.append(text, start, i - start);
    }
  }
}

}  // namespace

bool is_dialog_escaped_char(char32_t c) {
  // These count as White_Space too, so they must be let through before the test below.
  if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return false;
  return base::is_unicode_white_space(c) || is_default_ignorable(c) || c == kBlankBraille;
}

std::string escape_bidi_char(char32_t c) {
  std::string out;
  if (!is_dialog_escaped_char(c)) {
    base::append_utf8(out, c);
    return out;
  }
  out = "\\u{";
  // Starts at the fourth hex digit and climbs while higher ones are set: U+061C stays at 12 and
  // gives 061c, U+E0001 climbs to 16 and gives e0001.
  int shift = 12;
  while (shift < 28 && (c >> (shift + 4)) != 0) shift += 4;
  for (; shift >= 0; shift -= 4) out.push_back(kHexDigits[(c >> shift) & 0xF]);
  out.push_back('}');
  return out;
}

std::string escape_bidi_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, nullptr);
  return out;
}

DialogBody& DialogBody::add(std::string_view words) {
  text_.append(words);
  return *this;
}

DialogBody& DialogBody::add_value(std::string_view value) {
  // Adding "a", U+202E, "b" to a four-byte body records the value as 4 to 14 and the escape as 5
  // to 13.
  const std::size_t begin = text_.size();
  append_escaped(text_, value, &escapes_);
  if (text_.size() > begin) values_.push_back({begin, text_.size()});
  return *this;
}

DialogBody& DialogBody::add(const DialogBody& other) {
  // Taken before the append: the other body's offsets count from its own start.
  const std::size_t shift = text_.size();
  text_ += other.text_;
  for (const platform::TextSpan& v : other.values_) values_.push_back({v.begin + shift, v.end + shift});
  for (const platform::TextSpan& e : other.escapes_) escapes_.push_back({e.begin + shift, e.end + shift});
  return *this;
}

void DialogBody::move_into(platform::MessageDialog& dialog) && {
  dialog.body = std::move(text_);
  dialog.values = std::move(values_);
  dialog.escapes = std::move(escapes_);
  // Moved-from strings and vectors have unspecified content, so emptiness is set explicitly.
  text_.clear();
  values_.clear();
  escapes_.clear();
}

}  // namespace workspace_cli
