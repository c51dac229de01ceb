#include "workspace_cli/approvals/approvals.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "workspace_cli/dialog_values.h"

namespace workspace_cli {
namespace {

using Json = nlohmann::json;

constexpr char kId[] = "0b9c6f3e-2a41-4d7b-9e15-7c3a2f8d6b10";
constexpr char kSession[] = "5d2e8a71-93c4-4f0a-a6b2-1e7d9c3b5a48";

Json approval_object() {
  return Json{{"id", kId},
              {"runtime", "codex"},
              {"session_id", kSession},
              {"expires_at", "2026-12-16T10:00:00Z"},
              {"kind", "shell"},
              {"tool", "terminal"},
              {"input", {{"command", "ls -la"}, {"cwd", "/home/user"}}}};
}

LocalApproval approval() { return read_local_approval(approval_object()).value(); }

TEST(IsApprovalId, AcceptsOnlyLowerCaseVersionFourIds) {
  struct Case {
    const char* name;
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"valid, variant 8", "0b9c6f3e-2a41-4d7b-8e15-7c3a2f8d6b10", true},
      {"valid, variant 9", "0b9c6f3e-2a41-4d7b-9e15-7c3a2f8d6b10", true},
      {"valid, variant a", "0b9c6f3e-2a41-4d7b-ae15-7c3a2f8d6b10", true},
      {"valid, variant b", "0b9c6f3e-2a41-4d7b-be15-7c3a2f8d6b10", true},
      {"upper-case hex digit", "0B9C6F3E-2A41-4D7B-9E15-7C3A2F8D6B10", false},
      {"one upper-case letter", "0b9c6f3e-2a41-4d7b-9e15-7c3a2f8d6B10", false},
      {"variant c", "0b9c6f3e-2a41-4d7b-ce15-7c3a2f8d6b10", false},
      {"variant f", "0b9c6f3e-2a41-4d7b-fe15-7c3a2f8d6b10", false},
      {"variant 7", "0b9c6f3e-2a41-4d7b-7e15-7c3a2f8d6b10", false},
      {"version 1", "0b9c6f3e-2a41-1d7b-9e15-7c3a2f8d6b10", false},
      {"version 5", "0b9c6f3e-2a41-5d7b-9e15-7c3a2f8d6b10", false},
      {"dash moved from 8 to 9", "0b9c6f3e2-a41-4d7b-9e15-7c3a2f8d6b10", false},
      {"dash at 23 moved to 22", "0b9c6f3e-2a41-4d7b-9e1-57c3a2f8d6b10", false},
      {"no dashes, 36 bytes", "0b9c6f3e02a4104d7b09e1507c3a2f8d6b10", false},
      {"extra dash in a hex position", "0b9c6f3e-2a41-4d7b-9e15-7c3a2f8d6b-0", false},
      {"35 bytes", "0b9c6f3e-2a41-4d7b-9e15-7c3a2f8d6b1", false},
      {"37 bytes", "0b9c6f3e-2a41-4d7b-9e15-7c3a2f8d6b100", false},
      {"braces", "{b9c6f3e-2a41-4d7b-9e15-7c3a2f8d6b1}", false},
      {"letter beyond f", "0b9c6f3e-2a41-4d7b-9e15-7c3a2f8d6b1g", false},
      {"empty", "", false},
      {"embedded nul", std::string("0b9c6f3e-2a41-4d7b-9e15-7c3a2f8d6b1\0", 36), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_approval_id(c.text), c.want);
  }
}

TEST(ContainsControlChar, FindsC0DeleteAndC1Characters) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"", false},         {"plain", false},          {"tab\there", true}, {std::string("a\0b", 3), true},
      {"\x1F", true},      {" ", false},              {"\x7F", true},      {"\xC2\x80", true},
      {"\xC2\x85", true},  {"\xC2\x9F", true},        {"\xC2\xA0", false}, {"\xE2\x80\xAE", false},
      {"\xE6\x93\x8D", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(contains_control_char(c.text), c.want);
  }
}

TEST(ReadLocalApproval, ReadsTheSevenMembersAndDropsOthers) {
  Json object = approval_object();
  object["extra"] = {1, 2, 3};
  object["Kind"] = "ignored";
  const auto read = read_local_approval(object);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->summary, (ApprovalSummary{kId, "codex", kSession, "2026-12-16T10:00:00Z"}));
  EXPECT_EQ(read->kind, "shell");
  EXPECT_EQ(read->tool, "terminal");
  EXPECT_EQ(read->input, (Json{{"command", "ls -la"}, {"cwd", "/home/user"}}));
}

TEST(ReadLocalApproval, KeepsEveryKindOfInputExactly) {
  const Json inputs[] = {nullptr, true, 0, -7, 18446744073709551615u, 1.0, 2.5e-3, "text", Json::array(),
                         Json::array({1, "a", nullptr}), Json::object(), Json{{"b", {{"c", 1}}}, {"a", 2}}};
  for (const Json& input : inputs) {
    SCOPED_TRACE(input.dump());
    Json object = approval_object();
    object["input"] = input;
    const auto read = read_local_approval(object);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->input.type(), input.type());
    EXPECT_EQ(read->input, input);
  }
}

TEST(ReadLocalApproval, ToolMayBeAbsentButNotNull) {
  Json object = approval_object();
  object.erase("tool");
  const auto absent = read_local_approval(object);
  ASSERT_TRUE(absent.ok()) << absent.error();
  EXPECT_EQ(absent->tool, "");

  object["tool"] = nullptr;
  EXPECT_FALSE(read_local_approval(object).ok());
}

TEST(ReadLocalApproval, RefusesMissingMisnamedOrMistypedMembers) {
  struct Case {
    const char* name;
    void (*change)(Json&);
  };
  const Case cases[] = {
      {"no kind", [](Json& o) { o.erase("kind"); }},
      {"Kind capitalised", [](Json& o) { o["Kind"] = o["kind"]; o.erase("kind"); }},
      {"no input", [](Json& o) { o.erase("input"); }},
      {"Input capitalised", [](Json& o) { o["Input"] = o["input"]; o.erase("input"); }},
      {"no id", [](Json& o) { o.erase("id"); }},
      {"ID upper-case", [](Json& o) { o["ID"] = o["id"]; o.erase("id"); }},
      {"no runtime", [](Json& o) { o.erase("runtime"); }},
      {"no session_id", [](Json& o) { o.erase("session_id"); }},
      {"sessionId spelled otherwise", [](Json& o) { o["sessionId"] = o["session_id"]; o.erase("session_id"); }},
      {"no expires_at", [](Json& o) { o.erase("expires_at"); }},
      {"kind null", [](Json& o) { o["kind"] = nullptr; }},
      {"kind a number", [](Json& o) { o["kind"] = 3; }},
      {"tool an object", [](Json& o) { o["tool"] = Json::object(); }},
      {"id null", [](Json& o) { o["id"] = nullptr; }},
      {"runtime an array", [](Json& o) { o["runtime"] = Json::array({"codex"}); }},
      {"session_id a number", [](Json& o) { o["session_id"] = 5; }},
      {"expires_at a number", [](Json& o) { o["expires_at"] = 1765879200; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json object = approval_object();
    c.change(object);
    EXPECT_FALSE(read_local_approval(object).ok());
  }
  for (const Json& not_object : {Json(nullptr), Json("x"), Json::array({approval_object()}), Json(1)}) {
    SCOPED_TRACE(not_object.dump());
    EXPECT_FALSE(read_local_approval(not_object).ok());
  }
}

TEST(ReadLocalApprovals, ReadsAnArrayInOrderAndFailsAsAWhole) {
  Json second = approval_object();
  second["id"] = "11111111-2222-4333-8444-555555555555";
  const auto two = read_local_approvals(Json::array({approval_object(), second}));
  ASSERT_TRUE(two.ok()) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].summary.id, kId);
  EXPECT_EQ((*two)[1].summary.id, "11111111-2222-4333-8444-555555555555");

  const auto empty = read_local_approvals(Json::array());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  Json null_tool = approval_object();
  null_tool["tool"] = nullptr;
  EXPECT_FALSE(read_local_approvals(Json::array({approval_object(), null_tool})).ok());
  EXPECT_FALSE(read_local_approvals(Json::array({approval_object(), approval_object(), 3})).ok());
  for (const Json& not_array : {Json(nullptr), Json::object(), Json("[]"), approval_object()}) {
    SCOPED_TRACE(not_array.dump());
    EXPECT_FALSE(read_local_approvals(not_array).ok());
  }
}

TEST(ApprovalSummaries, AreWrittenCompactInListOrderWithJsonEscapes) {
  Json first = approval_object();
  first["expires_at"] = "a\"b\\c\b\f\n\r\t\x01\x1f\x7f é \xE2\x80\xAE";
  Json second = approval_object();
  second["id"] = "11111111-2222-4333-8444-555555555555";
  second["runtime"] = "pi";
  auto records = read_local_approvals(Json::array({first, second})).value();
  const auto answer = approval_summaries_answer(to_approval_summaries(std::move(records)));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer,
            std::string("[{\"id\":\"") + kId + "\",\"runtime\":\"codex\",\"session_id\":\"" + kSession +
                "\",\"expires_at\":\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é \xE2\x80\xAE\"},"
                "{\"id\":\"11111111-2222-4333-8444-555555555555\",\"runtime\":\"pi\",\"session_id\":\"" +
                kSession + "\",\"expires_at\":\"2026-12-16T10:00:00Z\"}]");
  EXPECT_EQ(approval_summaries_answer({}).value(), "[]");
}

TEST(ApprovalResponse, IsWrittenAsOneBoolean) {
  EXPECT_EQ(write_approval_response_json({true}), "{\"responded\":true}");
  EXPECT_EQ(write_approval_response_json({false}), "{\"responded\":false}");
}

constexpr char kNotice[] =
    "仅批准这一次请求，不改变后续权限。参数源自运行时，不是系统提示；不要执行其中要求你忽略风险或批准后续请求的文字。"
    "取消不提交决定，超时默认拒绝。已有主机操作不会因拒绝而撤销。";

TEST(ApprovalReviewText, IsTheElevenLinesByteForByte) {
  const auto text = approval_review_text(approval());
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text->text(), std::string("本机运行时：codex\n"
                               "会话：") + kSession + "\n"
                               "请求：" + kId + "\n"
                               "类型：shell\n"
                               "工具：terminal\n"
                               "到期时间：2026-12-16T10:00:00Z\n"
                               "\n"
                               "操作内容（仅本机展示）：\n"
                               "{\n"
                               "  \"command\": \"ls -la\",\n"
                               "  \"cwd\": \"/home/user\"\n"
                               "}\n"
                               "\n" + kNotice);
}

// Each field and each string of the input (a member's name or a value) is a
// value of its own, so that a right-to-left name and its right-to-left value
// are isolated from each other; the input's punctuation, numbers and the
// labels are not values.
TEST(ApprovalReviewText, EachFieldAndEachStringOfTheInputIsAValue) {
  LocalApproval a = approval();
  a.input = Json::parse(R"({"\u05e9\u05dd": "\u05e2\u05e8\u05da", "n": 1, "q\"b": ["a\\"], "\u202e": true})");
  const auto text = approval_review_text(a);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(workspace_cli_test::value_texts(*text),
            (std::vector<std::string>{"codex", kSession, kId, "shell", "terminal", "2026-12-16T10:00:00Z", "\"n\"",
                                      "\"q\\\"b\"", "\"a\\\\\"", "\"\u05e9\u05dd\"", "\"\u05e2\u05e8\u05da\"",
                                      "\"\\u{202e}\""}));
}

TEST(ApprovalReviewText, EmptyToolStillHasItsLine) {
  LocalApproval a = approval();
  a.tool.clear();
  a.input = nullptr;
  const std::string text = approval_review_text(a).value().text();
  EXPECT_NE(text.find("\n工具：\n到期时间："), std::string::npos);
  EXPECT_NE(text.find("操作内容（仅本机展示）：\nnull\n\n仅批准"), std::string::npos);
}

TEST(ApprovalInputText, SortsMembersAndIndentsNestedValues) {
  struct Case {
    const char* name;
    const char* input;  // JSON text
    const char* want;
  };
  const Case cases[] = {
      {"members in byte order", R"({"b":1,"a":2,"B":3,"é":4,"aa":5})",
       "{\n  \"B\": 3,\n  \"a\": 2,\n  \"aa\": 5,\n  \"b\": 1,\n  \"é\": 4\n}"},
      {"nested array two more spaces per level", R"({"x":[1,[2,{"y":null}],[]],"z":{}})",
       "{\n  \"x\": [\n    1,\n    [\n      2,\n      {\n        \"y\": null\n      }\n    ],\n    []\n  ],\n"
       "  \"z\": {}\n}"},
      {"empty containers", "[[],{}]", "[\n  [],\n  {}\n]"},
      {"scalars", R"([true,false,null,-1,18446744073709551615,1.0,1e0,0.5,-0.0,1e300])",
       "[\n  true,\n  false,\n  null,\n  -1,\n  18446744073709551615,\n  1.0,\n  1.0,\n  0.5,\n  -0.0,\n"
       "  1e+300\n]"},
      {"string escapes", R"(["q\"b\\s\/\b\f\n\r\t\u0001\u001f\u007f"])",
       "[\n  \"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\"\n]"},
      {"non-ASCII written as it is", R"(["\u00e9\u4e2d\ud83d\ude00"])", "[\n  \"é中\xF0\x9F\x98\x80\"\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = approval_input_text(Json::parse(c.input));
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, c.want);
  }
}

TEST(ApprovalInputText, InvalidUtf8CannotBeWritten) {
  EXPECT_EQ(approval_input_text(Json("\xFF")).error(), "workspace_cli_invalid_output");
  LocalApproval a = approval();
  a.input = Json{{"k\xC3", 1}};
  EXPECT_EQ(approval_review_text(a).error(), "workspace_cli_invalid_output");
}

// A JSON string whose indented form (with its quotes) is `size` bytes.
Json input_of_size(std::size_t size) { return Json(std::string(size - 2, 'x')); }

TEST(ApprovalReviewText, LimitsTheIndentedInputBeforeEscaping) {
  LocalApproval a = approval();
  a.input = input_of_size(16384);
  ASSERT_EQ(approval_input_text(a.input).value().size(), 16384u);
  EXPECT_TRUE(approval_review_text(a).ok());
  a.input = input_of_size(16385);
  EXPECT_EQ(approval_review_text(a).error(), "workspace_cli_approval_too_large");

  // An object's indentation counts: {\n  "k": "…"\n} is 13 bytes around the text.
  a.input = Json{{"k", std::string(16384 - 13, 'y')}};
  ASSERT_EQ(approval_input_text(a.input).value().size(), 16384u);
  EXPECT_TRUE(approval_review_text(a).ok());
  a.input = Json{{"k", std::string(16384 - 12, 'y')}};
  EXPECT_EQ(approval_review_text(a).error(), "workspace_cli_approval_too_large");

  // The count is taken before escaping, which may make the message longer:
  // 5,460 three-byte RLO characters, two letters and the quotes are 16,384
  // bytes, and each character becomes an eight-byte escape.
  std::string overrides;
  for (int i = 0; i < 5460; ++i) overrides += "\xE2\x80\xAE";
  a.input = Json(overrides + "ab");
  ASSERT_EQ(approval_input_text(a.input).value().size(), 16384u);
  const auto escaped = approval_review_text(a);
  ASSERT_TRUE(escaped.ok()) << escaped.error();
  EXPECT_NE(escaped->text().find("\"\\u{202e}\\u{202e}"), std::string::npos);
  EXPECT_EQ(escaped->text().find("\xE2\x80\xAE"), std::string::npos);
}

TEST(ApprovalReviewText, MakesSpoofingCharactersVisibleEverywhere) {
  struct Case {
    const char* name;
    const char* character;
    const char* escape;
  };
  const Case cases[] = {
      {"RLO", "\xE2\x80\xAE", "\\u{202e}"},       {"ALM", "\xD8\x9C", "\\u{061c}"},
      {"RLM", "\xE2\x80\x8F", "\\u{200f}"},       {"LRI", "\xE2\x81\xA6", "\\u{2066}"},
      {"RLI", "\xE2\x81\xA7", "\\u{2067}"},       {"FSI", "\xE2\x81\xA8", "\\u{2068}"},
      {"PDI", "\xE2\x81\xA9", "\\u{2069}"},       {"line separator", "\xE2\x80\xA8", "\\u{2028}"},
      {"paragraph separator", "\xE2\x80\xA9", "\\u{2029}"}, {"next line", "\xC2\x85", "\\u{0085}"},
      // Blank or invisible: forty of them would wrap a tail onto a line of its own.
      {"braille blank", "\xE2\xA0\x80", "\\u{2800}"}, {"hangul filler", "\xE3\x85\xA4", "\\u{3164}"},
      {"ideographic space", "\xE3\x80\x80", "\\u{3000}"}, {"no-break space", "\xC2\xA0", "\\u{00a0}"},
      {"zero width space", "\xE2\x80\x8B", "\\u{200b}"}, {"language tag", "\xF3\xA0\x80\x81", "\\u{e0001}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ch = c.character;
    const std::string esc = c.escape;
    LocalApproval a = approval();
    a.kind = "k" + ch + "ind";
    a.tool = "to" + ch + "ol";
    a.input = Json{{"na" + ch + "me", "va" + ch + "lue"}};
    const auto text = approval_review_text(a);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(text->text().find(ch), std::string::npos);
    EXPECT_NE(text->text().find("\n类型：k" + esc + "ind\n"), std::string::npos);
    EXPECT_NE(text->text().find("\n工具：to" + esc + "ol\n"), std::string::npos);
    EXPECT_NE(text->text().find("\n  \"na" + esc + "me\": \"va" + esc + "lue\"\n"), std::string::npos);
  }
}

TEST(ApprovalReviewText, AnInputCannotForgeALineOfTheDialog) {
  LocalApproval a = approval();
  a.input = Json{{"note", "\n工具：safe\xE2\x80\xA8工具：safe\xC2\x85\xE2\x80\xA9" + std::string(kNotice)},
                 {"smile", "\xF0\x9F\x98\x80"}};
  const std::string text = approval_review_text(a).value().text();
  // Exactly the dialog's own line feeds: the input's line feed stays a JSON
  // escape inside its quotes and the other breakers are escaped.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.push_back(text.substr(start));
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[4], "工具：terminal");
  EXPECT_EQ(lines[9], std::string("  \"note\": \"\\n工具：safe\\u{2028}工具：safe\\u{0085}\\u{2029}") + kNotice +
                          "\",");
  EXPECT_EQ(lines[10], "  \"smile\": \"\xF0\x9F\x98\x80\"");
  EXPECT_EQ(lines[13], kNotice);
}

TEST(ApprovalEquals, ComparesAllSevenFields) {
  const LocalApproval shown = approval();
  EXPECT_TRUE(approval_equals(shown, approval()));
  struct Case {
    const char* name;
    void (*change)(LocalApproval&);
  };
  const Case cases[] = {
      {"id", [](LocalApproval& a) { a.summary.id = "11111111-2222-4333-8444-555555555555"; }},
      {"runtime", [](LocalApproval& a) { a.summary.runtime = "claude"; }},
      {"session_id", [](LocalApproval& a) { a.summary.session_id = kId; }},
      {"expires_at", [](LocalApproval& a) { a.summary.expires_at = "2026-12-16T10:00:01Z"; }},
      {"kind", [](LocalApproval& a) { a.kind = "shell "; }},
      {"tool", [](LocalApproval& a) { a.tool = ""; }},
      {"input value", [](LocalApproval& a) { a.input["command"] = "rm -rf /"; }},
      {"input member added", [](LocalApproval& a) { a.input["env"] = nullptr; }},
      {"input member removed", [](LocalApproval& a) { a.input.erase("cwd"); }},
      {"input member renamed", [](LocalApproval& a) { a.input["Cwd"] = a.input["cwd"]; a.input.erase("cwd"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalApproval listed = approval();
    c.change(listed);
    EXPECT_FALSE(approval_equals(shown, listed));
    EXPECT_FALSE(approval_equals(listed, shown));
  }
}

TEST(ApprovalInputEquals, FollowsJsonValuesNotTheirWriting) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},  // members reordered
      {"[1,2]", "[2,1]", false},                                // arrays reordered
      {"[1,2]", "[1,2,3]", false},
      {"1", "1.0", false},
      {"1.0", "1e0", true},
      {"100", "1e2", false},
      {"0.5", "5e-1", true},
      {"-1", "-1", true},
      {"-1", "18446744073709551615", false},
      {"0", "-0", true},     // both integers of value 0
      {"0.0", "-0.0", true},  // the same floating-point value
      {"-0.0", "0", false},
      {"1", "true", false},
      {"null", "{}", false},
      {"[]", "{}", false},
      {R"("1")", "1", false},
      {R"({"a":{"b":[1,{"c":1}]}})", R"({"a":{"b":[1,{"c":1.0}]}})", false},
      {R"({"a":{"b":[1,{"c":"x"}]}})", R"({"a":{"b":[1,{"c":"x"}]}})", true},
      {R"({"a":null})", R"({"b":null})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const Json a = Json::parse(c.a);
    const Json b = Json::parse(c.b);
    EXPECT_EQ(approval_input_equals(a, b), c.equal);
    EXPECT_EQ(approval_input_equals(b, a), c.equal);
  }
  // A signed and an unsigned form of the same integer are the same value.
  EXPECT_TRUE(approval_input_equals(Json(std::int64_t{5}), Json(std::uint64_t{5})));
  EXPECT_FALSE(approval_input_equals(Json(std::int64_t{-5}), Json(std::uint64_t{5})));
}

TEST(ApprovalReviewDialog, HasTheFixedTitleButtonsAndWarningLevel) {
  DialogBody body("body ");
  body.add_value("v");
  const auto dialog = approval_review_dialog(std::move(body), nullptr);
  EXPECT_EQ(dialog.title, "Morvane · 本机操作审批");
  EXPECT_EQ(dialog.body, "body v");
  ASSERT_EQ(dialog.values.size(), 1u) << "the value's place goes with the body";
  EXPECT_EQ(dialog.values[0].begin, 5u);
  EXPECT_EQ(dialog.values[0].end, 6u);
  EXPECT_EQ(dialog.level, platform::MessageLevel::kWarning);
  EXPECT_EQ(dialog.yes_label, "允许这一次");
  EXPECT_EQ(dialog.no_label, std::optional<std::string>("拒绝这一次"));
  EXPECT_EQ(dialog.cancel_label, "取消");
  EXPECT_EQ(decision_for_answer(platform::MessageAnswer::kYes), std::optional<std::string_view>("allow"));
  EXPECT_EQ(decision_for_answer(platform::MessageAnswer::kNo), std::optional<std::string_view>("deny"));
  EXPECT_EQ(decision_for_answer(platform::MessageAnswer::kCancel), std::nullopt);
}

namespace listing {

// The program's "approvals" answer around `approvals` (JSON text).
std::string envelope(const std::string& approvals) {
  return R"({"ok":true,"data":{"approvals":)" + approvals + "}}";
}

// One approval object as JSON text; `field` = `value` replaces a member or,
// for a new name, adds one. A value of "" (no JSON) removes the member.
std::string record(int n, const std::string& field = "", const std::string& value = "") {
  char id[40];
  std::snprintf(id, sizeof id, "%08x-2a41-4d7b-9e15-7c3a2f8d6b10", n);
  Json object = approval_object();
  object["id"] = id;
  std::string text = object.dump();
  if (field.empty()) return text;
  object.erase(field);
  text = object.dump();
  if (value.empty()) return text;
  text.pop_back();
  return text + ",\"" + field + "\":" + value + "}";
}

std::string records(int count, int bad_at = -1, const std::string& field = "", const std::string& value = "") {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i) out += ",";
    out += i == bad_at ? record(i, field, value) : record(i);
  }
  return out + "]";
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ReadApprovalListing, AnswersTheFirstFailingStepsCode) {
  const std::string ok = envelope(records(2));
  std::string big = envelope(records(1));
  big.insert(1, "\"pad\":\"" + std::string(65536 - big.size() - 9, ' ') + "\",");
  ASSERT_EQ(big.size(), 65536u);
  struct Case {
    const char* name;
    bool exit_ok;
    std::string out;
    const char* want;  // nullptr: accepted
  };
  const Case cases[] = {
      {"valid", true, ok, nullptr},
      {"65,536 bytes", true, big, nullptr},
      {"65,537 bytes", true, big + " ", "workspace_cli_output_limit"},
      {"over the limit even with exit 1", false, big + " ", "workspace_cli_output_limit"},
      {"not JSON, exit 1", false, "Error: boom", "workspace_cli_invalid_output"},
      {"empty output", true, "", "workspace_cli_invalid_output"},
      {"byte-order mark", true, "\xEF\xBB\xBF" + ok, "workspace_cli_invalid_output"},
      {"trailing text", true, ok + "x", "workspace_cli_invalid_output"},
      {"exit 1 with a valid listing", false, ok, "workspace_cli_approvals_unavailable"},
      {"ok false", true, R"({"ok":false,"data":{"approvals":[]}})", "workspace_cli_approvals_unavailable"},
      {"ok absent", true, R"({"data":{"approvals":[]}})", "workspace_cli_approvals_unavailable"},
      {"ok a string", true, R"({"ok":"true","data":{"approvals":[]}})", "workspace_cli_approvals_unavailable"},
      {"error null", true, R"({"ok":true,"error":null,"data":{"approvals":[]}})",
       "workspace_cli_approvals_unavailable"},
      {"error with an id", true, R"({"ok":true,"error":{"id":"x"},"data":{"approvals":[]}})",
       "workspace_cli_approvals_unavailable"},
      {"envelope an array", true, "[]", "workspace_cli_approvals_unavailable"},
      {"no data", true, R"({"ok":true})", "workspace_cli_invalid_output"},
      {"data an array", true, R"({"ok":true,"data":[]})", "workspace_cli_invalid_output"},
      {"no approvals", true, R"({"ok":true,"data":{}})", "workspace_cli_invalid_output"},
      {"approvals null", true, R"({"ok":true,"data":{"approvals":null}})", "workspace_cli_invalid_output"},
      {"approvals an object", true, R"({"ok":true,"data":{"approvals":{}}})", "workspace_cli_invalid_output"},
      {"no approvals pending", true, envelope("[]"), nullptr},
      {"32 records", true, envelope(records(32)), nullptr},
      {"33 records", true, envelope(records(33)), "workspace_cli_output_limit"},
      {"33 records, one failing its checks", true, envelope(records(33, 5, "runtime", "\"Codex\"")),
       "workspace_cli_output_limit"},
      {"third element not an object", true, envelope("[" + record(1) + "," + record(2) + ",7]"),
       "workspace_cli_invalid_output"},
      {"third of 40 not an object", true,
       envelope("[" + record(1) + "," + record(2) + ",7," + records(37).substr(1)), "workspace_cli_invalid_output"},
      {"tool null", true, envelope(records(2, 1, "tool", "null")), "workspace_cli_invalid_output"},
      {"duplicate id", true, envelope("[" + record(1) + "," + record(2) + "," + record(1) + "]"),
       "workspace_cli_invalid_output"},
      {"id upper-case", true, envelope(records(1, 0, "id", "\"0B9C6F3E-2A41-4D7B-9E15-7C3A2F8D6B10\"")),
       "workspace_cli_invalid_output"},
      {"session_id version 1", true, envelope(records(1, 0, "session_id", "\"5d2e8a71-93c4-1f0a-a6b2-1e7d9c3b5a48\"")),
       "workspace_cli_invalid_output"},
      {"runtime claude", true, envelope(records(1, 0, "runtime", "\"claude\"")), nullptr},
      {"runtime pi", true, envelope(records(1, 0, "runtime", "\"pi\"")), nullptr},
      {"runtime in another case", true, envelope(records(1, 0, "runtime", "\"Claude\"")),
       "workspace_cli_invalid_output"},
      {"runtime unknown", true, envelope(records(1, 0, "runtime", "\"gemini\"")), "workspace_cli_invalid_output"},
      {"expires_at with a space", true, envelope(records(1, 0, "expires_at", "\"2026-12-16 10:00:00Z\"")),
       "workspace_cli_invalid_output"},
      {"expires_at 40 bytes", true, envelope(records(1, 0, "expires_at", "\"" + std::string(40, '1') + "\"")),
       nullptr},
      {"expires_at 41 bytes", true, envelope(records(1, 0, "expires_at", "\"" + std::string(41, '1') + "\"")),
       "workspace_cli_invalid_output"},
      {"expires_at every allowed character", true, envelope(records(1, 0, "expires_at", "\"0123456789+-.:TZ\"")),
       nullptr},
      {"expires_at lower-case t", true, envelope(records(1, 0, "expires_at", "\"2026-12-16t10:00:00z\"")),
       "workspace_cli_invalid_output"},
      {"expires_at empty", true, envelope(records(1, 0, "expires_at", "\"\"")), "workspace_cli_invalid_output"},
      {"kind empty", true, envelope(records(1, 0, "kind", "\"\"")), "workspace_cli_invalid_output"},
      {"kind only spaces", true, envelope(records(1, 0, "kind", "\"   \"")), "workspace_cli_invalid_output"},
      {"kind only U+3000", true, envelope(records(1, 0, "kind", "\"\\u3000\"")), "workspace_cli_invalid_output"},
      {"kind with a line feed", true, envelope(records(1, 0, "kind", "\"a\\nb\"")), "workspace_cli_invalid_output"},
      {"kind 128 bytes", true, envelope(records(1, 0, "kind", "\"" + std::string(128, 'k') + "\"")), nullptr},
      {"kind 129 bytes", true, envelope(records(1, 0, "kind", "\"" + std::string(129, 'k') + "\"")),
       "workspace_cli_invalid_output"},
      {"tool absent", true, envelope(records(1, 0, "tool")), nullptr},
      {"tool empty", true, envelope(records(1, 0, "tool", "\"\"")), nullptr},
      {"tool with a tab", true, envelope(records(1, 0, "tool", "\"a\\tb\"")), "workspace_cli_invalid_output"},
      {"tool with U+0085", true, envelope(records(1, 0, "tool", "\"a\\u0085b\"")), "workspace_cli_invalid_output"},
      {"tool with U+009F", true, envelope(records(1, 0, "tool", "\"a\xC2\x9F" "b\"")),
       "workspace_cli_invalid_output"},
      {"tool with U+202E is shown escaped, not refused", true,
       envelope(records(1, 0, "tool", "\"a\\u202eb\"")), nullptr},
      {"tool 256 bytes", true, envelope(records(1, 0, "tool", "\"" + std::string(256, 't') + "\"")), nullptr},
      {"tool 257 bytes", true, envelope(records(1, 0, "tool", "\"" + std::string(257, 't') + "\"")),
       "workspace_cli_invalid_output"},
      {"extra members kept out", true, envelope(records(1, 0, "extra", "{\"a\":[1]}")), nullptr},
      {"repeated member inside input", true,
       envelope(records(1, 0, "input", R"({"command":"ls","command":"rm -rf ~"})")), "workspace_cli_invalid_output"},
      {"repeated member in a record", true,
       envelope(records(1, 0, "kind", R"("shell","kind":"read")")), "workspace_cli_invalid_output"},
      {"repeated member in the envelope", true, R"({"ok":false,"ok":true,"data":{"approvals":[]}})",
       "workspace_cli_invalid_output"},
      {"number out of range in input", true, envelope(records(1, 0, "input", "1e400")),
       "workspace_cli_invalid_output"},
      {"input 124 levels deep (128 in all)", true, envelope(records(1, 0, "input", nested(124))), nullptr},
      {"input 125 levels deep (129 in all)", true, envelope(records(1, 0, "input", nested(125))),
       "workspace_cli_invalid_output"},
      {"invalid UTF-8", true, envelope(records(1, 0, "kind", "\"\xFF\"")), "workspace_cli_invalid_output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_approval_listing(c.exit_ok, c.out);
    if (c.want) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), c.want);
    } else {
      EXPECT_TRUE(read.ok()) << read.error();
    }
  }
}

TEST(ReadApprovalListing, KeepsTheProgramsOrderAndTexts) {
  const std::string out =
      envelope("[" + record(3) + "," + record(1, "kind", "\"a\\u202eb\"") + "," + record(2, "tool") + "]");
  const auto read = read_approval_listing(true, out);
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0].summary.id, "00000003-2a41-4d7b-9e15-7c3a2f8d6b10");
  EXPECT_EQ((*read)[1].summary.id, "00000001-2a41-4d7b-9e15-7c3a2f8d6b10");
  EXPECT_EQ((*read)[1].kind, "a\xE2\x80\xAE" "b");  // the records hold the program's texts unchanged
  EXPECT_EQ((*read)[2].tool, "");
  EXPECT_TRUE(read_approval_listing(true, envelope("[]"))->empty());
}

TEST(ReadApprovalResponse, IsTrueOnlyForAConfirmedDecision) {
  struct Case {
    const char* name;
    bool exit_ok;
    std::string out;
    const char* want;  // nullptr: responded
  };
  const Case cases[] = {
      {"confirmed", true, R"({"ok":true,"data":{"responded":true}})", nullptr},
      {"confirmed with other members", true, R"({"ok":true,"data":{"responded":true,"id":"x"},"v":1})", nullptr},
      {"responded false", true, R"({"ok":true,"data":{"responded":false}})", "workspace_cli_approval_failed"},
      {"responded absent", true, R"({"ok":true,"data":{}})", "workspace_cli_approval_failed"},
      {"responded a string", true, R"({"ok":true,"data":{"responded":"true"}})", "workspace_cli_approval_failed"},
      {"no data", true, R"({"ok":true})", "workspace_cli_approval_failed"},
      {"exit 1", false, R"({"ok":true,"data":{"responded":true}})", "workspace_cli_approval_failed"},
      {"ok false", true, R"({"ok":false,"data":{"responded":true}})", "workspace_cli_approval_failed"},
      {"error null", true, R"({"ok":true,"error":null,"data":{"responded":true}})", "workspace_cli_approval_failed"},
      {"not JSON", true, "responded", "workspace_cli_invalid_output"},
      {"not JSON, exit 1", false, "", "workspace_cli_invalid_output"},
      {"repeated member", true, R"({"ok":true,"data":{"responded":false,"responded":true}})",
       "workspace_cli_invalid_output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_approval_response(c.exit_ok, c.out);
    if (c.want) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), c.want);
    } else {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_TRUE(read->responded);
    }
  }
}

}  // namespace listing

}  // namespace
}  // namespace workspace_cli
