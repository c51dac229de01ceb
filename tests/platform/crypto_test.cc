/*
 * Checks the crypto functions against known vectors and against rules of their own, from hashes
 * and encodings to random bytes and comparison. SHA-256 and HMAC results, and the BLAKE2b digest
 * of "abc", pass through hex_lower before they are compared, so a fault there would fail those
 * tests as well as the hex test. Tests built on a table set a SCOPED_TRACE for each row, so that a
 * failure names the row it came from.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::crypto::hex_lower;

// Turns each pair of hex digits into one byte, so "0102" gives the bytes 1 and 2, and the 50
// digits of the case 4 key below give 25 bytes. An odd last digit is left out by the loop bound,
// and std::stoi throws on a pair with no number in it, such as "zz".
std::string from_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Crypto, Sha256MatchesThePublishedExamples) {
  struct Case {
    const char* name;
    std::string message;
    const char* digest;
  };
  // The rows reach different padding paths. The 448-bit message is 56 bytes: with one marker byte
  // and the 8-byte length it needs 65, so the padding spills into a second 64-byte block. The last
  // message fills exactly 15,625 blocks, which leaves a final block of padding alone.
  const Case kCases[] = {
      {.name = "empty", .message = "", .digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {.name = "abc", .message = "abc", .digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {.name = "448 bits", .message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       .digest = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {.name = "a million a", .message = std::string(1000000, 'a'),
       .digest = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex_lower(platform::crypto::sha256(c.message)), c.digest);
  }
}

TEST(Crypto, HmacSha256MatchesRfc4231) {
  struct Case {
    const char* name;
    std::string key;
    std::string data;
    const char* mac;  // case 5 compares the first 128 bits only
  };
  // SHA-256 works on 64-byte blocks, and HMAC hashes a longer key first. The 131-byte keys take
  // that path; the keys of 4, 20 and 25 bytes are padded with zeros instead.
  const Case kCases[] = {
      {.name = "case 1", .key = std::string(20, '\x0b'), .data = "Hi There",
       .mac = "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {.name = "case 2", .key = "Jefe", .data = "what do ya want for nothing?",
       .mac = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {.name = "case 3", .key = std::string(20, '\xaa'), .data = std::string(50, '\xdd'),
       .mac = "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {.name = "case 4", .key = from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
       .data = std::string(50, '\xcd'), .mac = "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {.name = "case 5", .key = std::string(20, '\x0c'), .data = "Test With Truncation",
       .mac = "a3b6167473100ee06e0c796c2955552b"},
      {.name = "case 6", .key = std::string(131, '\xaa'),
       .data = "Test Using Larger Than Block-Size Key - Hash Key First",
       .mac = "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {.name = "case 7", .key = std::string(131, '\xaa'),
       .data = "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
               "to be hashed before being used by the HMAC algorithm.",
       .mac = "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string mac = hex_lower(platform::crypto::hmac_sha256(c.key, c.data));
    // Cuts the computed MAC to the length of the expected text: 32 hex digits for case 5, all 64
    // for the others.
    EXPECT_EQ(mac.substr(0, std::string_view(c.mac).size()), c.mac);
  }
}

TEST(Crypto, Base64MatchesRfc4648) {
  struct Case {
    const char* bytes;
    const char* padded;
    const char* url;
  };
  // The last three rows reach the digits 62 and 63, the only ones where the two alphabets differ.
  // The bytes fb ef be split into four groups of 111110, which is 62, so they give "++++" or
  // "----".
  const Case kCases[] = {
      {.bytes = "", .padded = "", .url = ""},
      {.bytes = "f", .padded = "Zg==", .url = "Zg"},
      {.bytes = "fo", .padded = "Zm8=", .url = "Zm8"},
      {.bytes = "foo", .padded = "Zm9v", .url = "Zm9v"},
      {.bytes = "foob", .padded = "Zm9vYg==", .url = "Zm9vYg"},
      {.bytes = "fooba", .padded = "Zm9vYmE=", .url = "Zm9vYmE"},
      {.bytes = "foobar", .padded = "Zm9vYmFy", .url = "Zm9vYmFy"},
      {.bytes = "\xfb\xff", .padded = "+/8=", .url = "-_8"},
      {.bytes = "\xfb\xef\xbe", .padded = "++++", .url = "----"},
      {.bytes = "\xff\xff\xff", .padded = "////", .url = "____"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.padded);
    EXPECT_EQ(platform::crypto::base64url(c.bytes), c.url);
    auto back = platform::crypto::base64_decode(c.padded);
    // An ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c.bytes);
  }
  // Decoding is strict: padding must be present and exact, and whitespace, the url alphabet and
  // foreign characters are refused. "Z===" carries only 6 bits, too few for one byte.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v\n", " Zm9v", "-_8=", "Zm9v====", "Zm$v"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(platform::crypto::base64_decode(bad).ok());
  }
}

TEST(Crypto, HexInBothCases) {
  // The explicit length keeps the leading zero byte; built from the literal alone, the string
  // would end there and be empty.
  const std::string bytes("\x00\x0f\xa5\xff", 4);
  EXPECT_EQ(platform::crypto::hex_lower(bytes), "000fa5ff");
  EXPECT_EQ(platform::crypto::hex_upper(bytes), "000FA5FF");
  EXPECT_EQ(platform::crypto::hex_upper(std::array<unsigned char, 2>{0xab, 0x01}), "AB01");
  EXPECT_EQ(platform::crypto::hex_upper(std::string("\x00\x0A\xFF", 3)), "000AFF");
  EXPECT_EQ(platform::crypto::hex_upper(""), "");
}

TEST(Crypto, Blake2bMatchesTheReferenceAndStreams) {
  // BLAKE2b-512 of "abc" (RFC 7693, appendix A).
  platform::crypto::Blake2b whole;
  whole.update("abc");
  EXPECT_EQ(hex_lower(whole.finish()),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  // A second finish gives an empty string, not the digest again, so a caller has to keep the first
  // result.
  EXPECT_EQ(whole.finish(), "");

  const std::string data(100000, 'x');
  platform::crypto::Blake2b one;
  one.update(data);
  platform::crypto::Blake2b pieces;
  // 777 is not a multiple of BLAKE2b's 128-byte block, so pieces end in the middle of blocks.
  // substr clips the last one to the 544 bytes that remain after 128 full pieces.
  for (size_t i = 0; i < data.size(); i += 777) pieces.update(std::string_view(data).substr(i, 777));
  EXPECT_EQ(one.finish(), pieces.finish());

  platform::crypto::Blake2b short_digest(32);
  EXPECT_EQ(short_digest.finish().size(), 32u);
}

TEST(Crypto, RandomBytesAreFreshFromManyThreads) {
  ASSERT_TRUE(platform::crypto::ready());
  // Sized before the first thread starts and not resized later, so each captured reference stays
  // valid and each thread writes its own string without a lock.
  std::vector<std::string> keys(8);
  std::vector<std::thread> threads;
  for (auto& key : keys) {
    threads.emplace_back([&key] {
      auto bytes = platform::crypto::random_bytes(32);
      // A failed call leaves the key empty, which the size check after the joins reports.
      if (bytes) key = *bytes;
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct;
  for (const auto& key : keys) {
    EXPECT_EQ(key.size(), 32u);
    EXPECT_NE(key, std::string(32, '\0'));
    distinct.insert(key);
  }
  // The set drops duplicates, so equal sizes mean that no two threads got the same key.
  EXPECT_EQ(distinct.size(), keys.size());
  auto none = platform::crypto::random_bytes(0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  auto big = platform::crypto::random_bytes(1 << 20);  // more than one getrandom call gives
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->size(), size_t{1} << 20);
}

TEST(Crypto, ConstantTimeEquality) {
  EXPECT_TRUE(platform::crypto::equal_constant_time("", ""));
  EXPECT_TRUE(platform::crypto::equal_constant_time("abc", "abc"));
  EXPECT_FALSE(platform::crypto::equal_constant_time("abc", "abd"));
  EXPECT_FALSE(platform::crypto::equal_constant_time("abc", "ab"));
}

}  // namespace
