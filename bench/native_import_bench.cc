// The trusted configuration file's reader against the JSON library's own
// document parse of the same bytes, in one run: a 1 MiB valid file (past
// the import's cap, so the reader's own cost shows). First as a pair in
// alternating rounds with its goal; at the end, the reader's time over the
// document parse's from the benchmark runs.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "workspace_cli/import/native_import.h"
#include "gbench_pairs.h"

namespace {

// Endpoints, plugins, MCP servers with arguments and environments, and
// attachments, until the text reaches `size` bytes.
std::string make_file(size_t size) {
  std::string endpoints, plugins, servers;
  size_t i = 0;
  while (endpoints.size() + plugins.size() + servers.size() < size) {
    const std::string n = std::to_string(i++);
    if (!endpoints.empty()) endpoints += ",";
    endpoints += R"({"name":"endpoint-)" + n + R"(","base_url":"https://api)" + n +
                 R"(.example/v1","model":"model \"x\" 模型","api_key":"sk-)" + std::string(40, 'k') +
                 R"(","api_key_env":"VAR_)" + n + R"("})";
    if (!plugins.empty()) plugins += ",";
    plugins += R"("/opt/plugins/p)" + n + R"(\\x")";
    if (!servers.empty()) servers += ",";
    servers += R"("server-)" + n + R"(":{"command":"/usr/bin/tool)" + n +
               R"(","args":["--flag","value with spaces","\u00e9"],"env":{"A":"1","B":"two"}})";
  }
  return R"({"endpoints":[)" + endpoints + R"(],"plugins":[)" + plugins + R"(],"mcp_servers":{)" + servers +
         R"(},"runtime_auth":{"pi":{"mode":"host-file","source":"/home/u/auth.json","model":"m"}}})";
}

const std::string& file() {
  static const std::string* text = new std::string(make_file(1 << 20));
  return *text;
}

void reader_parse_native_import(benchmark::State& state) {
  const std::string& text = file();
  if (!workspace_cli::parse_native_import(text).ok()) state.SkipWithError("the file was refused");
  for (auto _ : state) {
    auto got = workspace_cli::parse_native_import(text);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void dom_parse(benchmark::State& state) {
  const std::string& text = file();
  for (auto _ : state) {
    auto got = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

BENCHMARK(reader_parse_native_import)->Unit(benchmark::kMillisecond);
BENCHMARK(dom_parse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::PairReporter reporter("the native import reader against a DOM parse of the same file", {
      {"native import reader / DOM parse", "reader_parse_native_import", "dom_parse", 1.5},
  });
  const int rc = bench::run_pairs(argc, argv, reporter);
  return rc;
}
