/*
 * Tests how the text of an import file becomes what the import works with. parse_native_import()
 * judges the shape, that is sections, fields, types and lengths, and explains a refusal in words.
 * convert_native_import() takes the same text, also checks the values and limits, and gives three
 * separate results: the document for the configure run, the lines for the consent, and the keys.
 * It refuses with short codes, so a syntax error and a blank key look alike to its caller. The
 * last test covers SecretText, which must leave no secret bytes behind in the string it takes
 * over.
 */
#include "workspace_cli/import/native_import.h"

#include <gtest/gtest.h>

#include <string>

#include "workspace_cli/import/convert.h"

namespace workspace_cli {
namespace {

// The reader's message, or "<ok>".
std::string reason(std::string_view text) {
  auto got = parse_native_import(text);
  return got.ok() ? std::string("<ok>") : got.error();
}

TEST(ParseNativeImport, Refusals) {
  struct Case {
    // A std::string and not a C string, because some inputs hold a NUL and are built with their
    // length.
    std::string input;
    std::string want;  // the reason, or a part of the JSON library's message
    // When false, want is searched for inside the message, so the wording around it is left open.
    bool exact = true;
  };
  // Shows that depth does no harm. The first bracket opens the file in array form, the second the
  // endpoints, the third one endpoint, and the fourth stands where its name must be, so reading
  // ends there with 99,996 brackets to go.
  const std::string deep(100000, '[');
  // Rules behind the table: field names are matched with their case, and an unknown one is refused
  // at once. A repeated field is refused even if its first value was null. Null may stand for a
  // whole section or an optional endpoint field, but not for a name, a list entry, a server or its
  // args and env. In array form the values go by position; the optional ones at the end may be
  // left out, while too few or too many elements are refused.
  const Case cases[] = {
      {"", "syntax error", false},
      {" \r\n\t", "syntax error", false},
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {"null", "invalid type: null, expected struct NativeImport"},
      {"5", "invalid type: integer `5`, expected struct NativeImport"},
      {R"({"Endpoints":[]})",
       "unknown field `Endpoints`, expected one of `endpoints`, `plugins`, `mcp_servers`, `runtime_auth`"},
      {R"({"version":1})", "unknown field `version`, expected one of `endpoints`, `plugins`, `mcp_servers`, "
                           "`runtime_auth`"},
      // Refused at the key: what follows is never read.
      {R"({"comment":[[[[)", "unknown field `comment`, expected one of `endpoints`, `plugins`, `mcp_servers`, "
                             "`runtime_auth`"},
      {R"({"endpoints":[{"name":"a","base_url":"b","model":"c","comment":1}]})",
       "unknown field `comment`, expected one of `name`, `base_url`, `model`, `api_key`, `api_key_env`"},
      {R"({"mcp_servers":{"s":{"command":"c","cwd":"/"}}})",
       "unknown field `cwd`, expected one of `command`, `args`, `env`"},
      {R"({"runtime_auth":{"pi":{"mode":"m","source":"s","x":1}}})",
       "unknown field `x`, expected one of `mode`, `source`, `model`"},
      {R"({"endpoints":null,"endpoints":[]})", "duplicate field `endpoints`"},
      {R"({"endpoints":[{"api_key":null,"api_key":"k","name":"a","base_url":"b","model":"c"}]})",
       "duplicate field `api_key`"},
      {R"({"endpoints":[{"name":"a","base_url":"b"}]})", "missing field `model`"},
      {R"({"endpoints":[{"model":"m"}]})", "missing field `name`"},
      {R"({"endpoints":[{"name":null,"base_url":"b","model":"c"}]})", "invalid type: null, expected a string"},
      {R"({"endpoints":[null]})", "invalid type: null, expected struct ImportedEndpoint"},
      {R"({"endpoints":[["a","b"]]})", "invalid length 2, expected struct ImportedEndpoint with 5 elements"},
      {R"({"endpoints":[["a","b","c",null,null,null]]})", "invalid length 6, expected fewer elements in array"},
      {R"({"endpoints":{}})", "invalid type: map, expected a sequence"},
      {R"({"mcp_servers":{"s":null}})", "invalid type: null, expected struct ImportedMcp"},
      {R"({"mcp_servers":{"s":{}}})", "missing field `command`"},
      {R"({"mcp_servers":{"s":{"command":"c","args":null}}})", "invalid type: null, expected a sequence"},
      {R"({"mcp_servers":{"s":{"command":"c","env":null}}})", "invalid type: null, expected a map"},
      {R"({"mcp_servers":{"s":["c",[],{},1]}})", "invalid length 4, expected fewer elements in array"},
      {R"({"mcp_servers":{"s":{"command":"c","args":[null]}}})", "invalid type: null, expected a string"},
      {R"({"mcp_servers":{"s":{"command":"c","env":{"A":true}}}})",
       "invalid type: boolean `true`, expected a string"},
      {R"({"mcp_servers":[]})", "invalid type: sequence, expected a map"},
      {R"({"runtime_auth":{"pi":null}})", "invalid type: null, expected struct ImportedAuth"},
      {R"({"runtime_auth":{"pi":["host-file"]}})", "invalid length 1, expected struct ImportedAuth with 3 elements"},
      {R"({"runtime_auth":{"pi":{"mode":"m","source":"s","model":null}}})",
       "invalid type: null, expected a string"},
      {R"({"plugins":[5]})", "invalid type: integer `5`, expected a string"},
      {R"({"plugins":[1.5]})", "invalid type: floating point `1.5`, expected a string"},
      {R"({"plugins":[null]})", "invalid type: null, expected a string"},
      {R"({"plugins":"p"})", R"(invalid type: string "p", expected a sequence)"},
      {"[null,null,null,null,null]", "invalid length 5, expected fewer elements in array"},
      // Stops at the first container where a text is expected.
      {deep, "invalid type: sequence, expected a string"},
      // The JSON library's own refusals.
      {"{}{}", "syntax error", false},
      {"{} x", "syntax error", false},
      {std::string("{}\0", 3), "NUL byte", false},
      {std::string("{}\0{}", 5), "NUL byte", false},
      {std::string("{\"plugins\":[\"a\0\"]}", 18), "control character", false},
      {R"({"plugins":[],})", "syntax error", false},
      {R"({"plugins":["a",]})", "syntax error", false},
      {"/* c */{}", "syntax error", false},
      {"{\"plugins\":[\"a\tb\"]}", "control character", false},
      {R"({"plugins":["\ud800"]})", "surrogate", false},
      {R"({"plugins":["\udc00"]})", "surrogate", false},
      {"{\"plugins\":[\"\xED\xA0\x80\"]}", "ill-formed UTF-8", false},
      {"{\"plugins\":[\"\xC0\xAF\"]}", "ill-formed UTF-8", false},
      {"{\"plugins\":[\"a\"]", "syntax error", false},
  };
  for (const auto& c : cases) {
    // Cut to 80 bytes, as one of the inputs is 100,000 bytes long.
    SCOPED_TRACE(c.input.substr(0, 80));
    const std::string got = reason(c.input);
    if (c.exact) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_NE(got, "<ok>");
      EXPECT_NE(got.find(c.want), std::string::npos) << got;
    }
  }
}

TEST(ParseNativeImport, GoodFiles) {
  {
    auto empty = parse_native_import("{}");
    ASSERT_TRUE(empty.ok());
    // No section at all is fine for the parser; it is the converter that refuses such a file.
    EXPECT_FALSE(empty->endpoints || empty->plugins || empty->mcp_servers || empty->runtime_auth);
    auto empty_array = parse_native_import(" [ ] \r\n");
    ASSERT_TRUE(empty_array.ok());
    EXPECT_FALSE(empty_array->endpoints || empty_array->plugins || empty_array->mcp_servers);
  }
  {
    // A section given as null reads as absent, while an empty one below counts as present. The
    // converter depends on this difference: it refuses a file of nulls and accepts empty
    // endpoints.
    auto nulls = parse_native_import(R"({"endpoints":null,"plugins":null,"mcp_servers":null,"runtime_auth":null})");
    ASSERT_TRUE(nulls.ok());
    EXPECT_FALSE(nulls->endpoints || nulls->plugins || nulls->mcp_servers || nulls->runtime_auth);
    auto present = parse_native_import(R"({"endpoints":[],"plugins":[],"mcp_servers":{},"runtime_auth":{}})");
    ASSERT_TRUE(present.ok());
    EXPECT_TRUE(present->endpoints && present->endpoints->empty());
    EXPECT_TRUE(present->mcp_servers && present->mcp_servers->empty());
  }
  {
    // Array forms, escapes in keys and values, CRLF after the value.
    auto got = parse_native_import(
        "[[[\"a\",\"https://a.example\",\"m\"],[\"b\",\"u\",\"n\",\"k\\u0065y\",\"VAR\"],"
        "{\"name\":\"c\",\"base_url\":\"u\",\"model\":\"o\",\"api_key\":null}],"
        "[\"/p\\tq\"],{\"s\":[\"run\"]},{\"pi\":{\"mode\":\"host-file\",\"source\":\"/c\"}}]\r\n");
    // Must stop here on failure, since the lines below reach into the value and its optional
    // sections.
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ(got->endpoints->size(), 3u);
    const auto& e = *got->endpoints;
    EXPECT_EQ(e[0].name, "a");
    // The array had three elements, so the key and the variable, fourth and fifth in order, stay
    // unset.
    EXPECT_FALSE(e[0].api_key || e[0].api_key_env);
    ASSERT_TRUE(e[1].api_key);
    EXPECT_EQ(e[1].api_key->view(), "key");
    EXPECT_EQ(e[1].api_key_env, "VAR");
    EXPECT_FALSE(e[2].api_key);
    // The escape \t becomes a real tab in the value; a raw tab inside a JSON string is refused in
    // the table above.
    EXPECT_EQ(*got->plugins, std::vector<std::string>{"/p\tq"});
    EXPECT_EQ(got->mcp_servers->at("s").command, "run");
    // The array held just the command; arguments and environment are then empty, not an error.
    EXPECT_TRUE(got->mcp_servers->at("s").args.empty());
    EXPECT_TRUE(got->mcp_servers->at("s").env.empty());
    EXPECT_EQ(got->runtime_auth->at("pi").model, "");
    EXPECT_EQ(got->runtime_auth->at("pi").source, "/c");
  }
  {
    auto got = parse_native_import(
        R"({"mcp_\u0073ervers":{"b":{"command":"1"},"ab":{"command":"2"},"a":{"command":"3"},)"
        R"("b":{"command":"4","env":{"Z":"1","A":"2","Z":"3"}}}})");
    ASSERT_TRUE(got.ok()) << got.error();
    std::vector<std::string> order;
    for (const auto& [name, mcp] : *got->mcp_servers) order.push_back(name + "=" + mcp.command);
    // The servers come out sorted by name, not in file order, and the repeated "b" appears once.
    EXPECT_EQ(order, (std::vector<std::string>{"a=3", "ab=2", "b=4"}));
    const auto& env = got->mcp_servers->at("b").env;
    // Three entries were written, but Z twice, so two are left.
    EXPECT_EQ(env.size(), 2u);
    EXPECT_EQ(env.at("Z"), "3");
  }
}

std::string convert_code(std::string_view text) {
  auto got = convert_native_import(text);
  return got.ok() ? std::string("<ok>") : got.error();
}

// Puts extra in unchanged behind the model, so it has to start with a comma. The name is not
// escaped either.
std::string endpoint_json(const std::string& name, const std::string& extra = "") {
  return R"({"name":")" + name + R"(","base_url":"https://api.example/v1","model":"m")" + extra + "}";
}

std::string mcp_servers(size_t n) {
  std::string out = R"({"mcp_servers":{)";
  // The numbers keep the names apart. Repeated names would fold into one entry, and the count
  // limit would not be reached.
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::string("\"s") + std::to_string(i) + R"(":["c"])";
  return out + "}}";
}

// body is raw JSON, so a case can choose the array or the object form.
std::string mcp_with(const std::string& body) { return R"({"mcp_servers":{"s":)" + body + "}}"; }
std::string auth_with(const std::string& name, const std::string& body) {
  return R"({"runtime_auth":{")" + name + R"(":)" + body + "}}";
}

// Makes references of exactly length bytes, with one extra byte for the one at longer_index. The
// default SIZE_MAX matches no index, so they are all equally long. In the summary a reference
// costs ten bytes more, for its label and line feed: 32 times 502 + 10 is 16,384, and one longer
// reference makes 16,385.
std::string plugins_of_length(size_t count, size_t length, size_t longer_index = SIZE_MAX) {
  std::string out = R"({"plugins":[)";
  for (size_t i = 0; i < count; ++i) {
    std::string p = "/" + std::to_string(i) + "-";
    p.resize(length + (i == longer_index ? 1 : 0), 'p');
    out += (i ? "," : "") + std::string("\"") + p + "\"";
  }
  return out + "]}";
}

TEST(ConvertNativeImport, Codes) {
  const std::string ok = "<ok>";
  // Covers text that does not parse, a file without sections, bad keys and servers, too many
  // attachments, and a summary that is too long.
  const std::string inv = "workspace_cli_invalid_import";
  // Marks endpoints and plugins whose values break the rules of a configuration, such as a
  // repeated endpoint name, an ftp address or a relative plugin path.
  const std::string cfg = "workspace_cli_invalid_config";
  // Marks a single attachment with an unsupported runtime, mode, source or model.
  const std::string auth = "workspace_cli_auth_import_unsupported";
  std::string big = R"({"endpoints":[]})";
  // Spaces fill the text up to exactly 65,536 bytes, which still passes; the first case adds one
  // more and is refused for its size.
  big.resize(65536, ' ');
  std::string args129 = "[";
  for (int i = 0; i < 129; ++i) args129 += (i ? ",\"a\"" : "\"a\"");
  args129 += "]";
  std::string env129 = "{";
  // The names V0 to V128 differ on purpose, since repeated ones would fold together and the count
  // would fall below 129.
  for (int i = 0; i < 129; ++i) env129 += (i ? "," : "") + std::string("\"V") + std::to_string(i) + "\":\"v\"";
  env129 += "}";
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  // Limits are tested on both sides where both are known: keys of 4,096 and 4,097 bytes, arguments
  // of 8,192 and 8,193, models of 256 and 257, servers 32 and 33. What the consent shows is held
  // to stricter rules than what it hides: a direction mark is refused in a command or a source but
  // accepted in a key, and an environment value may even hold a control character. A key may still
  // not be blank or contain a tab or line feed, and an argument may be blank but not hold a
  // control character.
  const Case cases[] = {
      {"over the cap", big + " ", "workspace_cli_input_limit"},
      {"at the cap", big, ok},
      {"unreadable", "{", inv},
      {"no section", "{}", inv},
      {"no section, nulls", R"({"endpoints":null,"plugins":null})", inv},
      {"empty endpoints", R"({"endpoints":[]})", ok},
      {"same endpoint twice", "{\"endpoints\":[" + endpoint_json("a") + "," + endpoint_json("a") + "]}", cfg},
      {"bad base url", R"({"endpoints":[["a","ftp://x","m"]]})", cfg},
      {"bad plugin with endpoints", R"({"endpoints":[],"plugins":["rel"]})", cfg},
      {"bad plugin alone", R"({"plugins":["rel"]})", cfg},
      {"key blank", "{\"endpoints\":[" + endpoint_json("a", R"(,"api_key":"  ")") + "]}", inv},
      {"key tab", "{\"endpoints\":[" + endpoint_json("a", R"(,"api_key":"a\tb")") + "]}", inv},
      {"key line feed", "{\"endpoints\":[" + endpoint_json("a", R"(,"api_key":"a\nb")") + "]}", inv},
      {"key 4096", "{\"endpoints\":[" + endpoint_json("a", ",\"api_key\":\"" + std::string(4096, 'k') + "\"") + "]}",
       ok},
      {"key 4097", "{\"endpoints\":[" + endpoint_json("a", ",\"api_key\":\"" + std::string(4097, 'k') + "\"") + "]}",
       inv},
      {"key with bidi", "{\"endpoints\":[" + endpoint_json("a", R"(,"api_key":"k\u202e")") + "]}", ok},
      {"32 servers", mcp_servers(32), ok},
      {"33 servers", mcp_servers(33), inv},
      {"server name -", R"({"mcp_servers":{"-s":["c"]}})", inv},
      {"server name .", R"({"mcp_servers":{".s":["c"]}})", inv},
      {"server name space", R"({"mcp_servers":{"a b":["c"]}})", inv},
      {"command blank", mcp_with(R"([" "])"), inv},
      {"command bidi", mcp_with(R"(["c\u200e"])"), inv},
      {"command 4097", mcp_with("[\"" + std::string(4097, 'c') + "\"]"), inv},
      {"argument 8192", mcp_with("[\"c\",[\"" + std::string(8192, 'a') + "\"]]"), ok},
      {"argument 8193", mcp_with("[\"c\",[\"" + std::string(8193, 'a') + "\"]]"), inv},
      {"argument empty and blank", mcp_with(R"(["c",[""," "]])"), ok},
      {"argument control", mcp_with(R"(["c",["a\u0085"]])"), inv},
      {"129 arguments", mcp_with("[\"c\"," + args129 + "]"), inv},
      {"129 env entries", mcp_with("[\"c\",[]," + env129 + "]"), inv},
      {"env value control", mcp_with(R"(["c",[],{"A":"\u0001"}])"), ok},
      // Four entries that read well: refused by their count before the fourth
      // one's unsupported name is looked at.
      {"3 attachments",
       R"({"runtime_auth":{"claude":["host-file","/c"],"codex":["host-file","/c"],"pi":["host-file","/c"]}})", ok},
      {"4 attachments",
       R"({"runtime_auth":{"claude":["host-file","/c"],"codex":["host-file","/c"],"pi":["host-file","/c"],)"
       R"("zz":["host-file","/c"]}})",
       inv},
      {"runtime other", auth_with("gemini", R"(["host-file","/c"])"), auth},
      {"runtime case", auth_with("Claude", R"(["host-file","/c"])"), auth},
      {"mode other", auth_with("pi", R"(["oauth-env","/c"])"), auth},
      {"source relative", auth_with("pi", R"(["host-file","creds.json"])"), auth},
      {"source double slash", auth_with("pi", R"(["host-file","//srv/c"])"), auth},
      {"source drive", auth_with("pi", R"(["host-file","C:\\c"])"), auth},
      {"source bidi", auth_with("pi", R"(["host-file","/c\u2067"])"), auth},
      {"model 256", auth_with("pi", "[\"host-file\",\"/c\",\"" + std::string(256, 'm') + "\"]"), ok},
      {"model 257", auth_with("pi", "[\"host-file\",\"/c\",\"" + std::string(257, 'm') + "\"]"), auth},
      {"model empty", auth_with("pi", R"(["host-file","/c",""])"), ok},
      {"model blank", auth_with("pi", R"(["host-file","/c"," "])"), auth},
      // Sections are checked in order: the endpoint key first.
      {"bad key and bad attachment",
       R"({"runtime_auth":{"x":["m","s"]},"endpoints":[["a","https://a.example","m"," "]]})", inv},
      {"summary 16384", plugins_of_length(32, 502), ok},
      {"summary 16385", plugins_of_length(32, 502, 7), inv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert_code(c.input), c.want);
  }
}

TEST(ConvertNativeImport, FullFileByteForByte) {
  // The sections, the attachments and the environment entries stand in another order than in the
  // result, so the test also shows the sorting. Endpoint "a" has both a key and a variable name,
  // to show which one counts.
  const std::string file = R"({
    "runtime_auth": {"pi": {"mode": "host-file", "source": "/home/u/.pi/auth.json", "model": "pi-1"},
                     "claude": ["host-file", "/home/u/.claude/creds\u2028.json"]},
    "plugins": ["/opt/plugins/one", "/opt/plugins/two"],
    "endpoints": [
      {"name": "a", "base_url": "https://a.example/v1", "model": "模型 \"q\"", "api_key": "sk-secret-1", "api_key_env": "IGNORED"},
      {"name": "b", "base_url": "http://127.0.0.1:8080", "model": "m2", "api_key_env": "OPENAI_KEY"},
      {"name": "c", "base_url": "https://c.example", "model": "m3"}
    ],
    "mcp_servers": {"tools": {"command": "/usr/bin/tool", "args": ["--x", "secret-arg"], "env": {"B": "2", "A": "\\1"}},
                    "fs": ["/usr/bin/fs"]}
  })";
  auto got = convert_native_import(file);
  ASSERT_TRUE(got.ok()) << got.error();
  // Written out in full, so the expected document does not rest on the function that forms the
  // name.
  const std::string var_a = "MORVANE_DESKTOP_KEY_CA978112CA1BBDCAFAC231B39A23DC4DA786EFF8147C4E72B9807785AFEE48BB";
  // Objects are sorted by key, so A comes before B, while the endpoints and plugins keep their
  // file order. For "a" the derived variable replaces IGNORED, since a key was given; "c" has
  // neither and gets an empty text. The line separator in the attachment's path stays as it is
  // here, because the configure run needs the true path.
  EXPECT_EQ(got->document,
            R"({"endpoints":[{"api_key_env":")" + var_a +
                R"(","base_url":"https://a.example/v1","model":"模型 \"q\"","name":"a"},)"
                R"({"api_key_env":"OPENAI_KEY","base_url":"http://127.0.0.1:8080","model":"m2","name":"b"},)"
                R"({"api_key_env":"","base_url":"https://c.example","model":"m3","name":"c"}],)"
                R"("mcp_servers":{"fs":{"args":[],"command":"/usr/bin/fs","env":{}},)"
                R"("tools":{"args":["--x","secret-arg"],"command":"/usr/bin/tool","env":{"A":"\\1","B":"2"}}},)"
                R"("plugins":["/opt/plugins/one","/opt/plugins/two"],)"
                "\"runtime_auth\":{\"claude\":{\"mode\":\"host-file\",\"model\":\"\",\"source\":"
                "\"/home/u/.claude/creds\u2028.json\"},"
                R"("pi":{"mode":"host-file","model":"pi-1","source":"/home/u/.pi/auth.json"}}})");
  EXPECT_EQ(got->consent_lines.text(),
            "端点：a · 模型 \"q\" · https://a.example/v1\n"
            "端点：b · m2 · http://127.0.0.1:8080\n"
            "端点：c · m3 · https://c.example\n"
            "插件：/opt/plugins/one\n"
            "插件：/opt/plugins/two\n"
            "MCP：fs · 可执行文件 /usr/bin/fs · 0 个参数（不展示内容）\n"
            "MCP：tools · 可执行文件 /usr/bin/tool · 2 个参数（不展示内容）\n"
            "账号附件：claude · 本机凭据文件 /home/u/.claude/creds\\u{2028}.json\n"
            "账号附件：pi · 本机凭据文件 /home/u/.pi/auth.json\n");
  // Just "a" brought a key. A variable name such as OPENAI_KEY is not a key and makes no entry.
  ASSERT_EQ(got->keys.size(), 1u);
  EXPECT_EQ(got->keys.at("a").view(), "sk-secret-1");
  EXPECT_EQ(got->document.find("sk-secret"), std::string::npos);
  EXPECT_EQ(got->consent_lines.text().find("sk-secret"), std::string::npos);
  // The document must carry this argument for the run, but the consent may not show it.
  EXPECT_EQ(got->consent_lines.text().find("secret-arg"), std::string::npos);
}

TEST(ConvertNativeImport, EmptyEndpointsDocument) {
  auto got = convert_native_import(R"({"endpoints":[]})");
  ASSERT_TRUE(got.ok());
  // Sections that the file leaves out are missing from the document too, not written as null or
  // empty.
  EXPECT_EQ(got->document, R"({"endpoints":[]})");
  // With nothing to list, the summary is an empty text and not an error.
  EXPECT_EQ(got->consent_lines.text(), "");
  EXPECT_TRUE(got->keys.empty());
}

TEST(SecretText, WipesWhatItLetsGo) {
  // Sixty-four bytes do not fit into the storage inside a std::string, so the text lies on the
  // heap and a move can pass the buffer on.
  std::string source(64, 'k');
  // Noted before the move, to compare with the address that the secret holds afterwards.
  const char* heap = source.data();
  SecretText secret(std::move(source));
  EXPECT_EQ(secret.view().data(), heap);  // the buffer was taken, not copied
  // Nine bytes fit inside the string object itself, so there is no buffer to pass on: the bytes
  // must be copied, and the place they came from wiped.
  std::string small("short-key");
  SecretText small_secret(std::move(small));
  EXPECT_EQ(small_secret.view(), "short-key");
  // The small text was copied out of the source's own storage, which is now zero.
  EXPECT_EQ(std::string_view(small.data(), 9), std::string(9, '\0'));
  // A move between two secrets must hand over the short text as well and leave the source empty.
  SecretText moved(std::move(small_secret));
  EXPECT_EQ(moved.view(), "short-key");
  EXPECT_TRUE(small_secret.empty());
}

}  // namespace
}  // namespace workspace_cli
