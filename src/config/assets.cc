#include "config/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "config/siphash.h"

namespace config {

template <class Entry>
const Entry* PerfectHashMap<Entry>::find(std::string_view path) const {
  if (pairs.empty() || entries.empty()) return nullptr;
  const PhfHashes h = phf_hashes(hash_key, path);
  const DisplacementPair& d = pairs[h.g % pairs.size()];
  const Entry& e = entries[phf_index(h, d.d1, d.d2, entries.size())];
  return e.path == path ? &e : nullptr;
}

template struct PerfectHashMap<AssetEntry>;
template struct PerfectHashMap<PageHashEntry>;

std::optional<std::string_view> EmbeddedAssets::asset_lookup(std::string_view path) const {
  const AssetEntry* e = assets_.find(path);
  if (e == nullptr) return std::nullopt;
  return e->stored;
}

std::optional<std::string> EmbeddedAssets::asset_get(std::string_view path) const {
  const auto stored = asset_lookup(path);
  if (!stored) return std::nullopt;
  return brotli_decode(*stored);
}

std::vector<CspSourceHash> EmbeddedAssets::asset_csp_hashes(std::string_view html_path) const {
  std::vector<CspSourceHash> out;
  const PageHashEntry* page = pages_.find(html_path);
  out.reserve(global_hashes_.size() + (page ? page->hashes.size() : 0));
  for (const CspHashRef& h : global_hashes_) out.push_back({h.kind, std::string(h.source)});
  if (page != nullptr) {
    for (const CspHashRef& h : page->hashes) out.push_back({h.kind, std::string(h.source)});
  }
  return out;
}

namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

constexpr size_t kPiece = 4096;

}  // namespace

std::optional<std::string> brotli_decode(std::string_view stored) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;

  std::string out;
  out.reserve(stored.size());
  const auto* data = reinterpret_cast<const uint8_t*>(stored.data());
  size_t fed = 0;
  size_t avail_in = 0;
  const uint8_t* next_in = data;
  uint8_t piece[kPiece];

  for (;;) {
    if (avail_in == 0 && fed < stored.size()) {
      next_in = data + fed;
      avail_in = std::min(kPiece, stored.size() - fed);
      fed += avail_in;
    }
    size_t avail_out = kPiece;
    uint8_t* next_out = piece;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(piece), kPiece - avail_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // The stored value is exactly one stream: trailing bytes mean corruption.
        if (avail_in != 0 || fed != stored.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (avail_in == 0 && fed == stored.size()) return std::nullopt;  // truncated
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

}  // namespace config
