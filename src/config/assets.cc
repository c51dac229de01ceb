/*
 * Answers path lookups in the embedded asset table, unpacks Brotli data and gathers the hash
 * sources for a page's policy. Asset and page lookups both go through the same perfect-hash
 * search, and a miss yields no asset or no page hashes. The constructor joins the global hashes
 * once, so that serving a page needs only views of them.
 */
#include "config/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "config/perfect_hash.h"

namespace config {

// The hash picks a bucket by g, and that bucket's pair then steers the path to one entry, so a
// lookup costs one comparison however large the table is.
template <class Entry>
const Entry* PerfectHashMap<Entry>::find(std::string_view path) const {
  // Also keeps the modulo below from dividing by zero.
  if (pairs.empty() || entries.empty()) return nullptr;
  const PhfHashes h = phf_hashes(hash_key, path);
  const DisplacementPair& d = pairs[h.g % pairs.size()];
  const Entry& e = entries[phf_index(h, d.d1, d.d2, entries.size())];
  // An unknown path lands on some entry too, so only this comparison tells a hit from a miss.
  return e.path == path ? &e : nullptr;
}

// The body of find is visible only in this file, so each entry type used elsewhere needs its
// instantiation here.
template struct PerfectHashMap<AssetEntry>;
template struct PerfectHashMap<PageHashEntry>;

EmbeddedAssets::EmbeddedAssets(AssetMap assets, std::span<const CspHashRef> global_hashes, PageHashMap pages)
    : assets_(assets), global_hashes_(global_hashes), pages_(pages) {
  // Leaves joined_ null, which asset_csp_sources reads as empty script and style views.
  if (global_hashes_.empty()) return;
  // Held through a shared pointer, the strings stay at one address when the table is copied or
  // moved, so views into them last as long as any table sharing them.
  auto joined = std::make_shared<Joined>();
  for (const CspHashRef& h : global_hashes_) {
    std::string& text = h.kind == CspSourceHash::kScript ? joined->script : joined->style;
    text += ' ';
    text += h.source;
  }
  joined_ = std::move(joined);
}

std::optional<std::string_view> EmbeddedAssets::asset_lookup(std::string_view path) const {
  const AssetEntry* e = assets_.find(path);
  if (e == nullptr) return std::nullopt;
  return e->stored;
}

std::optional<std::string> EmbeddedAssets::asset_get(std::string_view path) const {
  const AssetEntry* e = assets_.find(path);
  if (e == nullptr) return std::nullopt;
  return brotli_decode(e->stored, e->size);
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

PageHashSources EmbeddedAssets::asset_csp_sources(std::string_view html_path) const {
  PageHashSources out;
  if (joined_) {
    out.script = joined_->script;
    out.style = joined_->style;
  }
  // The page's list still mixes script and style hashes, so the reader must filter by kind.
  if (const PageHashEntry* page = pages_.find(html_path)) out.page = page->hashes;
  return out;
}

namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// The first guess at the decoded size: four times the stored size, at
// least this.
constexpr size_t kMinFirstGuess = 1024;

}  // namespace

std::optional<std::string> brotli_decode(std::string_view stored, size_t size_guess) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;

  // The whole stored value is one input; the output is written straight
  // into the answer, which doubles whenever the decoder asks for room.
  std::string out(size_guess != 0 ? size_guess : std::max(kMinFirstGuess, stored.size() * 4), '\0');
  // The input position lives outside the loop, so each pass resumes where the decoder stopped
  // reading.
  size_t avail_in = stored.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(stored.data());
  size_t produced = 0;
  for (;;) {
    // Both output values are worked out anew each pass, because resize may have moved the buffer.
    size_t avail_out = out.size() - produced;
    auto* next_out = reinterpret_cast<uint8_t*>(out.data()) + produced;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Total bytes written so far: a full 1024-byte buffer leaves avail_out 0 and produced 1024,
    // and after doubling the next pass has 1024 bytes free.
    produced = out.size() - avail_out;
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // The stored value is exactly one stream: trailing bytes mean corruption.
        if (avail_in != 0) return std::nullopt;
        out.resize(produced);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // Doubling always gains room, since the starting size is never 0.
        out.resize(out.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // all of it was given: truncated
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

}  // namespace config
