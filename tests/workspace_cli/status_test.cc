/*
 * Checks how a command's status answer is read into a WorkspaceStatus and how that status is
 * written back as JSON. Most tests take one valid data object, edit it, wrap it in an envelope and
 * pass it to read_workspace_status_document together with the exit outcome; tests of size,
 * encoding and nesting hand unparsed text to read_workspace_status instead. Tables of cases name
 * the expected error, with a null pointer standing for success. The last test fills a
 * WorkspaceStatus by hand and compares the writer's output as exact text.
 */
#include "workspace_cli/status.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json_writer.h"

namespace workspace_cli {
namespace {

using nlohmann::json;

// The fallback error handed in by the caller. It must come back unchanged when a failed exit
// carries no error id with a code of its own.
constexpr char kFailed[] = "workspace_cli_link_failed";

// The baseline for the edits below. Some values are not in their final form: an upper-case host, a
// plugin path with a trailing slash, server names out of order. A full read therefore shows what
// the reader normalises. Each call parses a new object, so one case cannot affect the next.
json valid_data() {
  return json::parse(R"({
    "version": 1, "id": "ws_1", "name": "My workspace", "root": "/home/u/work",
    "allowed_capabilities": ["mcp.call"], "linked": true,
    "endpoints": [{"name": "main", "model": "gpt-x", "base_url": "https://API.example:8443/v1",
                   "api_key_env": "SOME_KEY"}],
    "plugins": ["/opt/plugins/alpha/"],
    "mcp_servers": {"zeta": null, "alpha": 3},
    "runtime_auth": {"pi": {"mode": "oauth-env", "configured": false},
                     "claude": {"mode": "host-file", "model": "opus", "configured": true}}
  })");
}

// Every inner list is a string followed by a value, so the JSON library builds an object here, not
// an array of arrays.
json envelope(json data) { return json{{"ok", true}, {"data", std::move(data)}}; }

// The exit outcome is fixed to success, so a refusal reached through this helper is expected to be
// kInvalidOutput, not kFailed.
base::Result<WorkspaceStatus> read_data(const json& data) {
  return read_workspace_status_document(true, envelope(data), kFailed);
}

TEST(ReadWorkspaceStatus, ReadsAFullAnswer) {
  auto status = read_data(valid_data());
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->version, 1u);
  EXPECT_EQ(status->id, "ws_1");
  EXPECT_EQ(status->root, "/home/u/work");
  EXPECT_EQ(status->allowed_capabilities, std::vector<std::string>{"mcp.call"});
  EXPECT_TRUE(status->linked);
  ASSERT_EQ(status->endpoints.size(), 1u);
  // The path /v1 is dropped and the host is put in lower case; port 8443 stays because it is not
  // the default for https.
  EXPECT_EQ(status->endpoints[0].base_origin, "https://api.example:8443");
  EXPECT_EQ(status->endpoints[0].api_key_env, "SOME_KEY");
  // Follows from api_key_env holding a string. The "pi" and "main" entries carry no such flag of
  // their own.
  EXPECT_TRUE(status->endpoints[0].requires_key);
  // Nothing in the answer says whether the variable is set, so the reader leaves this false.
  EXPECT_FALSE(status->endpoints[0].key_available);
  EXPECT_EQ(status->plugins, std::vector<std::string>{"alpha"});
  // Only the member names count, and they come out sorted; the values null and 3 are ignored.
  EXPECT_EQ(status->mcp_servers, (std::vector<std::string>{"alpha", "zeta"}));
  ASSERT_EQ(status->runtime_auth.size(), 2u);
  // A summary without a model reads as an empty model, not as an error.
  EXPECT_EQ(status->runtime_auth.at("pi"), (RuntimeAuthSummary{"oauth-env", "", false}));
  EXPECT_EQ(status->runtime_auth.at("claude"), (RuntimeAuthSummary{"host-file", "opus", true}));
}

// After a successful exit, a bad envelope is kInvalidOutput even if it carries a known error id.
// After a failed exit, two ids have their own codes and everything else becomes kFailed, including
// an answer that is otherwise good.
TEST(ReadWorkspaceStatus, EnvelopeAgainstTheExitOutcome) {
  struct Case {
    const char* name;
    bool exit_ok;
    const char* text;
    const char* want;  // nullptr: a status
  };
  // The table keeps pointers into this string, so it has to outlive the table.
  const std::string good = envelope(valid_data()).dump();
  const Case cases[] = {
      {"ok false, exit 0, known id", true, R"({"ok":false,"error":{"id":"workspace_not_initialized"}})",
       kInvalidOutput},
      {"ok false, exit 1, not initialised", false, R"({"ok":false,"error":{"id":"workspace_not_initialized"}})",
       kNotInitialized},
      {"ok false, exit 1, config unavailable", false,
       R"({"ok":false,"error":{"id":"workspace_config_unavailable"}})", kConfigUnavailable},
      {"ok false, exit 1, other id", false, R"({"ok":false,"error":{"id":"boom"}})", kFailed},
      {"ok false, exit 1, numeric id", false, R"({"ok":false,"error":{"id":7}})", kFailed},
      {"ok false, exit 1, no error", false, R"({"ok":false})", kFailed},
      {"ok true, exit 1", false, good.c_str(), kFailed},
      {"no ok, exit 1", false, R"({"data":{}})", kFailed},
      {"top level an array, exit 1", false, R"([1])", kFailed},
      {"top level an array, exit 0", true, R"([1])", kInvalidOutput},
      {"ok true with error null", true, R"({"ok":true,"error":null,"data":{}})", kInvalidOutput},
      {"ok a string", true, R"({"ok":"true","data":{}})", kInvalidOutput},
      {"data an array", true, R"({"ok":true,"data":[]})", kInvalidOutput},
      {"data a string", true, R"({"ok":true,"data":"x"})", kInvalidOutput},
      {"data null", true, R"({"ok":true,"data":null})", kInvalidOutput},
      {"good", true, good.c_str(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // json::parse throws on malformed text, so rows here must be valid JSON. Malformed bytes are
    // covered in StrictReadingOfTheBytes.
    auto got = read_workspace_status_document(c.exit_ok, json::parse(c.text), kFailed);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.ok()) << got.error();
    } else {
      // Reading the error makes sense only for a failed result, hence ASSERT; a failure here also
      // ends the remaining cases.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

// Each row changes the valid data and states whether it is still accepted. Absent and null differ
// by member: "linked" may be missing but not null, while "endpoints" may be null. Limits are
// tested on both sides where they are counts: five capabilities pass and six fail, 128 endpoints
// pass and 129 fail.
TEST(ReadWorkspaceStatus, EveryDetailOfData) {
  using Edit = std::function<void(json&)>;
  struct Case {
    const char* name;
    // A std::function, because some edits capture the endpoint helper and so cannot be plain
    // function pointers.
    Edit edit;
    bool want_ok;
  };
  // Builds an endpoint with just the three members that suffice for acceptance. Rows capture this
  // helper by reference, so it must be declared before the table and live as long.
  const auto endpoint = [](const char* name, const char* url) {
    return json{{"name", name}, {"model", "m"}, {"base_url", url}};
  };
  // The version 4294967297 is 2^32 + 1, which would turn into 1 if narrowed to 32 bits before the
  // check, and so pass as valid. Likewise 1.0 equals 1 in value but is stored as a floating-point
  // number, and is refused for its type.
  const Case cases[] = {
      {"no linked, no capabilities", [](json& d) { d.erase("linked"); d.erase("allowed_capabilities"); }, true},
      {"capabilities null", [](json& d) { d["allowed_capabilities"] = nullptr; }, false},
      {"linked null", [](json& d) { d["linked"] = nullptr; }, false},
      {"extra member", [](json& d) { d["extra"] = {1, 2}; }, true},
      {"version 2", [](json& d) { d["version"] = 2; }, false},
      {"version a string", [](json& d) { d["version"] = "1"; }, false},
      {"version 1.0", [](json& d) { d["version"] = 1.0; }, false},
      {"version negative", [](json& d) { d["version"] = -1; }, false},
      {"version over 32 bits", [](json& d) { d["version"] = 4294967297ull; }, false},
      {"id missing", [](json& d) { d.erase("id"); }, false},
      {"id starting with a full stop", [](json& d) { d["id"] = ".ws"; }, false},
      {"name with bidi control", [](json& d) { d["name"] = "a\u202Eb"; }, false},
      {"name blank", [](json& d) { d["name"] = " "; }, false},
      {"name of 257 bytes", [](json& d) { d["name"] = std::string(257, 'n'); }, false},
      {"root relative", [](json& d) { d["root"] = "home/u"; }, false},
      {"root with two leading slashes", [](json& d) { d["root"] = "//server/share"; }, false},
      {"root a Windows path", [](json& d) { d["root"] = "C:\\work"; }, false},
      {"root the file-system root", [](json& d) { d["root"] = "/"; }, true},
      {"five repeated capabilities",
       [](json& d) { d["allowed_capabilities"] = json(std::vector<std::string>(5, "pi.prompt")); }, true},
      {"six known capabilities",
       [](json& d) { d["allowed_capabilities"] = json(std::vector<std::string>(6, "pi.prompt")); }, false},
      {"unknown capability", [](json& d) { d["allowed_capabilities"] = {"shell"}; }, false},
      {"api_key_env a number", [](json& d) { d["endpoints"][0]["api_key_env"] = 5; }, true},
      {"endpoint model missing", [](json& d) { d["endpoints"][0].erase("model"); }, false},
      {"endpoint not an object", [](json& d) { d["endpoints"] = {5}; }, false},
      {"endpoint with query", [&](json& d) { d["endpoints"] = {endpoint("e", "https://a.example/?q")}; }, false},
      {"128 endpoints",
       [&](json& d) { d["endpoints"] = json(std::vector<json>(128, endpoint("e", "https://a.example"))); }, true},
      {"129 endpoints",
       [&](json& d) { d["endpoints"] = json(std::vector<json>(129, endpoint("e", "https://a.example"))); }, false},
      {"endpoints an object", [](json& d) { d["endpoints"] = json::object(); }, false},
      {"endpoints null", [](json& d) { d["endpoints"] = nullptr; }, true},
      {"plugins an object", [](json& d) { d["plugins"] = json::object(); }, false},
      {"plugin a number", [](json& d) { d["plugins"] = {1}; }, false},
      {"plugin ending in ..", [](json& d) { d["plugins"] = {"/opt/.."}; }, false},
      {"plugin a lone slash", [](json& d) { d["plugins"] = {"/"}; }, false},
      {"plugin a lone full stop", [](json& d) { d["plugins"] = {"."}; }, false},
      {"129 plugins", [](json& d) { d["plugins"] = json(std::vector<std::string>(129, "/p")); }, false},
      {"mcp_servers an array", [](json& d) { d["mcp_servers"] = json::array(); }, false},
      {"mcp server name with a space", [](json& d) { d["mcp_servers"] = {{"a b", 1}}; }, false},
      {"runtime_auth an array", [](json& d) { d["runtime_auth"] = json::array(); }, false},
      {"four runtime entries",
       [](json& d) {
         // A complete summary, valid without a model, reused for all four entries.
         const json s = {{"mode", "host-file"}, {"configured", true}};
         // Each pair starts with a string, so the outer list becomes an object with four members.
         d["runtime_auth"] = {{"claude", s}, {"codex", s}, {"pi", s}, {"other", s}};
       },
       false},
      {"unknown runtime", [](json& d) { d["runtime_auth"] = {{"gemini", {{"mode", "host-file"}, {"configured", true}}}}; },
       false},
      {"unknown mode", [](json& d) { d["runtime_auth"]["pi"]["mode"] = "api-key"; }, false},
      {"extra member in a summary", [](json& d) { d["runtime_auth"]["pi"]["x"] = 1; }, false},
      {"model null in a summary", [](json& d) { d["runtime_auth"]["pi"]["model"] = nullptr; }, false},
      {"configured missing", [](json& d) { d["runtime_auth"]["pi"].erase("configured"); }, false},
      {"model with bidi control", [](json& d) { d["runtime_auth"]["pi"]["model"] = "m\u2066"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json data = valid_data();
    c.edit(data);
    auto got = read_data(data);
    EXPECT_EQ(got.ok(), c.want_ok) << (got.ok() ? "" : got.error());
    // The second condition keeps error() from being called on a success when the expectation above
    // has already failed; the loop then goes on to the next case.
    if (!c.want_ok && !got.ok()) {
      EXPECT_EQ(got.error(), kInvalidOutput);
    }
  }
}

// A status answer whose total nesting is `depth` levels (data holds an
// ignored member of nested arrays).
std::string nested_answer(int depth) {
  // The envelope and "data" are the first two levels, so depth 128 needs 126 nested arrays. The
  // depth must be at least 3: at 2 the member would have no value, and below that the count would
  // wrap to a huge size.
  std::string inner = std::string(static_cast<size_t>(depth - 2), '[') + std::string(static_cast<size_t>(depth - 2), ']');
  json data = valid_data();
  // These two members may be absent: the 128-level answer is still expected to be read.
  data.erase("mcp_servers");
  data.erase("runtime_auth");
  // dump() without arguments writes no white space, which the marker below relies on.
  std::string text = envelope(data).dump();
  // Splice the arrays in as an extra member of "data".
  const std::string marker = "\"data\":{";
  // The new member goes directly after the opening brace of "data". Its trailing comma is valid
  // because other members always follow.
  text.insert(text.find(marker) + marker.size(), "\"deep\":" + inner + ",");
  return text;
}

// The size limit comes before everything else, so an oversized answer gives kOutputLimit whatever
// the exit outcome. Text that does not parse gives kInvalidOutput even after a failed exit, unlike
// a parsed but unusable envelope, which gives the fallback.
TEST(ReadWorkspaceStatus, StrictReadingOfTheBytes) {
  const std::string good = envelope(valid_data()).dump();
  // Padding with spaces keeps the JSON valid, so only the length separates 65,536 bytes, accepted,
  // from 65,537, refused.
  const std::string padded = good + std::string(65536 - good.size(), ' ');
  struct Case {
    const char* name;
    bool exit_ok;
    // Owned text, not a pointer, because many rows join pieces into a temporary.
    std::string bytes;
    const char* want;  // nullptr: a status
  };
  // In the bad UTF-8 row, 0xC3 opens a two-byte sequence but "(" is no continuation byte. The rows
  // with 1.0 and 1e0 show that a version must be written as an integer, not merely equal one.
  const Case cases[] = {
      {"good", true, good, nullptr},
      {"exactly 65,536 bytes", true, padded, nullptr},
      {"65,537 bytes", true, padded + " ", kOutputLimit},
      {"65,537 bytes, failed exit", false, padded + " ", kOutputLimit},
      {"byte-order mark", true, "\xEF\xBB\xBF" + good, kInvalidOutput},
      {"trailing bytes", true, good + " x", kInvalidOutput},
      {"two values", true, good + good, kInvalidOutput},
      {"white space around", true, " \t\r\n" + good + "\n", nullptr},
      {"empty, failed exit", false, "", kInvalidOutput},
      {"not JSON, failed exit", false, "Traceback", kInvalidOutput},
      {"bad UTF-8 in a string", true,
       std::string(R"({"ok":true,"data":{"version":1,"id":"ws","name":")") + "\xC3(" + R"(","root":"/r"}})",
       kInvalidOutput},
      {"version 1.0", true, R"({"ok":true,"data":{"version":1.0,"id":"ws","name":"n","root":"/r"}})",
       kInvalidOutput},
      {"version 1e0", true, R"({"ok":true,"data":{"version":1e0,"id":"ws","name":"n","root":"/r"}})",
       kInvalidOutput},
      {"version 1", true, R"({"ok":true,"data":{"version":1,"id":"ws","name":"n","root":"/r"}})", nullptr},
      {"128 levels", true, nested_answer(128), nullptr},
      {"129 levels", true, nested_answer(129), kInvalidOutput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_workspace_status(c.exit_ok, c.bytes, kFailed);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.ok()) << got.error();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

TEST(ReadWorkspaceStatus, OriginsAndPluginNames) {
  json data = valid_data();
  // Port 443 is the default for https and 80 for http, so both vanish from the origin; 8080 stays.
  data["endpoints"] = {{{"name", "a"}, {"model", "m"}, {"base_url", "https://Host.Example:443/x"}},
                       {{"name", "b"}, {"model", "m"}, {"base_url", "http://h.example:80"}},
                       {{"name", "c"}, {"model", "m"}, {"base_url", "http://h.example:8080/v1/"}}};
  // The name is the last real component: a trailing slash or "/." is skipped, and relative paths
  // are allowed. The repeated "alpha" checks that duplicates survive in document order.
  data["plugins"] = {"/opt/p/alpha/", "/opt/p/beta/.", "rel/gamma", "/x/alpha", "delta"};
  auto status = read_data(data);
  ASSERT_TRUE(status.ok()) << status.error();
  ASSERT_EQ(status->endpoints.size(), 3u);
  EXPECT_EQ(status->endpoints[0].base_origin, "https://host.example");
  EXPECT_EQ(status->endpoints[1].base_origin, "http://h.example");
  EXPECT_EQ(status->endpoints[2].base_origin, "http://h.example:8080");
  // Without api_key_env the endpoint needs no key.
  EXPECT_FALSE(status->endpoints[0].requires_key);
  EXPECT_EQ(status->plugins, (std::vector<std::string>{"alpha", "beta", "gamma", "alpha", "delta"}));
}

// Compares whole text, so member order, spacing and the choice of escapes are all part of what is
// fixed here.
TEST(WriteWorkspaceStatusJson, ByteForByte) {
  WorkspaceStatus s;
  s.version = 1;
  s.id = "ws";
  s.name = "q\" b\\ lf\n tab\t cr\r bs\b ff\f ctl\x01 \xC3\xA9\xE5\xB7\xA5";
  s.root = "/r";
  s.allowed_capabilities = {"mcp.call", "pi.prompt"};
  s.linked = false;
  // SECRET_VAR must not appear in the output: the writer gives only the two flags, not the
  // variable's name.
  s.endpoints = {{"e1", "m1", "https://a.example", "SECRET_VAR", true, true},
                 {"e2", "m2", "http://b.example:81", "", false, false}};
  s.plugins = {"p"};
  s.mcp_servers = {"m"};
  // Filled out of order on purpose of the check: the output lists claude, codex, pi, by key. An
  // empty model is still written, as "".
  s.runtime_auth["pi"] = {"oauth-env", "", false};
  s.runtime_auth["claude"] = {"host-file", "opus", true};
  s.runtime_auth["codex"] = {"host-file", "", true};
  // In the raw pieces a backslash stands for itself, so \n there means two characters. The UTF-8
  // bytes need an ordinary literal, where \x escapes work.
  EXPECT_EQ(write_workspace_status_json(s),
            R"({"version":1,"id":"ws","name":"q\" b\\ lf\n tab\t cr\r bs\b ff\f ctl\u0001 )"
            "\xC3\xA9\xE5\xB7\xA5"
            R"(","root":"/r","allowed_capabilities":["mcp.call","pi.prompt"],"linked":false,)"
            R"("endpoints":[{"name":"e1","model":"m1","base_origin":"https://a.example","requires_key":true,)"
            R"("key_available":true},{"name":"e2","model":"m2","base_origin":"http://b.example:81",)"
            R"("requires_key":false,"key_available":false}],"plugins":["p"],"mcp_servers":["m"],)"
            R"("runtime_auth":{"claude":{"mode":"host-file","model":"opus","configured":true},)"
            R"("codex":{"mode":"host-file","model":"","configured":true},)"
            R"("pi":{"mode":"oauth-env","model":"","configured":false}}})");

  // Nothing is left out when empty: lists become [] and runtime_auth becomes {}.
  WorkspaceStatus empty;
  empty.version = 1;
  EXPECT_EQ(write_workspace_status_json(empty),
            R"({"version":1,"id":"","name":"","root":"","allowed_capabilities":[],"linked":false,)"
            R"("endpoints":[],"plugins":[],"mcp_servers":[],"runtime_auth":{}})");
}

}  // namespace
}  // namespace workspace_cli
