#pragma once
// Verification of minisign signatures (Ed25519): the legacy form "Ed", signed
// over the data itself, and the prehashed form "ED", signed over the data's
// BLAKE2b-512 digest. A signature is accepted only when its key id is the
// key's, its signature verifies over exactly the given bytes, and the global
// signature over the signature and the trusted comment verifies too.
//
// Pure functions; any thread.

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace updater {

inline constexpr size_t kMinisignKeyIdSize = 8;
inline constexpr size_t kMinisignKeySize = 32;

struct MinisignPublicKey {
  std::array<unsigned char, kMinisignKeyIdSize> key_id{};
  std::array<unsigned char, kMinisignKeySize> key{};
};

// The text of a minisign public-key file: an "untrusted comment: " line and
// the key line (Base64 of "Ed", the key id and the Ed25519 key). Errors are
// message texts.
base::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);

// The same file given as standard padded Base64, the form of the updater's
// "pubkey" setting.
base::Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_text);

// Verifies the text of a minisign signature file over `data`. On success the
// result holds the trusted comment.
base::Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature_file,
                                          std::string_view data);

// The same, with the signature file given as standard padded Base64, the form
// release manifests carry.
base::Result<std::string> verify_minisign_base64(const MinisignPublicKey& key, std::string_view signature_base64,
                                                 std::string_view data);

// What a signature is checked against when the data is not in memory: the
// data's BLAKE2b-512 digest, which the prehashed form signs, and a way to
// reach the whole data, which only the legacy form needs.
struct SignedData {
  std::string_view blake2b_512;
  std::function<base::Result<std::string_view>()> whole;
};

// verify_minisign_base64 over data given as `SignedData`.
base::Result<std::string> verify_minisign_base64(const MinisignPublicKey& key, std::string_view signature_base64,
                                                 const SignedData& data);

// The digest `SignedData::blake2b_512` holds, for data in memory.
std::string minisign_prehash(std::string_view data);

// Checks that `signature_base64` is the standard padded Base64 of a
// well-formed signature file, without verifying it against any data.
base::Result<void> check_minisign_signature_base64(std::string_view signature_base64);

// A key id as minisign prints it: the id read as a little-endian 64-bit
// number, in upper-case hex digits without leading zeros.
std::string minisign_key_id_text(const std::array<unsigned char, kMinisignKeyIdSize>& key_id);

}  // namespace updater
