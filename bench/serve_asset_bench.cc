// Serving a built-in page against its floor: a one-shot
// BrotliDecoderDecompress of the same stored bytes into a buffer of the
// known size. What is left is the server's own cost: path handling, the
// look-up, the policy completed with fresh nonces (or, for a page without
// any, handed out as the text written at its first serving), the headers.
// Sizes run from the real entry page to 8 MiB; pairs alternate in one run.

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/pairs.h"
#include "config/assets.h"
#include "config/csp.h"
#include "platform/asset_server.h"

namespace {

std::string compress(const std::string& raw) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()), '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli encode failed");
  }
  out.resize(size);
  return out;
}

// A page of about `size` bytes of markup that compresses as pages do.
std::string page_of(size_t size) {
  std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"><title>t</title></head><body>\n";
  unsigned x = 12345;
  while (html.size() + 15 < size) {
    x = x * 1103515245 + 12345;
    html += "<p class=\"c" + std::to_string(x % 97) + "\">" + std::to_string(x) + "</p>\n";
  }
  html += "</body></html>";
  html.resize(std::max(html.size(), size), ' ');
  return html;
}

volatile size_t g_sink;

}  // namespace

namespace config {
EmbeddedAssets embedded_big_site();
}  // namespace config

namespace {

void measure(const std::string& name, const config::EmbeddedAssets& assets, std::string_view path,
             std::string_view stored, size_t raw_size, int iterations) {
  const platform::AssetServer server(assets, std::string(config::kProductionCsp), platform::random_u64);
  std::string buffer;
  auto ours = [&] {
    auto served = server.serve_asset(path);
    g_sink = served ? served->body.size() : 0;
  };
  auto floor = [&] {
    buffer.resize(raw_size);
    size_t out = raw_size;
    BrotliDecoderDecompress(stored.size(), reinterpret_cast<const uint8_t*>(stored.data()), &out,
                            reinterpret_cast<uint8_t*>(buffer.data()));
    g_sink = out;
    std::string body = std::move(buffer);  // handed on, as the server hands its body on
    g_sink = g_sink + body.size();
    buffer = std::string();
  };
  bench::print_pair(name, bench::run_pair(ours, floor, 15, iterations), 1.3);
  // A page with nonces has its policy written out whole at every serving:
  // the floor with a copy of the completed policy shows what is left beyond
  // that copy.
  const auto first = server.serve_asset(path);
  const auto second = server.serve_asset(path);
  if (!first || !first->csp || first->csp->size() < 1024 || first->csp == second->csp) return;
  const std::string policy = *first->csp;
  auto floor_and_copy = [&] {
    floor();
    std::string copy = policy;
    g_sink = g_sink + copy.size();
  };
  bench::print_comparison("  with a copy of its " + std::to_string(policy.size()) + " B policy",
                          bench::run_pair(ours, floor_and_copy, 15, iterations));
}

}  // namespace

int main(int argc, char** argv) {
  // "pages" measures the HTML pages of the two tables only (for profiling).
  const bool pages_only = argc > 1 && std::string_view(argv[1]) == "pages";
  bench::print_header("serve_asset against a one-shot Brotli decode of the same bytes");
  const config::EmbeddedAssets dist = config::embedded_dist_assets();
  const std::string_view index = *dist.asset_lookup("/index.html");
  const size_t index_size = dist.asset_get("/index.html")->size();
  measure("entry page (" + std::to_string(index_size) + " B)", dist, "/", index, index_size, 20000);


  // Every page of a table the size of the real one (572 files, 281 hashes).
  const config::EmbeddedAssets big = config::embedded_big_site();
  size_t hashes = big.global_hashes().size();
  std::printf("  table of %zu files, %zu hashes:\n", big.asset_list().size(), hashes);
  for (const config::AssetEntry& e : big.asset_list()) {
    if (!e.path.ends_with(".html")) continue;
    const size_t size = big.asset_get(e.path)->size();
    measure(std::string(e.path) + " (" + std::to_string(size) + " B)", big, e.path, e.stored, size, 20000);
  }
  if (pages_only) return 0;
  for (size_t size : {size_t(4) << 10, size_t(64) << 10, size_t(1) << 20, size_t(8) << 20}) {
    const std::string raw = page_of(size);
    const std::string stored = compress(raw);
    const config::DisplacementPair pairs[] = {{0, 0}};
    const config::AssetEntry entries[] = {{"/page.html", stored}};
    const config::EmbeddedAssets one(config::AssetMap{0, pairs, entries}, {}, config::PageHashMap{});
    const int iterations = size >= (size_t(1) << 20) ? (size >= (size_t(8) << 20) ? 5 : 40) : 2000;
    measure("page " + std::to_string(size >> 10) + " KiB", one, "/page.html", stored, raw.size(), iterations);
  }
  return 0;
}
