#include "workspace_cli/predicates.h"

#include <gtest/gtest.h>

#include <string>

namespace workspace_cli {
namespace {

TEST(IsBoundedText, LengthBlanknessAndControlCharacters) {
  const std::string at_max(256, 'a');
  // 255 ASCII bytes and a two-byte character: 257 bytes.
  const std::string multibyte_over = std::string(255, 'a') + "\xC3\xA9";
  struct Case {
    const char* name;
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {.name = "empty", .text = "", .want = false},
      {.name = "spaces only", .text = "   ", .want = false},
      {.name = "no-break space only", .text = "\xC2\xA0", .want = false},
      {.name = "ideographic space only", .text = "\xE3\x80\x80", .want = false},
      {.name = "exactly the maximum", .text = at_max, .want = true},
      {.name = "one byte over", .text = at_max + "a", .want = false},
      {.name = "over by a multi-byte character", .text = multibyte_over, .want = false},
      {.name = "tab inside", .text = "a\tb", .want = false},
      {.name = "line feed at the end", .text = "ab\n", .want = false},
      {.name = "NEL (U+0085)", .text = "a\xC2\x85", .want = false},
      {.name = "DEL", .text = "a\x7F", .want = false},
      {.name = "U+009F", .text = "a\xC2\x9F", .want = false},
      {.name = "spaces around text", .text = "  name  ", .want = true},
      {.name = "CJK", .text = "\xE5\xB7\xA5\xE4\xBD\x9C", .want = true},
      {.name = "invalid UTF-8", .text = "a\xFF", .want = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_bounded_text(c.text, 256), c.want);
  }
  // Long texts are looked at eight bytes at a time: one refused byte, or one
  // character that is not a space, at any place of a 19-byte text counts.
  for (std::size_t at = 0; at < 19; ++at) {
    SCOPED_TRACE(at);
    for (const char refused : {'\0', '\x01', '\t', '\x1F', '\x7F'}) {
      std::string text(19, 'x');
      text[at] = refused;
      EXPECT_FALSE(is_bounded_text(text, 256)) << int(refused);
    }
    std::string spaces(19, ' ');
    EXPECT_FALSE(is_bounded_text(spaces, 256));
    spaces[at] = '~';
    EXPECT_TRUE(is_bounded_text(spaces, 256));
    std::string multibyte(19, ' ');
    multibyte.replace(std::min<std::size_t>(at, 17), 2, "\xC2\x9F");
    EXPECT_FALSE(is_bounded_text(multibyte, 256));
  }
}

TEST(HasBidiControl, TheTwelveCodePointsOnly) {
  struct Case {
    const char* name;
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {.name = "empty", .text = "", .want = false},
      {.name = "U+202E inside", .text = "ab\xE2\x80\xAE" "cd", .want = true},
      {.name = "U+061C", .text = "\xD8\x9C", .want = true},
      {.name = "U+200E", .text = "\xE2\x80\x8E", .want = true},
      {.name = "U+200F", .text = "\xE2\x80\x8F", .want = true},
      {.name = "U+202A", .text = "\xE2\x80\xAA", .want = true},
      {.name = "U+2066", .text = "\xE2\x81\xA6", .want = true},
      {.name = "U+2069", .text = "\xE2\x81\xA9", .want = true},
      {.name = "U+200B", .text = "\xE2\x80\x8B", .want = false},
      {.name = "U+202F", .text = "\xE2\x80\xAF", .want = false},
      {.name = "U+2065", .text = "\xE2\x81\xA5", .want = false},
      {.name = "plain", .text = "abc", .want = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_bidi_control(c.text), c.want);
  }
}

TEST(EntryNameAndWorkspaceId, CharacterRulesAndLengths) {
  struct Case {
    const char* name;
    std::string text;
    bool entry;
    bool id;
  };
  const Case cases[] = {
      {.name = "single letter", .text = "a", .entry = true, .id = true},
      {.name = "single digit", .text = "7", .entry = true, .id = true},
      {.name = "ends in hyphen", .text = "gpt-", .entry = true, .id = true},
      {.name = "dots and low lines inside", .text = "a.b_c", .entry = true, .id = true},
      {.name = "leading hyphen", .text = "-a", .entry = false, .id = true},
      {.name = "leading low line", .text = "_a", .entry = false, .id = true},
      {.name = "leading full stop", .text = ".a", .entry = false, .id = false},
      {.name = "space", .text = "a b", .entry = false, .id = false},
      {.name = "slash", .text = "a/b", .entry = false, .id = false},
      {.name = "colon", .text = "a:b", .entry = false, .id = false},
      {.name = "non-ASCII", .text = "caf\xC3\xA9", .entry = false, .id = false},
      {.name = "empty", .text = "", .entry = false, .id = false},
      {.name = "80 bytes", .text = std::string(80, 'a'), .entry = true, .id = true},
      {.name = "81 bytes", .text = std::string(81, 'a'), .entry = false, .id = true},
      {.name = "128 bytes", .text = std::string(128, 'a'), .entry = false, .id = true},
      {.name = "129 bytes", .text = std::string(129, 'a'), .entry = false, .id = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_entry_name(c.text), c.entry);
    EXPECT_EQ(is_valid_workspace_id(c.text), c.id);
  }
}

TEST(ValidateEndpointBaseUrl, AcceptsOnlyPlainHttpAndHttpsBases) {
  const std::string prefix = "https://h.example/";
  const std::string at_max = prefix + std::string(2048 - prefix.size(), 'p');
  struct Case {
    const char* name;
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {.name = "https with host, port and path", .text = "https://api.example:8443/v1", .want = true},
      {.name = "http", .text = "http://127.0.0.1/v1", .want = true},
      {.name = "upper-case scheme", .text = "HTTPS://API.EXAMPLE/v1", .want = true},
      {.name = "surrounding spaces", .text = "  https://api.example/v1  ", .want = true},
      {.name = "ftp", .text = "ftp://files.example/", .want = false},
      {.name = "file", .text = "file:///etc/passwd", .want = false},
      {.name = "user name", .text = "https://user@api.example/", .want = false},
      {.name = "password", .text = "https://:secret@api.example/", .want = false},
      {.name = "query", .text = "https://api.example/v1?x=1", .want = false},
      {.name = "empty query", .text = "https://api.example/v1?", .want = false},
      {.name = "fragment", .text = "https://api.example/v1#f", .want = false},
      {.name = "empty fragment", .text = "https://api.example/v1#", .want = false},
      {.name = "relative reference", .text = "/v1/models", .want = false},
      {.name = "blank", .text = "   ", .want = false},
      {.name = "2048 bytes", .text = at_max, .want = true},
      {.name = "2049 bytes", .text = at_max + "p", .want = false},
      {.name = "line feed inside", .text = "https://api.example/\nv1", .want = false},
      {.name = "bidi control", .text = "https://api.example/\xE2\x80\xAE", .want = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_endpoint_base_url(c.text), c.want);
  }
}

TEST(AllCapabilitiesKnown, ExactWordsOnly) {
  EXPECT_TRUE(all_capabilities_known({}));
  EXPECT_TRUE(all_capabilities_known({"mcp.call", "mcp.call"}));
  EXPECT_TRUE(all_capabilities_known({"mcp.call", "pi.prompt", "codex.prompt", "claude.prompt", "terminal.open"}));
  EXPECT_FALSE(all_capabilities_known({"MCP.CALL"}));
  EXPECT_FALSE(all_capabilities_known({"mcp.call "}));
  EXPECT_FALSE(all_capabilities_known({"mcp"}));
  EXPECT_FALSE(all_capabilities_known({"pi.prompt", "shell"}));
}

}  // namespace
}  // namespace workspace_cli
