/*
 * Parses minisign public keys and signature files and verifies data against them with libsodium.
 * Text passes through a bounded Base64 decoder and a strict line splitter before fixed-size fields
 * are copied out of it. Verification then checks two signatures in turn, one over the data and one
 * over the trusted comment, and gives the comment back only when both hold. The entry points that
 * take Base64 text expect the whole file encoded once more, so its inner lines are decoded in a
 * second step.
 */
#include "platform/updater/minisign.h"

#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/crypto.h"

namespace platform::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr size_t kSignatureSize = crypto_sign_BYTES;   // 64
constexpr size_t kAlgorithmSize = 2;
constexpr size_t kKeyLineSize = kAlgorithmSize + kMinisignKeyIdSize + kMinisignKeySize;
constexpr size_t kSignatureLineSize = kAlgorithmSize + kMinisignKeyIdSize + kSignatureSize;
// Far above any real signature or key file; bounds what a manifest can make
// us decode.
constexpr size_t kMaxFileText = 8192;

// libsodium reads the key through a bare pointer with no length, so the array must have exactly
// the size it expects.
static_assert(kMinisignKeySize == crypto_sign_PUBLICKEYBYTES);

// Standard padded Base64, all of `text`, nothing ignored.
base::Result<std::string> base64_decode(std::string_view text, std::string_view what) {
  if (text.empty()) return base::err(std::string(what) + " is empty");
  // Base64 grows text by a third: a file of 8192 bytes takes 10924 characters and passes this
  // limit of 16384. Text at the limit decodes to about 12288 bytes, which split_lines then
  // refuses.
  if (text.size() > kMaxFileText * 2) return base::err(std::string(what) + " is too long");
  auto decoded = crypto::base64_decode(text);
  if (!decoded) return base::err(std::string(what) + " is not valid Base64");
  return std::move(decoded).value();
}

// Lines split at "\n", each without one trailing "\r". Lines after
// `wanted` must be empty.
base::Result<std::vector<std::string_view>> split_lines(std::string_view text, size_t wanted, std::string_view what) {
  if (text.size() > kMaxFileText) return base::err(std::string(what) + " is too long");
  std::vector<std::string_view> lines;
  size_t start = 0;
  // With <=, text ending in a newline yields one last empty line, and empty text yields a single
  // empty line. For "a\nb" the starts are 0 and 2; the end of the text then counts as a newline at
  // 3, and start 4 ends the loop.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  for (size_t i = wanted; i < lines.size(); ++i) {
    if (!lines[i].empty()) return base::err(std::string(what) + " has unexpected lines");
  }
  if (lines.size() < wanted) return base::err(std::string(what) + " is incomplete");
  lines.resize(wanted);
  // The lines are views into text, so the caller has to keep that text alive while it uses them.
  return lines;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// The fields of a well-formed signature file. Filling it checks the form only; nothing in it has
// been compared with a key yet.
struct ParsedSignature {
  bool prehashed = false;
  std::array<unsigned char, kMinisignKeyIdSize> key_id{};
  std::array<unsigned char, kSignatureSize> signature{};
  std::string trusted_comment;
  std::array<unsigned char, kSignatureSize> global_signature{};
};

base::Result<ParsedSignature> parse_signature(std::string_view file_text) {
  TRY(auto lines, split_lines(file_text, 4, "signature file"));
  if (!starts_with(lines[0], kUntrustedPrefix)) {
    return base::err("signature file does not start with an untrusted comment");
  }
  TRY(std::string sig_line, base64_decode(lines[1], "signature line"));
  // The exact length is what keeps both copies below inside the decoded line.
  if (sig_line.size() != kSignatureLineSize) return base::err("signature line has the wrong length");
  ParsedSignature parsed;
  // The tag's second letter tells what was signed: "ED" the BLAKE2b hash of the data, "Ed" the
  // data itself.
  if (sig_line.compare(0, kAlgorithmSize, "ED") == 0) {
    parsed.prehashed = true;
  } else if (sig_line.compare(0, kAlgorithmSize, "Ed") == 0) {
    parsed.prehashed = false;
  } else {
    return base::err("signature algorithm is not supported");
  }
  std::memcpy(parsed.key_id.data(), sig_line.data() + kAlgorithmSize, kMinisignKeyIdSize);
  std::memcpy(parsed.signature.data(), sig_line.data() + kAlgorithmSize + kMinisignKeyIdSize, kSignatureSize);
  if (!starts_with(lines[2], kTrustedPrefix)) return base::err("signature file has no trusted comment");
  // Kept byte for byte after the prefix, because the global signature covers exactly these bytes.
  parsed.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  TRY(std::string global, base64_decode(lines[3], "global signature"));
  if (global.size() != kSignatureSize) return base::err("global signature has the wrong length");
  std::memcpy(parsed.global_signature.data(), global.data(), kSignatureSize);
  return parsed;
}

}  // namespace

// Reads the id as a little-endian number, from the last byte down to the first, and prints it in
// hexadecimal without leading zeros: bytes 01 02 followed by zeros give "201". The buffer holds
// the 16 digits of a 64-bit value and the terminating zero.
std::string minisign_key_id_text(const std::array<unsigned char, kMinisignKeyIdSize>& key_id) {
  uint64_t value = 0;
  for (size_t i = kMinisignKeyIdSize; i-- > 0;) value = (value << 8) | key_id[i];
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(value));
  return buf;
}

base::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  TRY(auto lines, split_lines(file_text, 2, "public key file"));
  if (!starts_with(lines[0], kUntrustedPrefix)) {
    return base::err("public key file does not start with an untrusted comment");
  }
  TRY(std::string key_line, base64_decode(lines[1], "public key line"));
  if (key_line.size() != kKeyLineSize) return base::err("public key line has the wrong length");
  // A key carries the "Ed" tag for both kinds of signature; whether the data is hashed first is
  // decided by the signature's tag alone.
  if (key_line.compare(0, kAlgorithmSize, "Ed") != 0) return base::err("public key algorithm is not supported");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), key_line.data() + kAlgorithmSize, kMinisignKeyIdSize);
  std::memcpy(key.key.data(), key_line.data() + kAlgorithmSize + kMinisignKeyIdSize, kMinisignKeySize);
  return key;
}

base::Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_text) {
  TRY(std::string file_text, base64_decode(base64_text, "public key"));
  return parse_minisign_public_key(file_text);
}

// Returns the trusted comment once both signatures have been verified; each failure on the way
// returns an error and no comment.
base::Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature_file,
                                          std::string_view data) {
  if (!crypto::ready()) return base::err("signature verification is unavailable");
  TRY(ParsedSignature sig, parse_signature(signature_file));
  // This comparison serves to name both keys in the error. Equal ids prove nothing by themselves;
  // the checks below decide.
  if (sig.key_id != key.key_id) {
    return base::err("the signature was made with key " + minisign_key_id_text(sig.key_id) + ", not with key " +
                     minisign_key_id_text(key.key_id));
  }
  int verified;
  if (sig.prehashed) {
    // The hash has to be the longest BLAKE2b digest, 64 bytes, since the signature was made over
    // exactly that; another length would never match.
    crypto::Blake2b hash(crypto_generichash_BYTES_MAX);
    hash.update(data);
    const std::string digest = hash.finish();
    verified = crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(digest.data()),
                                           digest.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                           data.size(), key.key.data());
  }
  if (verified != 0) return base::err("the signature does not match the data");

  // The second signed message is the 64 raw signature bytes followed by the comment, so a comment
  // of 10 bytes makes 74. This ties the comment to this one signature: a comment taken from
  // another file fails here.
  std::string global_message(reinterpret_cast<const char*>(sig.signature.data()), kSignatureSize);
  global_message += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), key.key.data()) != 0) {
    return base::err("the trusted comment's signature does not match");
  }
  return std::move(sig.trusted_comment);
}

base::Result<std::string> verify_minisign_base64(const MinisignPublicKey& key, std::string_view signature_base64,
                                                 std::string_view data) {
  TRY(std::string file_text, base64_decode(signature_base64, "signature"));
  return verify_minisign(key, file_text, data);
}

// Tells whether the text has the form of a signature file. It takes no key and no data, so success
// says nothing about who signed or what.
base::Result<void> check_minisign_signature_base64(std::string_view signature_base64) {
  TRY(std::string file_text, base64_decode(signature_base64, "signature"));
  TRY(ParsedSignature parsed, parse_signature(file_text));
  (void)parsed;
  return base::ok();
}

}  // namespace platform::updater
