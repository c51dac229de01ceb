// Minisign decoding: public-key files (text and Base64 forms) and signature
// files (text and Base64 forms) are read or refused with a message. No
// input verifies under a fixed key whose secret half nobody has: a forged
// signature never passes. And a genuine signature, made here over the
// input's data and trusted comment with a key whose secret half the target
// keeps, in either form, is accepted in every form the updater reads it,
// with its trusted comment; changed in one byte of the data, the comment
// or the key id it is refused. The first input byte picks the reader.

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "updater/minisign.h"

namespace {

namespace u = ::updater;
using updater::MinisignPublicKey;

// A key of a throw-away pair made once per run; its secret half is dropped.
const MinisignPublicKey& fixed_key() {
  static const MinisignPublicKey key = [] {
    MinisignPublicKey k;
    FUZZ_CHECK(sodium_init() >= 0);
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(k.key.data(), secret);
    sodium_memzero(secret, sizeof secret);
    for (size_t i = 0; i < k.key_id.size(); ++i) k.key_id[i] = static_cast<unsigned char>(i + 1);
    return k;
  }();
  return key;
}

// A pair whose secret half is kept, to sign with.
struct SigningKey {
  MinisignPublicKey public_key;
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
};
const SigningKey& signing_key() {
  static const SigningKey key = [] {
    SigningKey k;
    FUZZ_CHECK(sodium_init() >= 0);
    crypto_sign_keypair(k.public_key.key.data(), k.secret);
    randombytes_buf(k.public_key.key_id.data(), k.public_key.key_id.size());
    return k;
  }();
  return key;
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::string sign(std::string_view message) {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(), signing_key().secret);
  return sig;
}

std::string key_bytes(const MinisignPublicKey& key) {
  return std::string(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size());
}

// A line's text: no line feed, and no carriage return (one at its end would
// be taken for the line's end).
std::string line_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Flags byte: 1 prehashed, 2 CRLF line ends, 4 a line end after the last
// line; bits 3-4 what is changed after signing: nothing, a data byte, a
// comment byte, a key id byte. The next byte picks the changed byte and its
// new value's difference; the rest is the trusted comment, a line feed, and
// the data.
void check_genuine(std::string_view input) {
  if (input.size() < 2) return;
  const unsigned flags = static_cast<unsigned char>(input[0]);
  const unsigned char at = static_cast<unsigned char>(input[1]);
  input.remove_prefix(2);
  const size_t cut = input.find('\n');
  const std::string comment = line_text(input.substr(0, cut));
  std::string data(cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1));
  const bool prehashed = (flags & 1) != 0;
  const std::string_view end = (flags & 2) != 0 ? "\r\n" : "\n";
  const unsigned change = (flags >> 3) & 3;

  const SigningKey& k = signing_key();
  const std::string signature = sign(prehashed ? u::minisign_prehash(data) : data);
  const std::string global = sign(signature + comment);
  std::string file = "untrusted comment: signature from the fuzz key";
  file.append(end).append(base64((prehashed ? "ED" : "Ed") + key_bytes(k.public_key) + signature)).append(end);
  file.append("trusted comment: ").append(comment).append(end).append(base64(global));
  if ((flags & 4) != 0) file.append(end);

  // The public-key file of the pair reads back as the pair's key.
  std::string key_file = "untrusted comment: minisign public key";
  key_file.append(end).append(
      base64("Ed" + key_bytes(k.public_key) +
             std::string(reinterpret_cast<const char*>(k.public_key.key.data()), k.public_key.key.size())));
  auto parsed = u::decode_minisign_public_key(base64(key_file));
  FUZZ_CHECK(parsed.ok() && parsed->key == k.public_key.key && parsed->key_id == k.public_key.key_id);

  // What is verified: the key, the data and the file, one of them changed.
  MinisignPublicKey key = k.public_key;
  if (change == 1 && !data.empty()) {
    data[at % data.size()] ^= static_cast<char>(1 + at % 255);
  } else if (change == 2 && !comment.empty()) {
    const size_t pos = file.find("\ntrusted comment: ") + 18 + at % comment.size();
    char& c = file[pos];
    c ^= static_cast<char>(1 + at % 127);
    // Still one line: a line end put in would cut the comment, which is a
    // change too, but the file would then have lines to spare.
    if (c == '\n' || c == '\r') c = c == '\n' ? '\t' : ' ';
    if (c == comment[at % comment.size()]) c ^= 0x40;
  } else if (change == 3) {
    key.key_id[at % key.key_id.size()] ^= static_cast<unsigned char>(1 + at % 255);
  }
  const bool changed = (change == 1 && !data.empty()) || (change == 2 && !comment.empty()) || change == 3;

  const std::string file64 = base64(file);
  auto text_form = u::verify_minisign(key, file, data);
  auto base64_form = u::verify_minisign_base64(key, file64, data);
  const std::string digest = u::minisign_prehash(data);
  auto streamed_form = u::verify_minisign_base64(
      key, file64, u::SignedData{digest, [&data]() -> base::Result<std::string_view> { return std::string_view(data); }});
  FUZZ_CHECK(u::check_minisign_signature_base64(file64).ok());
  for (const auto* verified : {&text_form, &base64_form, &streamed_form}) {
    if (changed) {
      FUZZ_CHECK(!verified->ok() && !verified->error().empty());
    } else {
      FUZZ_CHECK(verified->ok() && **verified == comment);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned choice = data[0] % 6;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (choice) {
    case 0: {
      auto key = u::parse_minisign_public_key(text);
      if (key) FUZZ_CHECK(!u::minisign_key_id_text(key->key_id).empty());
      else FUZZ_CHECK(!key.error().empty());
      break;
    }
    case 1: {
      auto key = u::decode_minisign_public_key(text);
      if (!key) FUZZ_CHECK(!key.error().empty());
      break;
    }
    case 2: {
      auto verified = u::verify_minisign(fixed_key(), text, "installer bytes");
      FUZZ_CHECK(!verified.ok());
      FUZZ_CHECK(!verified.error().empty());
      break;
    }
    case 3: {
      auto verified = u::verify_minisign_base64(fixed_key(), text, "installer bytes");
      FUZZ_CHECK(!verified.ok());
      auto form = u::check_minisign_signature_base64(text);
      if (!form) FUZZ_CHECK(!form.error().empty());
      break;
    }
    case 5:
      check_genuine(text);
      break;
    default: {
      // The signed-version rule: only "morvane <version>" exactly passes.
      const size_t nl = text.find('\n');
      const std::string_view comment = text.substr(0, nl);
      const std::string_view version = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      auto checked = u::check_signed_version(comment, version);
      FUZZ_CHECK(checked.ok() == (comment == "morvane " + std::string(version)));
      break;
    }
  }
  return 0;
}
