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
      {"empty", "", false},
      {"spaces only", "   ", false},
      {"no-break space only", "\xC2\xA0", false},
      {"ideographic space only", "\xE3\x80\x80", false},
      {"exactly the maximum", at_max, true},
      {"one byte over", at_max + "a", false},
      {"over by a multi-byte character", multibyte_over, false},
      {"tab inside", "a\tb", false},
      {"line feed at the end", "ab\n", false},
      {"NEL (U+0085)", "a\xC2\x85", false},
      {"DEL", "a\x7F", false},
      {"U+009F", "a\xC2\x9F", false},
      {"spaces around text", "  name  ", true},
      {"CJK", "\xE5\xB7\xA5\xE4\xBD\x9C", true},
      {"invalid UTF-8", "a\xFF", false},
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
      {"empty", "", false},
      {"U+202E inside", "ab\xE2\x80\xAE" "cd", true},
      {"U+061C", "\xD8\x9C", true},
      {"U+200E", "\xE2\x80\x8E", true},
      {"U+200F", "\xE2\x80\x8F", true},
      {"U+202A", "\xE2\x80\xAA", true},
      {"U+2066", "\xE2\x81\xA6", true},
      {"U+2069", "\xE2\x81\xA9", true},
      {"U+200B", "\xE2\x80\x8B", false},
      {"U+202F", "\xE2\x80\xAF", false},
      {"U+2065", "\xE2\x81\xA5", false},
      {"plain", "abc", false},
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
      {"single letter", "a", true, true},
      {"single digit", "7", true, true},
      {"ends in hyphen", "gpt-", true, true},
      {"dots and low lines inside", "a.b_c", true, true},
      {"leading hyphen", "-a", false, true},
      {"leading low line", "_a", false, true},
      {"leading full stop", ".a", false, false},
      {"space", "a b", false, false},
      {"slash", "a/b", false, false},
      {"colon", "a:b", false, false},
      {"non-ASCII", "caf\xC3\xA9", false, false},
      {"empty", "", false, false},
      {"80 bytes", std::string(80, 'a'), true, true},
      {"81 bytes", std::string(81, 'a'), false, true},
      {"128 bytes", std::string(128, 'a'), false, true},
      {"129 bytes", std::string(129, 'a'), false, false},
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
      {"https with host, port and path", "https://api.example:8443/v1", true},
      {"http", "http://127.0.0.1/v1", true},
      {"upper-case scheme", "HTTPS://API.EXAMPLE/v1", true},
      {"surrounding spaces", "  https://api.example/v1  ", true},
      {"ftp", "ftp://files.example/", false},
      {"file", "file:///etc/passwd", false},
      {"user name", "https://user@api.example/", false},
      {"password", "https://:secret@api.example/", false},
      {"query", "https://api.example/v1?x=1", false},
      {"empty query", "https://api.example/v1?", false},
      {"fragment", "https://api.example/v1#f", false},
      {"empty fragment", "https://api.example/v1#", false},
      {"relative reference", "/v1/models", false},
      {"blank", "   ", false},
      {"2048 bytes", at_max, true},
      {"2049 bytes", at_max + "p", false},
      {"line feed inside", "https://api.example/\nv1", false},
      {"bidi control", "https://api.example/\xE2\x80\xAE", false},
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

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space("  a b  "), "a b");
  EXPECT_EQ(trim_white_space("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(trim_white_space(" \t "), "");
  EXPECT_EQ(trim_white_space("x\xE2\x80\x8B"), "x\xE2\x80\x8B");  // U+200B is not white space
}

}  // namespace
}  // namespace workspace_cli
