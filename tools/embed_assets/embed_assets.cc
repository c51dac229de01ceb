// embed_assets <folder> <output.cc> <function> [<depfile>]
//
// Build-time tool: walks <folder> (paths sorted, so the output depends only on
// the files), compresses every file with Brotli at a fixed quality, hashes
// every script for the content security policy, finds the perfect-hash
// parameters and writes a C++ source that defines
// `config::EmbeddedAssets config::<function>()` over constant data.
// Any path that is not printable ASCII, or holds a space, "%" or "\",
// fails the build.
//
// Single-threaded program; every failure is reported on stderr with exit 1.

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "config/assets.h"
#include "config/perfect_hash.h"

namespace embed_assets {
namespace {

namespace fs = std::filesystem;

constexpr int kBrotliQuality = 11;
constexpr int kBrotliWindow = 22;
constexpr size_t kKeysPerBucket = 5;
constexpr int kMaxKeyAttempts = 10000;
constexpr uint64_t kKeySeed = 0x6d6f7276616e6531ULL;

struct Asset {
  std::string path;     // "/" + relative path
  std::string content;  // the original file
  std::string stored;   // Brotli stream
  bool script = false;
  bool html = false;
};

struct PerfectHash {
  std::vector<config::DisplacementPair> pairs;
  std::vector<size_t> order;  // order[i] = index of the key placed at entry i
};

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail("cannot read " + p.string());
  return data;
}

void check_path(const std::string& path) {
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7f || c == '%' || c == '\\') {
      fail("asset path must be printable ASCII without space, '%' or '\\': " + path);
    }
  }
}

std::string lower_extension(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return base::ascii::to_lower(path.substr(dot + 1));
}

std::string compress(const std::string& data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size < 16) size = 16;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(kBrotliQuality, kBrotliWindow, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    fail("brotli compression failed");
  }
  out.resize(size);

  // The run-time decoder must give back exactly the file.
  std::string check(data.size(), '\0');
  size_t check_size = check.size();
  if (BrotliDecoderDecompress(out.size(), reinterpret_cast<const uint8_t*>(out.data()), &check_size,
                              reinterpret_cast<uint8_t*>(check.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      check_size != data.size() || check != data) {
    fail("brotli round trip failed");
  }
  return out;
}

std::string csp_sha256(const std::string& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

std::vector<Asset> collect(const fs::path& root, std::vector<std::string>& inputs) {
  if (!fs::is_directory(root)) fail("not a folder: " + root.string());
  std::vector<Asset> assets;
  inputs.push_back(root.string());
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory()) {
      inputs.push_back(it->path().string());
      continue;
    }
    if (!it->is_regular_file()) fail("not a regular file: " + it->path().string());
    Asset a;
    a.path = "/";
    a.path += it->path().lexically_relative(root).generic_string();
    check_path(a.path);
    a.content = read_file(it->path());
    inputs.push_back(it->path().string());
    assets.push_back(std::move(a));
  }
  std::sort(assets.begin(), assets.end(), [](const Asset& x, const Asset& y) { return x.path < y.path; });
  std::sort(inputs.begin(), inputs.end());
  for (Asset& a : assets) {
    const std::string ext = lower_extension(a.path);
    a.script = ext == "js" || ext == "mjs";
    a.html = ext == "html";
    a.stored = compress(a.content);
  }
  return assets;
}

// "Hash, displace": buckets are filled largest first; each takes the first
// pair (d1, d2) that sends all its keys to distinct free entries.
std::optional<PerfectHash> search(uint64_t key, const std::vector<std::string>& paths) {
  PerfectHash out;
  const size_t n = paths.size();
  if (n == 0) return out;
  const size_t buckets = (n + kKeysPerBucket - 1) / kKeysPerBucket;
  std::vector<config::PhfHashes> hashes;
  hashes.reserve(n);
  for (const std::string& p : paths) hashes.push_back(config::phf_hashes(key, p));

  std::vector<std::vector<size_t>> bucket_keys(buckets);
  for (size_t i = 0; i < n; ++i) bucket_keys[hashes[i].g % buckets].push_back(i);
  std::vector<size_t> bucket_order(buckets);
  for (size_t b = 0; b < buckets; ++b) bucket_order[b] = b;
  std::stable_sort(bucket_order.begin(), bucket_order.end(),
                   [&](size_t a, size_t b) { return bucket_keys[a].size() > bucket_keys[b].size(); });

  constexpr size_t kFree = SIZE_MAX;
  std::vector<size_t> slot(n, kFree);
  std::vector<uint64_t> taken_in_try(n, 0);
  uint64_t attempt = 0;
  out.pairs.assign(buckets, {});
  for (size_t b : bucket_order) {
    const std::vector<size_t>& keys = bucket_keys[b];
    if (keys.empty()) continue;
    bool placed = false;
    for (uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        ++attempt;
        bool fits = true;
        for (size_t k : keys) {
          const size_t idx = config::phf_index(hashes[k], d1, d2, n);
          if (slot[idx] != kFree || taken_in_try[idx] == attempt) {
            fits = false;
            break;
          }
          taken_in_try[idx] = attempt;
        }
        if (!fits) continue;
        for (size_t k : keys) slot[config::phf_index(hashes[k], d1, d2, n)] = k;
        out.pairs[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  out.order = std::move(slot);
  return out;
}

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Bytes as a C++ string literal: printable characters as themselves, all
// others as three-digit octal escapes (which never run into the next
// character); "?" is escaped so no trigraph can form.
void write_literal(std::ostream& out, std::string_view bytes) {
  constexpr size_t kLine = 96;
  out << '"';
  size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= kLine) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      column += 1;
    } else {
      const char digits[] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                             static_cast<char>('0' + (c & 7)), 0};
      out << digits;
      column += 4;
    }
  }
  out << '"';
}

void write_view(std::ostream& out, std::string_view bytes) {
  out << "std::string_view{";
  write_literal(out, bytes);
  out << ", " << bytes.size() << "}";
}

void write_pairs(std::ostream& out, const char* name, const std::vector<config::DisplacementPair>& pairs) {
  if (pairs.empty()) return;
  out << "constexpr DisplacementPair " << name << "[] = {\n";
  for (const auto& p : pairs) out << "    {" << p.d1 << "u, " << p.d2 << "u},\n";
  out << "};\n\n";
}

std::string generate(const std::vector<Asset>& assets, uint64_t key, const PerfectHash& asset_phf,
                     const std::vector<size_t>& pages, const PerfectHash& page_phf, const std::string& function) {
  std::ostringstream out;
  out << "// Generated by embed_assets; do not edit.\n"
         "#include \"config/assets.h\"\n\n"
         "#pragma GCC diagnostic ignored \"-Woverlength-strings\"\n\n"
         "namespace config {\n"
         "namespace {\n\n";
  for (size_t i = 0; i < assets.size(); ++i) {
    out << "// " << assets[i].path << ": " << assets[i].content.size() << " bytes\n";
    out << "constexpr std::string_view kStored" << i << " = ";
    write_view(out, assets[i].stored);
    out << ";\n\n";
  }
  if (!assets.empty()) {
    out << "constexpr AssetEntry kAssetEntries[] = {\n";
    for (size_t slot : asset_phf.order) {
      out << "    {";
      write_view(out, assets[slot].path);
      out << ", kStored" << slot << ", " << assets[slot].content.size() << "},\n";
    }
    out << "};\n\n";
  }
  write_pairs(out, "kAssetPairs", asset_phf.pairs);

  size_t scripts = 0;
  for (const Asset& a : assets) scripts += a.script ? 1 : 0;
  if (scripts > 0) {
    out << "constexpr CspHashRef kGlobalHashes[] = {\n";
    for (const Asset& a : assets) {
      if (a.script) out << "    {CspSourceHash::kScript, \"" << csp_sha256(a.content) << "\"},\n";
    }
    out << "};\n\n";
  }

  if (!pages.empty()) {
    // Our pages carry no hashes of their own: every list is empty.
    out << "constexpr PageHashEntry kPageEntries[] = {\n";
    for (size_t slot : page_phf.order) {
      out << "    {";
      write_view(out, assets[pages[slot]].path);
      out << ", {}},\n";
    }
    out << "};\n\n";
  }
  write_pairs(out, "kPagePairs", page_phf.pairs);

  auto span_or_empty = [](bool present, const char* type, const char* name) {
    return present ? std::string("std::span<const ") + type + ">(" + name + ")"
                   : std::string("std::span<const ") + type + ">()";
  };
  char key_text[32];
  std::snprintf(key_text, sizeof key_text, "0x%016llxULL", static_cast<unsigned long long>(key));
  out << "}  // namespace\n\n"
      << "EmbeddedAssets " << function << "() {\n"
      << "  return EmbeddedAssets(\n"
      << "      AssetMap{" << key_text << ", " << span_or_empty(!asset_phf.pairs.empty(), "DisplacementPair", "kAssetPairs")
      << ", " << span_or_empty(!assets.empty(), "AssetEntry", "kAssetEntries") << "},\n"
      << "      " << span_or_empty(scripts > 0, "CspHashRef", "kGlobalHashes") << ",\n"
      << "      PageHashMap{" << key_text << ", "
      << span_or_empty(!page_phf.pairs.empty(), "DisplacementPair", "kPagePairs") << ", "
      << span_or_empty(!pages.empty(), "PageHashEntry", "kPageEntries") << "});\n"
      << "}\n\n"
      << "}  // namespace config\n";
  return out.str();
}

bool valid_identifier(std::string_view name) {
  if (name.empty() || base::ascii::is_digit(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return base::ascii::is_alnum(c) || c == '_'; });
}

void write_atomically(const fs::path& target, const std::string& text) {
  const fs::path tmp = target.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) fail("cannot write " + tmp.string());
    out << text;
    out.close();
    if (!out) fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, target);
}

std::string depfile_escape(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == ' ' || c == '#' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

int run(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: embed_assets <folder> <output.cc> <function> [<depfile>]\n");
    return 2;
  }
  if (sodium_init() < 0) fail("libsodium failed to initialise");
  const fs::path root = argv[1];
  const fs::path output = argv[2];
  const std::string function = argv[3];
  if (!valid_identifier(function)) fail("not a C++ identifier: " + function);

  std::vector<std::string> inputs;
  const std::vector<Asset> assets = collect(root, inputs);
  std::vector<std::string> asset_paths;
  std::vector<size_t> pages;  // indexes of the HTML assets
  std::vector<std::string> page_paths;
  for (size_t i = 0; i < assets.size(); ++i) {
    asset_paths.push_back(assets[i].path);
    if (assets[i].html) {
      pages.push_back(i);
      page_paths.push_back(assets[i].path);
    }
  }

  uint64_t seed = kKeySeed;
  for (int attempt = 0; attempt < kMaxKeyAttempts; ++attempt) {
    const uint64_t key = splitmix64(seed);
    std::optional<PerfectHash> asset_phf = search(key, asset_paths);
    if (!asset_phf) continue;
    std::optional<PerfectHash> page_phf = search(key, page_paths);
    if (!page_phf) continue;
    write_atomically(output, generate(assets, key, *asset_phf, pages, *page_phf, function));
    if (argc == 5) {
      std::string dep = depfile_escape(output.string()) + ":";
      for (const std::string& in : inputs) dep += " \\\n  " + depfile_escape(in);
      dep += "\n";
      write_atomically(argv[4], dep);
    }
    return 0;
  }
  fail("no perfect-hash key found");
}

}  // namespace
}  // namespace embed_assets

int main(int argc, char** argv) {
  try {
    return embed_assets::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "embed_assets: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "embed_assets: unknown failure\n");
  }
  return 1;
}
