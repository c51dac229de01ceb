/*
 * Checks how a configure draft is read, judged and written out, without a program or a dialog.
 * JSON becomes a ConfigureDraft through read_configure_draft, or through arg_configure_draft for a
 * command's payload. validate_configure_draft then applies limits and rules that reading leaves
 * alone, and configure_merge_input and configure_consent_body turn the draft into the program's
 * input and the text the user agrees to. An absent plugin list and an empty one stay distinct
 * along this whole path, while null reads as absent.
 */
#include "workspace_cli/import/configure_draft.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workspace_cli/dialog_values.h"

namespace workspace_cli {
namespace {

using nlohmann::json;

// Gives "<ok>" for a draft that was read, so a row expecting a message fails with a plain
// comparison and error() is never asked of a success. The input must be well-formed JSON, because
// json::parse throws otherwise.
std::string read_error(const char* text) {
  auto got = read_configure_draft(json::parse(text));
  return got.ok() ? std::string("<ok>") : got.error();
}

TEST(ConfigureDraftReader, MessagesNameTheFaultAndTheRecord) {
  struct Case {
    const char* input;
    const char* want;
  };
  // Where a row has more than one fault, `want` fixes which is reported. Array forms have two
  // length messages: for the three fields of an endpoint, two elements give "invalid length 2"
  // with the expected count, while four give "expected fewer elements in array". Numbers keep
  // their kind, so 5.0 is reported as a floating point and not as the integer 5.
  const Case cases[] = {
      {"null", "invalid type: null, expected struct ConfigureDraft"},
      {R"("x")", R"(invalid type: string "x", expected struct ConfigureDraft)"},
      {"5.5", "invalid type: floating point `5.5`, expected struct ConfigureDraft"},
      {"5.0", "invalid type: floating point `5.0`, expected struct ConfigureDraft"},
      {"-3", "invalid type: integer `-3`, expected struct ConfigureDraft"},
      {"true", "invalid type: boolean `true`, expected struct ConfigureDraft"},
      {"[]", "invalid length 0, expected struct ConfigureDraft with 2 elements"},
      // The elements are read before the length is judged.
      {"[[],null,1]", "invalid length 3, expected fewer elements in array"},
      {"[5,null,1]", "invalid type: integer `5`, expected a sequence"},
      {R"({"endpoints":[5]})", "invalid type: integer `5`, expected struct EndpointDraft"},
      {R"({"endpoints":[null]})", "invalid type: null, expected struct EndpointDraft"},
      {R"({"endpoints":[["a","b"]]})", "invalid length 2, expected struct EndpointDraft with 3 elements"},
      {R"({"endpoints":[["a","b","c","d"]]})", "invalid length 4, expected fewer elements in array"},
      {R"({"endpoints":[["a",1,"c"]]})", "invalid type: integer `1`, expected a string"},
      // Members are visited in ascending byte order: "endpoints" before "zz".
      {R"({"zz":1,"endpoints":5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"zz":1,"endpoints":[]})", "unknown field `zz`, expected `endpoints` or `plugins`"},
      {R"({"endpoints":[{"name":"a","base_url":"b","model":"c","x":1}]})",
       "unknown field `x`, expected one of `name`, `base_url`, `model`"},
      {R"({"plugins":[]})", "missing field `endpoints`"},
      {"{}", "missing field `endpoints`"},
      {R"({"endpoints":[{"name":"a","base_url":"b"}]})", "missing field `model`"},
      // Missing fields are reported in declaration order.
      {R"({"endpoints":[{"model":"m"}]})", "missing field `name`"},
      {R"({"endpoints":[{"name":5,"base_url":"b","model":"c"}]})", "invalid type: integer `5`, expected a string"},
      {R"({"endpoints":[],"plugins":[5]})", "invalid type: integer `5`, expected a string"},
      {R"({"endpoints":[],"plugins":"x"})", R"(invalid type: string "x", expected a sequence)"},
      {R"({"endpoints":[],"plugins":{}})", "invalid type: map, expected a sequence"},
      {R"({"endpoints":{}})", "invalid type: map, expected a sequence"},
      {R"({"endpoints":[[[]]]})", "invalid type: sequence, expected a string"},
      {R"("a\"b\\c\nd")", R"(invalid type: string "a\"b\\c\nd", expected struct ConfigureDraft)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_error(c.input), c.want);
  }
}

TEST(ConfigureDraftReader, ArgumentMessagesAsThePageGetsThem) {
  // Passes the whole argument object, as a command call carries it, so the messages gain the
  // prefix naming the argument and the command.
  auto arg = [](const char* payload) {
    const json args = json::parse(payload);
    auto got = arg_configure_draft("workspace_cli_configure", "draft", platform::Payload(args));
    return got.ok() ? std::string("<ok>") : got.error();
  };
  EXPECT_EQ(arg(R"({"draft":null})"),
            "invalid args `draft` for command `workspace_cli_configure`: invalid type: null, expected struct "
            "ConfigureDraft");
  EXPECT_EQ(arg(R"({"draft":[]})"),
            "invalid args `draft` for command `workspace_cli_configure`: invalid length 0, expected struct "
            "ConfigureDraft with 2 elements");
  EXPECT_EQ(arg(R"({"draft":{"endpoints":[5]}})"),
            "invalid args `draft` for command `workspace_cli_configure`: invalid type: integer `5`, expected struct "
            "EndpointDraft");
  // A missing key is reported behind the same prefix as a value of the wrong type.
  EXPECT_EQ(arg(R"({"other":1})"),
            "invalid args `draft` for command `workspace_cli_configure`: command workspace_cli_configure missing "
            "required key draft");
  // An empty endpoint list is enough; `plugins` may be left out.
  EXPECT_EQ(arg(R"({"draft":{"endpoints":[]}})"), "<ok>");
}

TEST(ConfigureDraftReader, ObjectAndArrayFormsReadAlike) {
  // The plugin list is nullopt, so the forms below must either omit plugins or give null to
  // compare equal.
  const ConfigureDraft want{{{"a", "https://x.example", "m"}, {"b", "http://y.example", "n"}}, std::nullopt};
  // Object members may come in any order, and object and array endpoints may be mixed in one list.
  // The array form of the draft may stop after its first element: one element reads with plugins
  // absent, although an empty array is refused with "invalid length 0".
  const char* forms[] = {
      R"({"endpoints":[{"model":"m","name":"a","base_url":"https://x.example"},["b","http://y.example","n"]]})",
      R"({"endpoints":[["a","https://x.example","m"],["b","http://y.example","n"]],"plugins":null})",
      R"([[["a","https://x.example","m"],{"name":"b","base_url":"http://y.example","model":"n"}]])",
      R"([[["a","https://x.example","m"],["b","http://y.example","n"]],null])",
  };
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    auto got = read_configure_draft(json::parse(form));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value(), want);
  }
  // The second element is an empty list and not null, so plugins must be present and empty. The
  // merge input and the consent text both depend on that difference.
  auto empty = read_configure_draft(json::parse(R"([[],[]])"));
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->plugins.has_value());
  EXPECT_TRUE(empty->plugins->empty());
  // Texts stay as received.
  auto spaced = read_configure_draft(json::parse(R"({"endpoints":[["a","u"," m "]],"plugins":["/p"]})"));
  // Reading judges shape only: "u" passes as a base url here, and the spaces around the model
  // survive. Rules on content belong to validate_configure_draft.
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(spaced->endpoints[0].model, " m ");
  EXPECT_EQ(spaced->plugins, std::vector<std::string>{"/p"});
}

// Takes the model before the url, whereas EndpointDraft holds the url second; the return puts them
// in order. endpoint("a", "m", u) becomes {"a", u, "m"}. The defaults are valid, so a row can vary
// one field and know what caused a refusal.
EndpointDraft endpoint(std::string name, std::string model = "gpt", std::string url = "https://api.example/v1") {
  return {std::move(name), std::move(url), std::move(model)};
}

std::string repeat(char c, size_t n) { return std::string(n, c); }

TEST(ValidateConfigureDraft, LimitsAndRules) {
  // Names run from e0 to e(n-1) and are all different, so only the count can make such a draft
  // fail and not the rule on repeated names.
  auto many = [](size_t n) {
    ConfigureDraft d;
    for (size_t i = 0; i < n; ++i) d.endpoints.push_back(endpoint("e" + std::to_string(i)));
    return d;
  };
  // Leaves the endpoints empty, which is valid by itself as the "empty" row shows, so the result
  // rests on the plugins alone.
  auto plugins = [](std::vector<std::string> list) { return ConfigureDraft{{}, std::move(list)}; };
  // Distinct absolute paths, /p/0 to /p/31 for 32 of them, so neither the path rules nor the rule
  // on repeats can interfere with the count.
  auto numbered_plugins = [&](size_t n) {
    std::vector<std::string> list;
    for (size_t i = 0; i < n; ++i) list.push_back("/p/" + std::to_string(i));
    return plugins(list);
  };
  struct Case {
    const char* name;
    ConfigureDraft draft;
    bool ok;
  };
  // Exactly at the model limit; one more "m" makes the 161 that is refused.
  const std::string model160 = repeat('m', 160);
  // Limits are tested in pairs, the last accepted size and the first refused one. Model length
  // counts bytes: 159 letters plus a two-byte character are 160 characters but 161 bytes, and are
  // refused. The plugin limit includes the leading slash, so "/" with 511 letters makes 512 and
  // passes. Names and plugins are compared with case, so "a" and "A" may stand together. U+2028 is
  // accepted in a model because the consent text shows it escaped, while the bidirectional marks
  // U+200F and U+202E are refused.
  const Case cases[] = {
      {"empty", {}, true},
      {"16 endpoints", many(16), true},
      {"17 endpoints", many(17), false},
      {"32 plugins", numbered_plugins(32), true},
      {"33 plugins", numbered_plugins(33), false},
      {"name 80", {{endpoint(repeat('n', 80))}, {}}, true},
      {"name 81", {{endpoint(repeat('n', 81))}, {}}, false},
      {"name starts with -", {{endpoint("-a")}, {}}, false},
      {"name starts with .", {{endpoint(".a")}, {}}, false},
      {"name starts with _", {{endpoint("_a")}, {}}, false},
      {"name with space", {{endpoint("a b")}, {}}, false},
      {"name non-ASCII", {{endpoint("é")}, {}}, false},
      {"name inner marks", {{endpoint("a.b_c-")}, {}}, true},
      {"same name twice", {{endpoint("a"), endpoint("a")}, {}}, false},
      {"names differ in case", {{endpoint("a"), endpoint("A")}, {}}, true},
      {"model 160", {{endpoint("a", model160)}, {}}, true},
      {"model 161", {{endpoint("a", model160 + "m")}, {}}, false},
      {"model 159 + 2-byte char", {{endpoint("a", repeat('m', 159) + "é")}, {}}, false},
      {"model blank", {{endpoint("a", "   ")}, {}}, false},
      {"model spaced", {{endpoint("a", " gpt ")}, {}}, true},
      {"model U+0085", {{endpoint("a", "g\u0085")}, {}}, false},
      {"model U+200F", {{endpoint("a", "g\u200f")}, {}}, false},
      {"model U+202E", {{endpoint("a", "g\u202e")}, {}}, false},
      {"model U+2028 (shown escaped)", {{endpoint("a", "g\u2028x")}, {}}, true},
      {"url ftp", {{endpoint("a", "m", "ftp://x.example")}, {}}, false},
      {"url query", {{endpoint("a", "m", "https://x.example/?")}, {}}, false},
      {"url relative", {{endpoint("a", "m", "/v1")}, {}}, false},
      {"plugin root", plugins({"/"}), true},
      {"plugin absolute", plugins({"/opt/plugins/a"}), true},
      {"plugin backslash inside", plugins({"/opt/a\\b"}), true},
      {"plugin relative", plugins({"plugins/a"}), false},
      {"plugin drive path", plugins({"C:\\plugins\\a"}), false},
      {"plugin double slash", plugins({"//server/share"}), false},
      {"plugin two backslashes", plugins({"\\\\server\\share"}), false},
      {"plugin =", plugins({"/a=b"}), false},
      {"plugin ://", plugins({"/a/https://b"}), false},
      {"plugin trailing space", plugins({"/a "}), false},
      {"plugin trailing no-break space", plugins({"/a\u00a0"}), false},
      {"plugin leading space", plugins({" /a"}), false},
      {"plugin tab", plugins({"/a\tb"}), false},
      {"plugin bidi", plugins({"/a\u2066"}), false},
      {"plugin 512", plugins({"/" + repeat('p', 511)}), true},
      {"plugin 513", plugins({"/" + repeat('p', 512)}), false},
      {"plugin twice", plugins({"/a", "/a"}), false},
      {"plugins differ in case", plugins({"/a", "/A"}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = validate_configure_draft(c.draft);
    EXPECT_EQ(got.ok(), c.ok);
    // Every refusal carries the same code whichever rule failed; the traced case name is what
    // tells a failing row apart.
    if (!got.ok()) {
      EXPECT_EQ(got.error(), "workspace_cli_invalid_config");
    }
  }
}

TEST(ConfigureMergeInput, BytesAsTheProgramReadsThem) {
  struct Case {
    const char* name;
    ConfigureDraft draft;
    const char* want;
  };
  // Members come out in byte order (base_url, model, name) whatever the order of the struct, but
  // both lists keep the draft's order: "b" stays before "a" and "/z" before "/a". An absent plugin
  // list writes no member, an empty one writes []. Non-ASCII text is written as it is, while
  // quotes and backslashes are escaped.
  const Case cases[] = {
      {"empty, plugins absent", {}, R"({"endpoints":[]})"},
      {"plugins empty", {{}, std::vector<std::string>{}}, R"({"endpoints":[],"plugins":[]})"},
      {"order kept, members sorted",
       {{endpoint("b", "m1", "https://b.example"), endpoint("a", "m2", "https://a.example/x")},
        std::vector<std::string>{"/z", "/a"}},
       R"({"endpoints":[{"base_url":"https://b.example","model":"m1","name":"b"},)"
       R"({"base_url":"https://a.example/x","model":"m2","name":"a"}],"plugins":["/z","/a"]})"},
      {"escapes",
       {{endpoint("a", "say \"hi\" 模型", "https://a.example")}, std::vector<std::string>{"/a\\b"}},
       R"({"endpoints":[{"base_url":"https://a.example","model":"say \"hi\" 模型","name":"a"}],"plugins":["/a\\b"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = configure_merge_input(c.draft);
    ASSERT_TRUE(got.ok());
    // Compared as text and not as parsed JSON, so a change in member order or spacing fails too.
    EXPECT_EQ(got.value(), c.want);
  }
  // A null plugin list reads as absent and writes no member.
  auto read = read_configure_draft(json::parse(R"({"endpoints":[],"plugins":null})"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(configure_merge_input(read.value()).value(), R"({"endpoints":[]})");
  // Text that is not UTF-8 cannot be written.
  EXPECT_EQ(configure_merge_input({{endpoint("a", "\xff")}, {}}).error(), "workspace_cli_invalid_config");
}

TEST(ConfigureConsent, BodyByteForByte) {
  // Ends with a newline because the body goes on directly behind it; the endpoint and plugin lines
  // follow with no separator added.
  const std::string env = "环境：ws (id-1)\n本机目录：/home/u/ws\n";
  const std::string closing = kConfigureConsentClosing;
  // Absent and empty plugin lists both tell the user that the current list is kept, but with
  // different words in the brackets. The blank line before the closing text is there even when
  // there are no endpoints.
  EXPECT_EQ(configure_consent_body(DialogBody(env), {}).text(),
            env + "插件：保留本机 CLI 当前列表（未提供新增引用）\n\n" + closing);
  EXPECT_EQ(configure_consent_body(DialogBody(env), {{}, std::vector<std::string>{}}).text(),
            env + "插件：保留本机 CLI 当前列表（无新增引用）\n\n" + closing);
  // U+2028 could make the rest of the model look like a line of its own, and U+202E could reorder
  // the path on screen. The body must show both as visible escapes by itself, whether or not the
  // draft has passed validation.
  const ConfigureDraft draft{{endpoint("a", "m\u2028fake line", "https://a.example")},
                             std::vector<std::string>{"/p1", "/p\u202e2"}};
  // A line reads name, model, url, which is not the field order of EndpointDraft. Each plugin gets
  // its own line.
  EXPECT_EQ(configure_consent_body(DialogBody(env), draft).text(),
            env + "端点：a · m\\u{2028}fake line · https://a.example\n插件：/p1\n插件：/p\\u{202e}2\n\n" + closing);
  // The endpoint's three values and each plugin are values of their own;
  // the environment's words, the separators and the labels are not.
  EXPECT_EQ(workspace_cli_test::value_texts(configure_consent_body(DialogBody(env), draft)),
            (std::vector<std::string>{"a", "m\\u{2028}fake line", "https://a.example", "/p1", "/p\\u{202e}2"}));
}

}  // namespace
}  // namespace workspace_cli
