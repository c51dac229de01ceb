#pragma once
// The embedded web assets: every file of the built-in pages by path, stored
// Brotli-compressed, with the content-security hashes of the scripts (applying
// to every page) and per-page hash lists. The table is generated at build time
// as constant data; `EmbeddedAssets` only refers to it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// One source of a content security policy that the page's own hashes add:
// the full source text, quotes included ("'sha256-...'").
struct CspSourceHash {
  enum Kind { kScript, kStyle };
  Kind kind = kScript;
  std::string source;

  bool operator==(const CspSourceHash&) const = default;
};

// The constant-data form of a `CspSourceHash`.
struct CspHashRef {
  CspSourceHash::Kind kind = CspSourceHash::kScript;
  std::string_view source;
};

struct DisplacementPair {
  uint32_t d1 = 0;
  uint32_t d2 = 0;
};

// An asset: its path ("/" + relative path, "/" between folders) and the
// complete file compressed with Brotli. `size`, when not 0, is the file's
// size: the decoder's first guess at its output, nothing more.
struct AssetEntry {
  std::string_view path;
  std::string_view stored;
  std::size_t size = 0;
};

struct PageHashEntry {
  std::string_view path;
  std::span<const CspHashRef> hashes;
};

// A perfect-hash map from path to entry. A path is hashed with the map's key
// (see phf_hashes in config/perfect_hash.h), its bucket's displacement pair places
// it on one entry, and the entry's path must then equal it byte for byte.
// A map without displacement pairs or without entries holds nothing.
template <class Entry>
struct PerfectHashMap {
  uint64_t hash_key = 0;
  std::span<const DisplacementPair> pairs;
  std::span<const Entry> entries;

  // The entry for `path`, or null. No allocation.
  const Entry* find(std::string_view path) const;
};

using AssetMap = PerfectHashMap<AssetEntry>;
using PageHashMap = PerfectHashMap<PageHashEntry>;

// The hash sources a page's policy gets, ready to write: per kind the
// table's global sources joined once, each with a leading space
// (" 'sha256-A' 'sha256-B'"), then the page's own sources in order.
struct PageHashSources {
  std::string_view script;
  std::string_view style;
  std::span<const CspHashRef> page;
};

// Immutable after construction: any thread may call every member. It refers
// to data it does not own (the generated constant tables, or storage a test
// keeps alive for the table's life), apart from the global hashes joined at
// construction, which copies share. Movable and copyable; a default table is
// empty and answers none to everything.
class EmbeddedAssets {
 public:
  EmbeddedAssets() = default;
  EmbeddedAssets(AssetMap assets, std::span<const CspHashRef> global_hashes, PageHashMap pages);

  // The stored (compressed) bytes of the asset at `path`, or none. No allocation.
  std::optional<std::string_view> asset_lookup(std::string_view path) const;

  // The decompressed asset at `path`; none when the path is absent, the
  // stored bytes are not one complete Brotli stream, or they carry bytes
  // after its end.
  std::optional<std::string> asset_get(std::string_view path) const;

  // Every (path, stored bytes) pair in entry order, without decompression.
  std::span<const AssetEntry> asset_list() const { return assets_.entries; }

  // The global hashes in list order, then the page's own hashes when
  // `html_path` has an entry in the page-hash map.
  std::vector<CspSourceHash> asset_csp_hashes(std::string_view html_path) const;

  // The same hashes as `asset_csp_hashes`, without copying them.
  PageHashSources asset_csp_sources(std::string_view html_path) const;

  const AssetMap& asset_map() const { return assets_; }
  std::span<const CspHashRef> global_hashes() const { return global_hashes_; }
  const PageHashMap& page_map() const { return pages_; }

 private:
  AssetMap assets_;
  std::span<const CspHashRef> global_hashes_;
  PageHashMap pages_;
  struct Joined {
    std::string script, style;
  };
  std::shared_ptr<const Joined> joined_;
};

// Decodes one complete Brotli stream. The stored bytes go to the decoder as
// one input, and it writes straight into the answer, which starts at
// `size_guess` bytes (when 0: four times the stored size, at least 1,024)
// and doubles whenever the decoder needs more room; the answer is then cut to
// the decoded size. None on a decoder error, a stream that ends early, or
// bytes after the stream's end.
std::optional<std::string> brotli_decode(std::string_view stored, std::size_t size_guess = 0);

// The table built from the repository's dist/ folder.
EmbeddedAssets embedded_dist_assets();

}  // namespace config
