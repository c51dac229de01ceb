#include "platform/asset_server.h"

#include <array>
#include <cstring>
#include <utility>

#include "base/ascii.h"
#include "base/url.h"
#include "config/csp.h"
#include "platform/crypto.h"
#include "platform/fatal.h"

namespace platform {
namespace {

// The asset path's components, each after a "/"; empty and "." components
// are dropped, so no components give an empty text.
std::string joined_components(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      const std::string_view part = path.substr(start, i - start);
      if (!part.empty() && part != ".") {
        out += '/';
        out += part;
      }
      start = i + 1;
    }
  }
  return out;
}

// "/" and components, none of them empty or "." and none holding a percent
// sign or a backslash: the path joined_components makes of it is itself.
bool is_plain_path(std::string_view path) {
  if (path.size() < 2 || path.front() != '/') return false;
  size_t start = 1;
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && (path[i] == '%' || path[i] == '\\')) return false;
    if (i == path.size() || path[i] == '/') {
      const std::string_view part = path.substr(start, i - start);
      if (part.empty() || part == ".") return false;
      start = i + 1;
    }
  }
  return true;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string_view mime_type_for(std::string_view path) {
  struct Entry {
    std::string_view ext;
    std::string_view mime;
  };
  static constexpr Entry kTable[] = {
      {"html", "text/html"},         {"js", "text/javascript"},   {"mjs", "text/javascript"},
      {"css", "text/css"},           {"json", "application/json"}, {"wasm", "application/wasm"},
      {"png", "image/png"},          {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},        {"svg", "image/svg+xml"},    {"ico", "image/x-icon"},
      {"woff", "font/woff"},         {"woff2", "font/woff2"},     {"txt", "text/plain"},
  };
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view ext = path.substr(dot + 1);
    for (const Entry& e : kTable) {
      if (base::ascii::equals_ignore_case(ext, e.ext)) return e.mime;
    }
  }
  return "application/octet-stream";
}

AssetServer::AssetServer(config::EmbeddedAssets assets, std::optional<std::string> production_csp,
                         std::function<uint64_t()> random_u64)
    : assets_(std::move(assets)), production_csp_(std::move(production_csp)), random_u64_(std::move(random_u64)) {}

std::optional<ServedAsset> AssetServer::serve_asset(std::string_view url_path) const {
  std::string_view trimmed = url_path;
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // Most requests name an asset as the table stores it: nothing to decode
  // or join.
  std::string joined_text;
  std::string_view joined = trimmed;
  if (!is_plain_path(trimmed)) {
    std::string decoded = base::percent_decode(trimmed);
    std::string_view path = decoded;
    if (path.empty()) {
      path = "index.html";
    } else if (path.front() == '/') {
      path.remove_prefix(1);
    }
    joined_text = joined_components(path);
    joined = joined_text;
  }
  const std::string_view asset_path = joined.empty() ? std::string_view("/") : joined;

  std::string_view found = asset_path;
  std::string candidate;
  std::optional<std::string> body = assets_.asset_get(asset_path);
  for (int attempt = 1; attempt < 4 && !body; ++attempt) {
    switch (attempt) {
      case 1:
        candidate.assign(asset_path).append(".html");
        break;
      case 2:
        candidate.assign(joined).append("/index.html");
        break;
      default:
        candidate = "/index.html";
        break;
    }
    body = assets_.asset_get(candidate);
    found = candidate;
  }
  if (!body) return std::nullopt;

  ServedAsset served;
  served.mime = std::string(mime_type_for(found));
  if (ends_with(found, ".html") && production_csp_) {
    const config::PageNonces nonces = config::fill_page_nonces(*body, random_u64_);
    served.csp = nonces.empty() ? policy_without_nonces(found)
                                : std::make_shared<const std::string>(
                                      config::page_csp(*production_csp_, nonces, assets_.asset_csp_sources(found)));
  }
  served.body = std::move(*body);
  served.path = std::string(found);
  return served;
}

std::shared_ptr<const std::string> AssetServer::policy_without_nonces(std::string_view page) const {
  {
    const std::lock_guard<std::mutex> lock(mu_);
    if (auto it = policies_.find(page); it != policies_.end()) return it->second;
  }
  // Two threads serving a page for the first time may both write its policy;
  // the texts are equal and the first one kept is handed out from then on.
  auto written =
      std::make_shared<const std::string>(config::page_csp(*production_csp_, {}, assets_.asset_csp_sources(page)));
  const std::lock_guard<std::mutex> lock(mu_);
  return policies_.try_emplace(std::string(page), std::move(written)).first->second;
}

uint64_t random_u64() {
  // Nonces are drawn often and small: the kernel's bytes are fetched in
  // blocks per thread rather than one system call per nonce. Each byte is
  // handed out once.
  thread_local std::array<unsigned char, 512> block;
  thread_local size_t used = block.size();
  if (used + sizeof(uint64_t) > block.size()) {
    auto bytes = crypto::random_bytes(block.size());
    if (!bytes || bytes->size() != block.size()) {
      fatal_error("random source unavailable", bytes ? "too few bytes" : bytes.error());
    }
    std::memcpy(block.data(), bytes->data(), block.size());
    used = 0;
  }
  uint64_t value = 0;
  std::memcpy(&value, block.data() + used, sizeof value);
  used += sizeof value;
  return value;
}

}  // namespace platform
