/*
 * Pins the two stages a Turn passes: reading it from a command's JSON argument, and checking its
 * field values afterwards. The reading tests compare whole error texts, so wording, number format
 * and the choice of which fault is reported first are all fixed here. The checking test starts
 * from a turn that passes and changes one field for each case, expecting either success or one
 * common error text. A value can therefore read well and still be refused later.
 */
#include "local_sandbox/turn.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_reader.h"

namespace {

using local_sandbox::Turn;
using nlohmann::json;

constexpr char kPrefix[] = "invalid args `turn` for command `local_sandbox_turn`: ";

// Text that does not read fails the test but yields a null value, so the caller goes on without
// touching an empty result.
json parse(const std::string& text) {
  auto doc = base::read_json(text);
  EXPECT_TRUE(doc.ok()) << text;
  return doc.ok() ? doc->value : json();
}

// The reason of reading {"turn": <arg>} through the command's look-up, with
// the prefix checked and removed; "" when it was read.
std::string reason_for(const std::string& arg) {
  // The argument is pasted in as JSON text, not as a string value: 5 is a number, and a string
  // must bring its own quotes.
  const json args = parse(R"({"turn":)" + arg + "}");
  auto read = local_sandbox::invoke_arg_turn("local_sandbox_turn", "turn", platform::Payload(args));
  if (read.ok()) return "";
  const std::string& text = read.error();
  // rfind with position 0 can match only at the start, which makes it a starts-with test.
  EXPECT_EQ(text.rfind(kPrefix, 0), 0u) << text;
  return text.substr(std::string(kPrefix).size());
}

// One-letter texts are enough for the reader; the tests of check_turn start from valid_turn
// instead.
const char kValid[] =
    R"({"owner_id":"o","session_id":"s","entry_id":"e","profile":"p","turn":7,"content":"c","tool_grant":"g","model":"m"})";

// kValid with member `key` replaced by `value` ("" removes it).
std::string with(const std::string& key, const std::string& value) {
  // The value is JSON text, so "-1" sets a number. Dumping writes the members in key order,
  // whatever their order in kValid, so a case that depends on the order in the text has to spell
  // out its object.
  json v = parse(kValid);
  if (value.empty()) {
    v.erase(key);
  } else {
    v[key] = parse(value);
  }
  return v.dump();
}

// Which fault wins is part of the contract. In an object, present members are read in byte order
// of their names, so a bad content is reported before a bad turn that stands earlier in the text.
// Absent fields are looked for after that, in the struct's order: {} names owner_id although
// content sorts first.
TEST(TurnReader, MessagesByteForByte) {
  struct Case {
    const char* name;
    std::string arg;
    std::string reason;
  };
  // For lists the elements are read in order and a bad one wins over a wrong length: five elements
  // ending in -2 report the -2, not the length. The number cases split in two: 4294967296 is 2^32,
  // one above the largest u32, and is an invalid value, while 5.0 and 1e3 are whole but written as
  // floating point, and so are an invalid type.
  const Case kCases[] = {
      {.name = "null argument", .arg = "null", .reason = "invalid type: null, expected struct Turn"},
      {.name = "boolean argument", .arg = "true", .reason = "invalid type: boolean `true`, expected struct Turn"},
      {.name = "number argument", .arg = "5", .reason = "invalid type: integer `5`, expected struct Turn"},
      {.name = "string argument", .arg = R"("a\"b")", .reason = R"(invalid type: string "a\"b", expected struct Turn)"},
      {.name = "empty list", .arg = "[]", .reason = "invalid length 0, expected struct Turn with 8 elements"},
      {.name = "empty object", .arg = "{}", .reason = "missing field `owner_id`"},
      {.name = "owner_id in other case",
       .arg = with("owner_id", "").substr(0, 1) + R"("Owner_id":"o",)" + with("owner_id", "").substr(1),
       .reason = "missing field `owner_id`"},
      {.name = "no content, no model",
       .arg = R"({"owner_id":"o","session_id":"s","entry_id":"e","profile":"p","turn":7,"tool_grant":"g"})",
       .reason = "missing field `content`"},
      {.name = "content wins over turn (byte order)",
       .arg = R"({"owner_id":"o","session_id":"s","entry_id":"e","profile":"p","turn":"x","content":5,"tool_grant":"g","model":"m"})",
       .reason = "invalid type: integer `5`, expected a string"},
      {.name = "wrong type wins over absent field",
       .arg = R"({"session_id":"s","entry_id":"e","profile":"p","turn":7,"content":"c","tool_grant":"g","model":true})",
       .reason = "invalid type: boolean `true`, expected a string"},
      {.name = "turn too large", .arg = with("turn", "4294967296"),
       .reason = "invalid value: integer `4294967296`, expected u32"},
      {.name = "turn negative", .arg = with("turn", "-1"), .reason = "invalid value: integer `-1`, expected u32"},
      {.name = "turn 5.0", .arg = with("turn", "5.0"), .reason = "invalid type: floating point `5.0`, expected u32"},
      {.name = "turn 1e3", .arg = with("turn", "1e3"), .reason = "invalid type: floating point `1000.0`, expected u32"},
      {.name = "turn null", .arg = with("turn", "null"), .reason = "invalid type: null, expected u32"},
      {.name = "turn string", .arg = with("turn", R"("5")"), .reason = R"(invalid type: string "5", expected u32)"},
      {.name = "text field null", .arg = with("profile", "null"), .reason = "invalid type: null, expected a string"},
      {.name = "text field list", .arg = with("model", "[1]"), .reason = "invalid type: sequence, expected a string"},
      {.name = "text field map", .arg = with("tool_grant", "{}"), .reason = "invalid type: map, expected a string"},
      {.name = "list of seven", .arg = R"(["o","s","e","p",7,"c","g"])",
       .reason = "invalid length 7, expected struct Turn with 8 elements"},
      {.name = "list of nine", .arg = R"(["o","s","e","p",7,"c","g","m",{}])",
       .reason = "invalid length 9, expected fewer elements in array"},
      {.name = "list of nine, second bad", .arg = R"(["o",7,"e","p",7,"c","g","m","x"])",
       .reason = "invalid type: integer `7`, expected a string"},
      {.name = "list, short with a bad element", .arg = R"(["o","s","e","p",-2])",
       .reason = "invalid value: integer `-2`, expected u32"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reason_for(c.arg), c.reason);
  }
}

// The look-up fails before a Turn is read. An object without the key and a list give the same
// text, while a bytes payload has its own; in each case the look-up's message follows the usual
// prefix.
TEST(TurnReader, LookUpFailures) {
  const json no_turn = parse(R"({"other":1})");
  auto r = local_sandbox::invoke_arg_turn("local_sandbox_turn", "turn", platform::Payload(no_turn));
  // ASSERT rather than EXPECT, because the next statement reads the error, which exists only on
  // failure.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "invalid args `turn` for command `local_sandbox_turn`: command local_sandbox_turn missing required key turn");
  const json list = parse("[1]");
  r = local_sandbox::invoke_arg_turn("local_sandbox_turn", "turn", platform::Payload(list));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "invalid args `turn` for command `local_sandbox_turn`: command local_sandbox_turn missing required key turn");
  const json empty = json::object();
  r = local_sandbox::invoke_arg_turn("local_sandbox_turn", "turn", platform::Payload::of_bytes(""));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "invalid args `turn` for command `local_sandbox_turn`: command local_sandbox_turn expected a value for "
            "key turn but the IPC call used a bytes payload");
}

TEST(TurnReader, ObjectAndListGiveTheSameTurnAndOtherMembersAreIgnored) {
  // The extra members are a nested object, a list and an Owner_id of the wrong type; none may
  // disturb the reading. 4294967295 is the largest u32, so turn is also tested at its upper end.
  const json object = parse(
      R"({"zz":{"deep":[1,2,{"x":null}]},"owner_id":"o","session_id":"s","entry_id":"e","profile":"p",)"
      R"("turn":4294967295,"content":"c\n\"x\"","tool_grant":"g","model":"m","Owner_id":5,"a":[]})");
  // A list has no names, so position decides: owner_id, session_id, entry_id, profile, turn,
  // content, tool_grant, model. Reordering these breaks callers that send lists.
  const json list = parse(R"(["o","s","e","p",4294967295,"c\n\"x\"","g","m"])");
  auto a = local_sandbox::turn_from_json_value(object);
  auto b = local_sandbox::turn_from_json_value(list);
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  // The pointers look into a and b, so both must have passed the ASSERTs above before they are
  // taken.
  for (const Turn* t : {&*a, &*b}) {
    EXPECT_EQ(t->owner_id, "o");
    EXPECT_EQ(t->session_id, "s");
    EXPECT_EQ(t->entry_id, "e");
    EXPECT_EQ(t->profile, "p");
    EXPECT_EQ(t->turn, 4294967295u);
    EXPECT_EQ(t->content, "c\n\"x\"");
    EXPECT_EQ(t->tool_grant, "g");
    EXPECT_EQ(t->model, "m");
  }
  // turn 0 and empty texts are the command's to refuse, not the reader's.
  auto zero = local_sandbox::turn_from_json_value(parse(R"(["","","","",0,"","",""])"));
  ASSERT_TRUE(zero.ok()) << zero.error();
  EXPECT_EQ(zero->turn, 0u);
  EXPECT_TRUE(zero->owner_id.empty());
}

// A turn within each limit, so that a refusal in a case comes from the one field it changed. The
// ids have exactly 32 characters and the grant 64 lower-case hex digits, which leaves no room to
// shorten or lengthen them.
Turn valid_turn() {
  Turn t;
  t.owner_id = "owner-1";
  t.session_id = std::string(32, 'a');
  t.entry_id = std::string(32, 'b');
  t.profile = "default";
  t.turn = 1;
  t.content = "hello";
  t.tool_grant = std::string(64, 'f');
  t.model = "model.v1_x";
  return t;
}

// Limits are tested in pairs where there is an edge: 128 passes and 129 fails for owner_id, 79 and
// 80 for profile, 80 and 81 for model. Content is measured in bytes before any trimming, so a
// space, 16383 letters and a space make 16385 and fail. It also needs something besides white
// space, and U+3000 and U+00A0 count as white space. For session_id the length matters but
// punctuation is accepted.
TEST(TurnChecks, EachFieldAtItsLimits) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(Turn&);
    bool passes;
  };
  const Case kCases[] = {
      {"valid", [](Turn&) {}, true},
      {"content 16384 bytes", [](Turn& t) { t.content = std::string(16384, 'x'); }, true},
      {"content 16385 bytes", [](Turn& t) { t.content = std::string(16385, 'x'); }, false},
      {"content 16385 bytes, spaces around", [](Turn& t) { t.content = " " + std::string(16383, 'x') + " "; }, false},
      {"content spaces and line breaks", [](Turn& t) { t.content = " \n\r\t "; }, false},
      {"content U+3000 and U+00A0 only", [](Turn& t) { t.content = "\xE3\x80\x80\xC2\xA0"; }, false},
      {"content empty", [](Turn& t) { t.content.clear(); }, false},
      {"content with spaces around", [](Turn& t) { t.content = "  x  "; }, true},
      {"owner_id 128", [](Turn& t) { t.owner_id = std::string(128, 'o'); }, true},
      {"owner_id 129", [](Turn& t) { t.owner_id = std::string(129, 'o'); }, false},
      {"owner_id empty", [](Turn& t) { t.owner_id.clear(); }, false},
      {"owner_id with @", [](Turn& t) { t.owner_id = "a@b"; }, false},
      {"owner_id with a space", [](Turn& t) { t.owner_id = "a b"; }, false},
      {"owner_id non-ASCII", [](Turn& t) { t.owner_id = "\xC3\xA9"; }, false},
      {"profile 79", [](Turn& t) { t.profile = std::string(79, 'p'); }, true},
      {"profile 80", [](Turn& t) { t.profile = std::string(80, 'p'); }, false},
      {"session_id punctuation", [](Turn& t) { t.session_id = std::string(32, '!'); }, true},
      {"session_id 31", [](Turn& t) { t.session_id = std::string(31, 'a'); }, false},
      {"session_id 33", [](Turn& t) { t.session_id = std::string(33, 'a'); }, false},
      {"entry_id 31", [](Turn& t) { t.entry_id = std::string(31, 'a'); }, false},
      {"entry_id 33", [](Turn& t) { t.entry_id = std::string(33, 'a'); }, false},
      {"turn 0", [](Turn& t) { t.turn = 0; }, false},
      {"tool_grant upper-case hex", [](Turn& t) { t.tool_grant = std::string(63, 'f') + "F"; }, false},
      {"tool_grant 63", [](Turn& t) { t.tool_grant = std::string(63, 'f'); }, false},
      {"model 80", [](Turn& t) { t.model = std::string(80, 'm'); }, true},
      {"model 81", [](Turn& t) { t.model = std::string(81, 'm'); }, false},
      {"model empty", [](Turn& t) { t.model.clear(); }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh turn for each case keeps one change from reaching the next.
    Turn t = valid_turn();
    c.change(t);
    auto r = local_sandbox::check_turn(t);
    EXPECT_EQ(r.ok(), c.passes);
    if (!r.ok()) {
      // The text is the same whichever field was refused, so callers cannot learn the field from
      // it.
      EXPECT_EQ(r.error(), "invalid_turn");
    }
  }
}

}  // namespace
