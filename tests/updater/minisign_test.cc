/*
 * Checks signature verification and public key reading against files made by the real minisign
 * program. The suite makes two key pairs and one data file once; the tests then sign that file, in
 * the prehashed and the legacy form where it matters, and alter the resulting text line by line to
 * see which check refuses it. Two helpers read or replace single lines, so a damaged file keeps
 * its other lines intact. The last tests cover the signed version text and malformed keys.
 */
#include "updater/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <optional>
#include <string>

#include "config/build_settings.h"
#include "fakes/temp_folder.h"
#include "test_support.h"

namespace updater {
namespace {

using updater_test::read_file;
using updater_test::write_file;

// Holds the keys and the data file that the tests share. Making them runs an external program, so
// it happens once for the suite, and the tests change copies in memory and leave the data file
// itself alone.
class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder has to exist before the keys and the data file are written into it.
    dir_ = folder_.emplace("morvane-updater-test").path().string();
    key_ = updater_test::make_signing_key(dir_, "release");
    other_ = updater_test::make_signing_key(dir_, "other");
    data_file_ = dir_ + "/installer.bin";
    // The script head is 26 bytes long, so offset 100, which a later test flips, lies within the
    // run of x.
    write_file(data_file_, std::string("#!/bin/sh\necho installing\n") + std::string(5000, 'x'));
  }
  static void TearDownTestSuite() { folder_.reset(); }

  static MinisignPublicKey public_key(const updater_test::SigningKey& k) {
    // EXPECT is used because ASSERT cannot return from a function that has a result. A key that
    // does not parse is reported here, and an empty key goes back to the caller.
    auto parsed = parse_minisign_public_key(read_file(k.public_file));
    EXPECT_TRUE(parsed.ok()) << parsed.error();
    return parsed.ok() ? parsed.value() : MinisignPublicKey{};
  }

  // An optional, so that the folder is created in SetUpTestSuite and removed in TearDownTestSuite,
  // not when the program starts and ends.
  static inline std::optional<fakes::TempFolder> folder_;
  static inline std::string dir_;
  static inline updater_test::SigningKey key_, other_;
  static inline std::string data_file_;
};

// Replaces line `index` (0-based) of a signature file.
std::string with_line(const std::string& file, size_t index, const std::string& line) {
  std::string out;
  size_t start = 0, i = 0;
  while (start < file.size()) {
    size_t nl = file.find('\n', start);
    // A last line without a newline runs to the end of the text, and it gains a newline in the
    // result. An index past the last line leaves the lines as they were.
    if (nl == std::string::npos) nl = file.size();
    out += (i == index ? line : file.substr(start, nl - start)) + "\n";
    start = nl + 1;
    ++i;
  }
  return out;
}

std::string line_of(const std::string& file, size_t index) {
  // The text must have at least `index` newlines, as each step moves behind the next one. With no
  // newline after the wanted line, the rest of the text is returned.
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) start = file.find('\n', start) + 1;
  return file.substr(start, file.find('\n', start) - start);
}

TEST_F(MinisignTest, VerifiesPrehashedAndLegacySignatures) {
  const std::string data = read_file(data_file_);
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string sig = updater_test::sign_file(key_, data_file_, legacy, "release 0.1.11");
    // Two characters carry 12 bits, the whole first letter and the upper half of the second, and
    // that already tells the forms apart. The next character also holds the lower half of the
    // second letter.
    EXPECT_EQ(line_of(sig, 1).substr(0, 2), legacy ? "RW" : "RU");  // "Ed" / "ED" in Base64
    auto verified = verify_minisign(public_key(key_), sig, data);
    ASSERT_TRUE(verified.ok()) << verified.error();
    EXPECT_EQ(verified.value(), "release 0.1.11");
    // The manifest form, and a file written with CRLF line ends.
    EXPECT_TRUE(verify_minisign_base64(public_key(key_), updater_test::base64(sig), data).ok());
    std::string crlf;
    // Each newline becomes a carriage return and a newline, and the signature must still verify,
    // trusted comment included.
    for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(verify_minisign(public_key(key_), crlf, data).ok());
  }
}

TEST_F(MinisignTest, RefusesTamperedOrForeignSignatures) {
  const std::string data = read_file(data_file_);
  for (bool legacy : {false, true}) {
    const std::string sig = updater_test::sign_file(key_, data_file_, legacy, "release 0.1.11");
    // Signs the same file with the same comment, so the key is what differs. The earlier text in
    // `sig` is a copy in memory and stays valid when the file on disk is replaced.
    const std::string foreign = updater_test::sign_file(other_, data_file_, legacy, "release 0.1.11");
    const std::string sig_line = line_of(sig, 1);

    // A foreign signature relabelled with our key id passes the id check
    // and must still fail on the signature itself.
    std::string relabelled = line_of(foreign, 1);
    {
      // Room for the decoded line: 2 algorithm bytes, 8 of key id and 64 of signature.
      std::string raw(74, '\0');
      size_t len = 0;
      ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), relabelled.data(),
                                  relabelled.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
                0);
      const MinisignPublicKey k = public_key(key_);
      // The key id begins after the two algorithm letters. The 64 signature bytes behind it stay
      // those of the other key.
      std::copy(k.key_id.begin(), k.key_id.end(), raw.begin() + 2);
      relabelled = updater_test::base64(raw);
    }
    std::string flipped_data = data;
    // Turns one x into y and keeps the length, so the content alone can cause the refusal.
    flipped_data[100] ^= 1;

    struct Case {
      const char* name;
      std::string signature;
      std::string data;
      const char* want;
    };
    // The wanted texts also fix the order of the checks. In the relabelled case neither signature
    // in the file was made with our key, and the mismatch with the data is what must be reported.
    // The line cut to 96 characters is still valid Base64 but decodes to 72 bytes, not 74, so it
    // reaches the length check.
    const Case kCases[] = {
        {.name = "one byte of the data changed", .signature = sig, .data = flipped_data,
         .want = "the signature does not match the data"},
        {.name = "one byte appended", .signature = sig, .data = data + "\n",
         .want = "the signature does not match the data"},
        {.name = "trusted comment changed", .signature = with_line(sig, 2, "trusted comment: release 9.9.9"),
         .data = data, .want = "the trusted comment's signature does not match"},
        {.name = "global signature of another comment", .signature = with_line(sig, 3, line_of(foreign, 3)),
         .data = data, .want = "the trusted comment's signature does not match"},
        {.name = "made with another key", .signature = foreign, .data = data,
         .want = "the signature was made with key "},
        {.name = "another key's signature under our key id", .signature = with_line(foreign, 1, relabelled),
         .data = data, .want = "the signature does not match the data"},
        {.name = "no trusted comment", .signature = with_line(sig, 2, "comment: release"), .data = data,
         .want = "signature file has no trusted comment"},
        {.name = "no untrusted comment", .signature = with_line(sig, 0, "hello"), .data = data,
         .want = "signature file does not start with an untrusted comment"},
        {.name = "signature line not Base64",
         .signature = with_line(sig, 1, sig_line.substr(0, 20) + "!" + sig_line.substr(21)), .data = data,
         .want = "signature line is not valid Base64"},
        {.name = "signature line too short", .signature = with_line(sig, 1, sig_line.substr(0, 96)), .data = data,
         .want = "signature line has the wrong length"},
        {.name = "truncated file", .signature = sig.substr(0, sig.find("trusted comment:")), .data = data,
         .want = "signature file is incomplete"},
        {.name = "trailing lines", .signature = sig + "more\n", .data = data,
         .want = "signature file has unexpected lines"},
    };
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (legacy ? " (legacy)" : " (prehashed)"));
      auto verified = verify_minisign(public_key(key_), c.signature, c.data);
      ASSERT_FALSE(verified.ok());
      // A prefix is compared because the message about another key goes on with text that depends
      // on the keys made for this run.
      EXPECT_EQ(verified.error().substr(0, std::string_view(c.want).size()), c.want) << verified.error();
    }
  }
}

TEST_F(MinisignTest, SignedVersionMustBeTheManifestsExactly) {
  const std::string data = read_file(data_file_);
  // The version is carried in the trusted comment, which the signature covers, so it cannot be
  // changed without failing verification.
  const std::string sig =
      updater_test::sign_file(key_, data_file_, false, signed_version_comment("0.1.11"));
  auto verified = verify_minisign(public_key(key_), sig, data);
  ASSERT_TRUE(verified.ok()) << verified.error();
  EXPECT_EQ(verified.value(), "morvane 0.1.11");
  EXPECT_TRUE(check_signed_version(verified.value(), "0.1.11").ok());
  // The comparison is of exact text, not of version order: "0.1.1" is a prefix of the signed
  // version and "0.1.11+b1" has equal semver precedence, yet both must be refused.
  for (const char* offered : {"0.1.12", "0.1.1", "0.1.11+b1", "0.1.11-rc.1", " 0.1.11", ""}) {
    SCOPED_TRACE(offered);
    auto checked = check_signed_version(verified.value(), offered);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), std::string("the signature is for \"morvane 0.1.11\", not for \"morvane ") + offered +
                                   "\"");
  }
  // Here the signed side varies: a doubled space, a capital letter, a trailing tab and a comment
  // with no version at all.
  for (const char* comment : {"morvane  0.1.11", "Morvane 0.1.11", "morvane 0.1.11\t", "timestamp:1"}) {
    SCOPED_TRACE(comment);
    EXPECT_FALSE(check_signed_version(comment, "0.1.11").ok());
  }
}

TEST_F(MinisignTest, ReadsPublicKeys) {
  auto from_file = parse_minisign_public_key(read_file(key_.public_file));
  ASSERT_TRUE(from_file.ok()) << from_file.error();
  auto from_base64 = decode_minisign_public_key(key_.public_base64);
  ASSERT_TRUE(from_base64.ok()) << from_base64.error();
  // The key file's text and its Base64 form must lead to the same key bytes.
  EXPECT_EQ(from_file->key, from_base64->key);
  // The id as minisign prints it in the key file's comment.
  for (const auto* k : {&key_, &other_}) {
    const std::string text = read_file(k->public_file);
    auto parsed = parse_minisign_public_key(text);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(line_of(text, 0), "untrusted comment: minisign public key " + minisign_key_id_text(parsed->key_id));
  }

  // The compiled-in release key is a well-formed key file.
  EXPECT_TRUE(decode_minisign_public_key(config::build::kUpdaterPubkey).ok());

  const std::string file = read_file(key_.public_file);
  const std::string key_line = line_of(file, 1);
  struct Case {
    const char* name;
    std::string text;
  };
  // A good key line decodes to 42 bytes: 2 letters, 8 of key id and 32 of key. The "Xd" case keeps
  // that length, so the letters are what is wrong with it, while the cut line decodes to 30 bytes.
  const Case kCases[] = {
      {.name = "empty", .text = ""},
      {.name = "no comment line", .text = key_line + "\n"},
      {.name = "key line cut", .text = "untrusted comment: k\n" + key_line.substr(0, 40) + "\n"},
      {.name = "not an Ed key",
       .text = "untrusted comment: k\n" + updater_test::base64("Xd" + std::string(40, 'a')) + "\n"},
      {.name = "extra line", .text = file + "untrusted comment: more\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_minisign_public_key(c.text).ok());
  }
  EXPECT_FALSE(decode_minisign_public_key("not base64!").ok());
  // Decoding is strict: even one newline after otherwise good Base64 is refused.
  EXPECT_FALSE(decode_minisign_public_key(key_.public_base64 + "\n").ok());
}

}  // namespace
}  // namespace updater
