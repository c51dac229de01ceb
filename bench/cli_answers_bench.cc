// The readers of the workspace CLI program's answers (the status, the
// approvals listing, the connector's lines) against a plain document parse
// of the same bytes by the JSON library, in alternating rounds.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "bench/pairs.h"
#include "workspace_cli/approvals/approvals.h"
#include "workspace_cli/connector/connector.h"
#include "workspace_cli/runner.h"
#include "workspace_cli/status.h"

namespace {

// A valid status answer with `endpoints` endpoints and as many plugins, the
// plugin paths grown until the text is about `size` bytes.
std::string status_answer(std::size_t endpoints, std::size_t size) {
  // The head leaves the data object open and ends in a comma, so the endpoints key can follow
  // directly. The name holds escaped quotes and multi-byte characters, so the timed readers meet
  // more than plain ASCII.
  std::string head = R"({"ok":true,"data":{"version":1,"id":"ws-bench","name":"bench \"w\" 工作区",)"
                     R"("root":"/home/b/work","allowed_capabilities":["mcp.call","pi.prompt"],"linked":true,)";
  std::string list, plugins;
  for (std::size_t i = 0; i < endpoints; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) list += ",";
    list += R"({"name":"endpoint-)" + n + R"(","model":"model-)" + n + R"(","base_url":"https://api)" + n +
            R"(.example:8443/v1","api_key_env":"MORVANE_KEY_)" + n + R"("})";
  }
  // The tail first closes the plugins array. Its last four braces close codex, runtime_auth, data
  // and the whole answer, in that order.
  std::string tail = R"(],"mcp_servers":{"files":{"command":"x"},"web":{}},)"
                     R"("runtime_auth":{"pi":{"mode":"oauth-env","model":"m","configured":true},)"
                     R"("codex":{"mode":"host-file","configured":false}}}})";
  // The 32 covers the two joining pieces in the return statement, the endpoints and plugins keys
  // with their brackets, which take 26 bytes together.
  const std::size_t fixed = head.size() + list.size() + tail.size() + 32;
  // Each plugin gets an equal share of the bytes still missing. The 16 is used when there are no
  // endpoints, which would divide by zero, or when the fixed text already reaches the size, where
  // the unsigned subtraction would wrap.
  const std::size_t per_plugin = endpoints == 0 || size <= fixed ? 16 : (size - fixed) / endpoints;
  for (std::size_t i = 0; i < endpoints; ++i) {
    const std::string n = std::to_string(i);
    std::string path = "/opt/plugins/p" + n + "/";
    // The 3 stands for the two quotes and the comma around each path. With a share of 16,
    // "/opt/plugins/p0/" is already 16 bytes long, so it is left without padding.
    if (path.size() + 3 < per_plugin) path.append(per_plugin - path.size() - 3, 'x');
    if (i > 0) plugins += ",";
    plugins += "\"" + path + "\"";
  }
  return head + R"("endpoints":[)" + list + R"(],"plugins":[)" + plugins + tail;
}

// A valid listing of `count` approvals whose inputs hold about `input_bytes`
// of text each.
std::string approvals_answer(std::size_t count, std::size_t input_bytes) {
  std::string list;
  for (std::size_t i = 0; i < count; ++i) {
    char id[40], session[40];
    // Counting from 1 in hexadecimal gives every record its own UUID-shaped id: the first begins
    // 00000001, the thirty-second 00000020. With eight leading digits the text is 36 characters,
    // which fits the 40-byte buffer with its terminator.
    std::snprintf(id, sizeof id, "%08zx-0000-4000-8000-000000000000", i + 1);
    std::snprintf(session, sizeof session, "%08zx-1111-4111-9111-111111111111", i + 1);
    if (i > 0) list += ",";
    // The leading std::string turns the chain into string concatenation, as two bare literals
    // cannot be added. The note at the end carries the size: 32 records of 1700 bytes give 54,400
    // bytes of notes, and the other fields supply the rest.
    list += std::string(R"({"id":")") + id + R"(","runtime":"codex","session_id":")" + session +
            R"(","expires_at":"2026-12-17T05:00:00Z","kind":"shell.exec","tool":"bash","input":{"argv":["ls","-l"],)" +
            R"("cwd":"/home/b/work","env":{"A":"1"},"timeout":30,"note":")" + std::string(input_bytes, 'n') + R"("}})";
  }
  return R"({"ok":true,"data":{"approvals":[)" + list + "]}}";
}

// Ends the program before a timing starts on an input that is too long or refused, since the
// figure would then be that of a refusal and not of a full read.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench input refused: %s\n", what);
    std::exit(1);
  }
}

void reader_pairs() {
  const int rounds = 15;
  bench::print_header("readers of the program's answers against a plain JSON document parse of the same bytes");
  // The returned closure keeps only a reference to the text, so the string must outlive the
  // run_pair call; a temporary must not be passed here.
  const auto floor_of = [](const std::string& text) {
    return [&text] {
      auto doc = nlohmann::json::parse(text);
      benchmark::DoNotOptimize(doc);
    };
  };
  // For comparison: a simdjson DOM parse of the same bytes, already in the
  // parser's padded form, by a parser kept from call to call.
  simdjson::dom::parser simd_parser;
  // Holds references to both the parser and the padded text. The root element points into the
  // parser's own storage and is valid only until the next parse, so it is consumed within the same
  // call.
  const auto simdjson_of = [&simd_parser](const simdjson::padded_string& text) {
    return [&simd_parser, &text] {
      simdjson::dom::element root;
      if (simd_parser.parse(text).get(root) != simdjson::SUCCESS) std::abort();
      benchmark::DoNotOptimize(root);
    };
  };

  // Also used for the approvals listings below. The iterations keep the bytes read per round about
  // equal across sizes: 4000 times 1 KiB and 60 times 65,000 bytes are both around 4 million.
  struct StatusCase {
    const char* label;
    std::string text;
    int iterations;
  };
  const StatusCase statuses[] = {
      {"status 1 KiB (4 endpoints)", status_answer(4, 1024), 4000},
      {"status 64 KiB (128 endpoints)", status_answer(128, 65000), 60},
  };
  for (const StatusCase& c : statuses) {
    // Both checks run once, outside the timed closures, so they add nothing to the measured cost.
    require(c.text.size() <= workspace_cli::kMaxStdoutBytes, "status too long");
    require(workspace_cli::read_workspace_status(true, c.text, workspace_cli::kStatusFailed).ok(), c.label);
    const auto ours = [&c] {
      auto got = workspace_cli::read_workspace_status(true, c.text, workspace_cli::kStatusFailed);
      benchmark::DoNotOptimize(got);
    };
    // The goal of 1.30 means that the median ratio may reach 1.3 times the plain parse. The
    // simdjson line after it is a comparison without a goal.
    bench::print_pair(c.label, bench::run_pair(ours, floor_of(c.text), rounds, c.iterations), 1.30);
    // The padded copy is made before the timing, because simdjson reads past the end of the text
    // and needs spare bytes there. Its cost is therefore not part of the comparison.
    const simdjson::padded_string padded(c.text);
    bench::print_comparison(std::string(c.label) + ", vs simdjson DOM",
                            bench::run_pair(ours, simdjson_of(padded), rounds, c.iterations));
  }

  const StatusCase listings[] = {
      {"approvals 1 KiB (2 records)", approvals_answer(2, 150), 4000},
      {"approvals 64 KiB (32 records)", approvals_answer(32, 1700), 60},
  };
  for (const StatusCase& c : listings) {
    // Listings have an output limit of their own, separate from the one the status texts are held
    // to.
    require(c.text.size() <= workspace_cli::kApprovalsOutputLimit, "listing too long");
    require(workspace_cli::read_approval_listing(true, c.text).ok(), c.label);
    const auto ours = [&c] {
      auto got = workspace_cli::read_approval_listing(true, c.text);
      benchmark::DoNotOptimize(got);
    };
    bench::print_pair(c.label, bench::run_pair(ours, floor_of(c.text), rounds, c.iterations), 1.30);
    const simdjson::padded_string padded(c.text);
    bench::print_comparison(std::string(c.label) + ", vs simdjson DOM",
                            bench::run_pair(ours, simdjson_of(padded), rounds, c.iterations));
  }

  // The lines the connector prints, each read on its own.
  const std::vector<std::string> lines = {
      R"({"ok":true,"data":{"event":"connected"}})",
      R"({"ok":true,"data":{"event":"message","session":"s-1","text":"a line of progress from the connector"}})",
      R"({"ok":false,"error":{"id":"workspace_not_linked","message":"the workspace is not linked"}})",
      R"({"ok":true,"data":{"stopped":true}})",
  };
  // The joined text is never parsed; it only supplies the byte count for the label. The 4 in that
  // label is written by hand and has to follow the number of lines.
  std::string all;
  for (const std::string& l : lines) all += l;
  // One iteration reads all four lines, and the floor below loops over them in the same way, so
  // the ratio is for the whole set and not for a single line.
  const auto ours_lines = [&lines] {
    for (const std::string& l : lines) {
      auto got = workspace_cli::classify_connector_line(l);
      benchmark::DoNotOptimize(got);
    }
  };
  const auto floor_lines = [&lines] {
    for (const std::string& l : lines) {
      auto doc = nlohmann::json::parse(l);
      benchmark::DoNotOptimize(doc);
    }
  };
  bench::print_pair("connector lines (" + std::to_string(all.size()) + " B in 4)",
                    bench::run_pair(ours_lines, floor_lines, rounds, 20000), 1.30);
  // A long error message makes the size here, so this pair shows the cost of running through one
  // long string, where the short lines above mostly show the fixed cost per line.
  std::string long_line = R"({"ok":false,"error":{"id":"workspace_config_unavailable","message":")" +
                          std::string(4000, 'm') + R"("}})";
  require(long_line.size() <= workspace_cli::kConnectorLineLimit, "line too long");
  const auto ours_long = [&long_line] {
    auto got = workspace_cli::classify_connector_line(long_line);
    benchmark::DoNotOptimize(got);
  };
  bench::print_pair("connector line 4 KiB", bench::run_pair(ours_long, floor_of(long_line), rounds, 4000), 1.30);
  const simdjson::padded_string padded_long(long_line);
  bench::print_comparison("connector line 4 KiB, vs simdjson DOM",
                          bench::run_pair(ours_long, simdjson_of(padded_long), rounds, 4000));
  std::printf("\n");
}

}  // namespace

// Google Benchmark's own runner is not started: the library serves here only for DoNotOptimize,
// and the command line is not read.
int main() {
  reader_pairs();
  return 0;
}
