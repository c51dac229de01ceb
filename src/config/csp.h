#pragma once
// The content security policies of the built-in pages and their completion
// for one served page: nonce placeholders replaced, nonces and hashes added.
//
// Pure functions and constants: any thread may call them.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/assets.h"

namespace config {

// The policy of the running client.
inline constexpr std::string_view kProductionCsp =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self' blob:; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' asset: http://asset.localhost data: blob: https:; "
    "font-src 'self' data:; connect-src 'self' asset: http://asset.localhost ipc: http://ipc.localhost; "
    "object-src 'none'; base-uri 'self'; frame-ancestors 'none'";

// Carried for development runs against the development server; the running
// client never sends it.
inline constexpr std::string_view kDevelopmentCsp =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self' blob:; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https:; font-src 'self' data:; "
    "connect-src 'self' ipc: http: ws:; object-src 'none'; base-uri 'self'";

// Markers a built-in page puts where an element needs a nonce, e.g.
// <script nonce="__MORVANE_SCRIPT_NONCE__" src="...">. Each occurrence is
// replaced by its own fresh nonce every time the page is served.
inline constexpr std::string_view kScriptNoncePlaceholder = "__MORVANE_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__MORVANE_STYLE_NONCE__";

struct CompletedPage {
  std::string body;  // the page with every placeholder replaced
  std::string csp;   // the value of its "Content-Security-Policy" header
};

// Completes `policy` for one page. Every placeholder occurrence in `body`
// gets a fresh nonce, the decimal text of one `random_u64()` value. When a
// kind has a nonce or a hash, its directive (script-src or style-src; created
// at the end when missing) gets "'self'" unless present, then
// "'nonce-<n>'" per occurrence in order, then that kind's hashes in order.
// All other directives, and the order of the directives, stay as configured;
// directives are written "name source source", joined by "; ".
CompletedPage complete_csp(std::string_view policy, std::string body, const std::vector<CspSourceHash>& hashes,
                           const std::function<uint64_t()>& random_u64);

// The same completion with the hashes already joined (see
// EmbeddedAssets::asset_csp_sources): exactly the page and header the form
// above gives for the same hashes in order. The policy's layout is kept per
// thread, so a serving writes the policy, its nonces and the joined hashes,
// and nothing is parsed or joined again. It is fill_page_nonces followed by
// page_csp.
CompletedPage complete_page_csp(std::string_view policy, std::string body, const PageHashSources& hashes,
                           const std::function<uint64_t()>& random_u64);

// One nonce's decimal text: 20 digits hold every 64-bit value.
struct CspNonce {
  char text[20];
  size_t size;
  std::string_view view() const { return {text, size}; }
};

// The nonces one serving put into a page, each kind in the order of its
// placeholders.
struct PageNonces {
  std::vector<CspNonce> script;
  std::vector<CspNonce> style;
  bool empty() const { return script.empty() && style.empty(); }
};

// The first half of complete_page_csp: every placeholder occurrence in
// `body` replaced by a fresh nonce, the script ones first.
PageNonces fill_page_nonces(std::string& body, const std::function<uint64_t()>& random_u64);

// The second half: the header of a page that got `nonces`. Nothing else of
// the page goes into it, so a page that got no nonce gets the same text at
// every serving.
std::string page_csp(std::string_view policy, const PageNonces& nonces, const PageHashSources& hashes);

}  // namespace config
