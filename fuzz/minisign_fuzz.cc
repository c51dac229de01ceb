// Minisign decoding: public-key files (text and Base64 forms) and signature
// files (text and Base64 forms) are read or refused with a message. No
// input verifies under a fixed key whose secret half nobody has: a forged
// signature never passes. The first input byte picks the reader.

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "updater/minisign.h"

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned choice = data[0] % 5;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  namespace u = ::updater;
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
