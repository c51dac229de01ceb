/*
 * Follows a gateway's reply from raw body to the JSON text a page receives. A body is read into a
 * Reply, checked by accept_reply against the turn that was sent, and written out by
 * write_turn_reply. A failed reading carries a detail that says what was wrong, but accept_reply
 * folds it into one code, so tests that care about the detail look at the reading itself. The
 * piecewise reader is held to the same results as the reader of a whole body, down to that detail.
 */
#include "local_sandbox/reply.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using local_sandbox::accept_reply;
using local_sandbox::parse_reply;
using local_sandbox::read_gateway_reply;

// What the page would get for `body` answering turn 7: the written reply or
// the error code.
std::string page_gets(const std::string& body, uint32_t sent = 7) {
  // A failed reading is not checked here: it goes into accept_reply as it is, which answers
  // invalid_reply for it. A reply that reads well but belongs to another turn ends in the same
  // code.
  auto accepted = accept_reply(read_gateway_reply(body), sent);
  if (!accepted.ok()) return accepted.error();
  auto text = local_sandbox::write_turn_reply(*accepted);
  // The prefix keeps a fault of the writer apart from a refused reply, so a row that expects
  // invalid_reply cannot pass because writing failed.
  return text.ok() ? *text : "writer: " + text.error();
}

// The body read as it arrives, `piece` bytes at a time.
base::Result<local_sandbox::Reply> read_in_pieces(const std::string& body, std::size_t piece) {
  // One reader serves one body: the pieces are appended in order and finish() gives the result.
  local_sandbox::GatewayReplyReader reader;
  // substr cuts the last piece to what is left: 10 bytes in pieces of 7 arrive as 7 and 3. An
  // empty body appends nothing, so finish() alone must report the failure. A piece of 0 would loop
  // forever.
  for (std::size_t at = 0; at < body.size(); at += piece) reader.append(std::string_view(body).substr(at, piece));
  return reader.finish();
}

// The same reading, or the same failure with the same detail.
void expect_same_reading(const base::Result<local_sandbox::Reply>& got,
                         const base::Result<local_sandbox::Reply>& want) {
  // ASSERT leaves only this helper, not the test that called it. It must come first, because the
  // code below looks at one side's state and then reads the error or the value of both.
  ASSERT_EQ(got.ok(), want.ok());
  if (!want.ok()) {
    EXPECT_EQ(got.error(), want.error());
    return;
  }
  EXPECT_EQ(got->turn, want->turn);
  EXPECT_EQ(got->content, want->content);
  EXPECT_EQ(got->steps, want->steps);
}

// nested_arrays(2) is "[[]]". The reply's own object or array adds one level around steps, so 126
// here makes 127 levels and is read, while 127 makes 128 and is refused. Skipped members are not
// held to that limit.
std::string nested_arrays(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// Each row is checked twice: the text at the end of the whole path, then the reading alone for
// several ways of cutting the body. The second check sees differences in the error detail that the
// first hides behind invalid_reply.
TEST(Reply, WhatThePageReceives) {
  struct Case {
    const char* name;
    // Rows with a NUL pass an explicit length, since a string built from the bare literal would
    // stop at that byte. The plain object is 25 bytes long, so 26 takes in the NUL and 27 one
    // character more.
    std::string body;
    // The exact text or an error code. As the two are compared as strings, key order, number form
    // and escapes are all part of what is expected.
    std::string page;
  };
  // Kept apart from the raw literal that follows it in its row, because a raw literal would not
  // turn these escapes into bytes.
  const std::string bom = "\xEF\xBB\xBF";
  // A wrong type is fatal for turn and content but not for steps, where anything other than an
  // array reads as empty. Repeats are refused for the three known members, even with equal values,
  // and after escapes in the key are resolved; repeats of other keys are skipped, and inside steps
  // the later value wins. The turn 4294967303 is 2^32 + 7, so a reader that cut it to 32 bits
  // would take it for the expected 7. Integers beyond 64 bits come back as floating-point numbers,
  // while those within keep their digits.
  const Case kCases[] = {
      {"object", R"({"turn":7,"content":"hi","steps":[1,"a",{"b":2,"a":1}]})",
       R"({"content":"hi","steps":[1,"a",{"a":1,"b":2}]})"},
      {"members in another order, others skipped",
       R"({"x":{"y":[1,{"z":null}]},"steps":[true],"content":"hi","turn":7,"w":"v"})",
       R"({"content":"hi","steps":[true]})"},
      {"no steps", R"({"turn":7,"content":"hi"})", R"({"content":"hi","steps":[]})"},
      {"steps null", R"({"turn":7,"content":"hi","steps":null})", R"({"content":"hi","steps":[]})"},
      {"steps a number", R"({"turn":7,"content":"hi","steps":5})", R"({"content":"hi","steps":[]})"},
      {"steps a string", R"({"turn":7,"content":"hi","steps":"s"})", R"({"content":"hi","steps":[]})"},
      {"steps an object", R"({"turn":7,"content":"hi","steps":{"b":1,"a":2}})", R"({"content":"hi","steps":[]})"},
      {"object in steps: b before a, a repeated key", R"({"turn":7,"content":"hi","steps":[{"b":1,"a":2,"b":3}]})",
       R"({"content":"hi","steps":[{"a":2,"b":3}]})"},
      {"array of two", R"([7,"hi"])", R"({"content":"hi","steps":[]})"},
      {"array of three", R"([7,"hi",[{"k":1}]])", R"({"content":"hi","steps":[{"k":1}]})"},
      {"array of one", R"([7])", "invalid_reply"},
      {"array of four", R"([7,"hi",[],1])", "invalid_reply"},
      {"array of four, a container last", R"([7,"hi",[],{}])", "invalid_reply"},
      {"array of zero", "[]", "invalid_reply"},
      {"another turn", R"({"turn":8,"content":"hi"})", "invalid_reply"},
      {"turn 0", R"({"turn":0,"content":"hi"})", "invalid_reply"},
      {"turn 7.0", R"({"turn":7.0,"content":"hi"})", "invalid_reply"},
      {"turn 7e0", R"({"turn":7e0,"content":"hi"})", "invalid_reply"},
      {"turn -0", R"({"turn":-0,"content":"hi"})", "invalid_reply"},
      {"turn \"7\"", R"({"turn":"7","content":"hi"})", "invalid_reply"},
      {"turn too large", R"({"turn":4294967303,"content":"hi"})", "invalid_reply"},
      {"turn a list", R"({"turn":[7],"content":"hi"})", "invalid_reply"},
      {"content empty", R"({"turn":7,"content":""})", "invalid_reply"},
      {"content spaces and line breaks", R"({"turn":7,"content":" \n\r\t "})", "invalid_reply"},
      {"content U+3000", "{\"turn\":7,\"content\":\"\xE3\x80\x80\"}", "invalid_reply"},
      {"content null", R"({"turn":7,"content":null})", "invalid_reply"},
      {"content a map", R"({"turn":7,"content":{}})", "invalid_reply"},
      {"content with spaces around", R"({"turn":7,"content":"  hi \n"})", R"({"content":"  hi \n","steps":[]})"},
      {"no turn", R"({"content":"hi"})", "invalid_reply"},
      {"no content", R"({"turn":7})", "invalid_reply"},
      {"turn repeated", R"({"turn":7,"content":"hi","turn":7})", "invalid_reply"},
      {"content repeated, equal", R"({"turn":7,"content":"hi","content":"hi"})", "invalid_reply"},
      {"steps repeated", R"({"turn":7,"content":"hi","steps":[],"steps":[]})", "invalid_reply"},
      {"other key repeated", R"({"turn":7,"content":"hi","x":1,"x":2})", R"({"content":"hi","steps":[]})"},
      {"a \\u-escaped key", R"({"t\u0075rn":7,"content":"hi"})", R"({"content":"hi","steps":[]})"},
      {"a \\u-escaped key repeats", R"({"turn":7,"t\u0075rn":7,"content":"hi"})", "invalid_reply"},
      {"a key in other case is skipped", R"({"Turn":8,"turn":7,"content":"hi"})", R"({"content":"hi","steps":[]})"},
      {"a line feed after", "{\"turn\":7,\"content\":\"hi\"}\n", R"({"content":"hi","steps":[]})"},
      {"white space around", " \t\r\n{\"turn\":7,\"content\":\"hi\"} \t\r\n", R"({"content":"hi","steps":[]})"},
      {"a second object", R"({"turn":7,"content":"hi"}{})", "invalid_reply"},
      {"two replies joined by a comma", R"({"turn":7,"content":"hi"},{"turn":7,"content":"hi"})", "invalid_reply"},
      {"two array replies joined by a comma", R"([7,"hi"],[7,"hi"])", "invalid_reply"},
      {"another character after", R"({"turn":7,"content":"hi"}x)", "invalid_reply"},
      {"a NUL and more after", std::string("{\"turn\":7,\"content\":\"hi\"}\0{", 27), "invalid_reply"},
      {"a NUL last", std::string("{\"turn\":7,\"content\":\"hi\"}\0", 26), "invalid_reply"},
      {"array form, a NUL last", std::string("[7,\"hi\",[true,null,1.5]]\0", 25), "invalid_reply"},
      {"a NUL before white space", std::string("{\"turn\":7,\"content\":\"hi\"}\0 ", 27), "invalid_reply"},
      {"a byte-order mark", bom + R"({"turn":7,"content":"hi"})", "invalid_reply"},
      {"empty", "", "invalid_reply"},
      {"white space only", "  \n", "invalid_reply"},
      {"a string", R"("hi")", "invalid_reply"},
      {"a number", "7", "invalid_reply"},
      {"null", "null", "invalid_reply"},
      {"cut off", R"({"turn":7,"content":"hi","steps":[1,)", "invalid_reply"},
      {"a lone surrogate in content", R"({"turn":7,"content":"\ud800"})", "invalid_reply"},
      {"invalid UTF-8 in content", "{\"turn\":7,\"content\":\"\xC3\x28\"}", "invalid_reply"},
      {"invalid UTF-8 in a skipped member", "{\"turn\":7,\"content\":\"hi\",\"x\":\"\xFF\"}", "invalid_reply"},
      {"malformed skipped member", R"({"turn":7,"content":"hi","x":[1,}})", "invalid_reply"},
      {"a number out of range in steps", R"({"turn":7,"content":"hi","steps":[1e400]})", "invalid_reply"},
      {"steps 126 deep", R"({"turn":7,"content":"hi","steps":)" + nested_arrays(126) + "}",
       R"({"content":"hi","steps":)" + nested_arrays(126) + "}"},
      {"steps 127 deep", R"({"turn":7,"content":"hi","steps":)" + nested_arrays(127) + "}", "invalid_reply"},
      {"array form, steps 126 deep", R"([7,"hi",)" + nested_arrays(126) + "]",
       R"({"content":"hi","steps":)" + nested_arrays(126) + "}"},
      {"array form, steps 127 deep", R"([7,"hi",)" + nested_arrays(127) + "]", "invalid_reply"},
      {"a skipped member 100,000 deep", R"({"turn":7,"x":)" + nested_arrays(100000) + R"(,"content":"hi"})",
       R"({"content":"hi","steps":[]})"},
      // Past 1 MiB the parser is one of the reply's own, with room for the
      // nesting of the reply's own size.
      {"a skipped member 600,000 deep in a reply of 1.2 MB",
       R"({"turn":7,"x":)" + nested_arrays(600000) + R"(,"content":"hi"})", R"({"content":"hi","steps":[]})"},
      {"escapes and characters written back",
       "{\"turn\":7,\"content\":\"a\\u001f/\xC3\xA9\\\"\\\\\\b\\f\\n\\r\\t\\u007f\",\"steps\":[\"\\/\"]}",
       "{\"content\":\"a\\u001f/\xC3\xA9\\\"\\\\\\b\\f\\n\\r\\t\x7f\",\"steps\":[\"/\"]}"},
      {"steps rewritten in the writer's form: white space, escapes, numbers, key order, repeated keys",
       "{\"turn\":7,\"content\":\"hi\",\"steps\": [ {\"b\" : [ 1 , {\"d\":1,\"c\":2} ] ,\n"
       " \"a\":\"\\u0041\\u00E9\\/\\ud83d\\ude00\\u001F\\u000a\\u0022\"}, -0, 18446744073709551616,"
       " -9223372036854775809, 1.50, 2e-400, {\"\\u0062\":1,\"b\":2,\"\\\"\":3,\"#\":4}, {\"a\":{\"y\":1,\"x\":2},\"a\":[]} ]}",
       "{\"content\":\"hi\",\"steps\":[{\"a\":\"A\xC3\xA9/\xF0\x9F\x98\x80\\u001f\\n\\\"\",\"b\":[1,{\"c\":2,\"d\":1}]},0,"
       "18446744073709551616.0,-9223372036854775808.0,1.5,0.0,{\"\\\"\":3,\"#\":4,\"b\":2},{\"a\":[]}]}"},
      {"steps already in the writer's form are kept as they are",
       R"({"turn":7,"content":"hi","steps":[{"a":"\"\\\b\f\n\r\t\u0001","b":[true,false,null,-5,0.5]},[],{}]})",
       R"({"content":"hi","steps":[{"a":"\"\\\b\f\n\r\t\u0001","b":[true,false,null,-5,0.5]},[],{}]})"},
      {"raw UTF-8 in steps: kept, and keys sorted by their bytes",
       "{\"turn\":7,\"content\":\"hi\",\"steps\":[{\"\xC3\xA9\":\"\xC3\xBC\",\"z\":[\"\xE2\x82\xAC\"]}]}",
       "{\"content\":\"hi\",\"steps\":[{\"z\":[\"\xE2\x82\xAC\"],\"\xC3\xA9\":\"\xC3\xBC\"}]}"},
      {"invalid UTF-8 in a key of steps", "{\"turn\":7,\"content\":\"hi\",\"steps\":[{\"\xC3\":1}]}", "invalid_reply"},
      {"a control byte in a string of steps", "{\"turn\":7,\"content\":\"hi\",\"steps\":[[\"a\tb\"]]}", "invalid_reply"},
      {"a literal misspelt in steps", R"({"turn":7,"content":"hi","steps":[[nul]]})", "invalid_reply"},
      {"a bracket that does not match in steps", R"({"turn":7,"content":"hi","steps":[{"a":["x"}]})", "invalid_reply"},
      // A member's separator inside an array, which a walk of the text alone
      // does not see: in steps, in a skipped member, behind a number too long
      // for 64 bits, and below a skipped member deeper than 1,024 levels.
      {"a member inside an array of steps", R"({"turn":7,"content":"hi","steps":[":a":1}]})", "invalid_reply"},
      {"a member inside an array of a skipped member", R"({"turn":7,"content":"hi","x":[":a":1}]})", "invalid_reply"},
      {"a member inside an array, after a long integer",
       R"({"turn":7,"content":"hi","steps":[123456789012345678901234567890,[":a":1}]]})", "invalid_reply"},
      {"a member inside an array, 2,000 levels down a skipped member",
       R"({"turn":7,"content":"hi","x":)" + std::string(2000, '[') + R"(":a":1})" + std::string(2000, ']') + "}",
       "invalid_reply"},
      {"a long integer in steps and a skipped member 2,000 deep",
       R"({"turn":7,"content":"hi","x":)" + nested_arrays(2000) + R"(,"steps":[-123456789012345678901234567890]})",
       R"({"content":"hi","steps":[-1.2345678901234568e+29]})"},
      {"the least 64-bit integer is kept beside one past 64 bits",
       R"({"turn":7,"content":"hi","steps":[-9223372036854775808,-9223372036854775809]})",
       R"({"content":"hi","steps":[-9223372036854775808,-9223372036854775808.0]})"},
      {"numbers written back", R"({"turn":7,"content":"hi","steps":[-5,18446744073709551615,1.5,5.0,1e300,-0.0,0.1,1E2]})",
       R"({"content":"hi","steps":[-5,18446744073709551615,1.5,5.0,1e+300,-0.0,0.1,100.0]})"},
  };
  for (const auto& c : kCases) {
    // Names the row in a failure message, which matters because many rows expect the same
    // invalid_reply.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(page_gets(c.body), c.page);
    // Read as it arrives, in any pieces, the same text gets the same
    // reading or the same failure.
    const auto whole = read_gateway_reply(c.body);
    // Pieces of 1 split every multi-byte character, escape and literal; 2 and 7 put the cuts at
    // other places. At 4096 most rows arrive in one append, but the deeply nested ones still need
    // many. The largest body has 1,200,030 bytes, so with pieces of 1 it takes that many appends:
    // append has to stay cheap.
    for (std::size_t piece : {1u, 2u, 7u, 4096u}) {
      SCOPED_TRACE(piece);
      expect_same_reading(read_in_pieces(c.body, piece), whole);
    }
  }
}

// The limit counts bytes of the body, white space included, and is inclusive. Both ways of reading
// must apply it at the same byte.
TEST(Reply, SizeLimit) {
  const std::string object = R"({"turn":7,"content":"hi"})";
  // Pads the 25-byte object with 10,485,735 spaces. White space after the value is allowed, so the
  // size is the only thing that can decide the outcome.
  const std::string exact = object + std::string(local_sandbox::kReplyMaxBytes - object.size(), ' ');
  // Pins the constant to 10 MiB; without this, a changed limit would move the padding along and
  // the test would still pass.
  ASSERT_EQ(exact.size(), 10'485'760u);
  EXPECT_EQ(page_gets(exact), R"({"content":"hi","steps":[]})");
  EXPECT_EQ(page_gets(exact + " "), "invalid_reply");
  // 16,384 divides the limit exactly, so the body arrives as 640 full pieces.
  expect_same_reading(read_in_pieces(exact, 16384), read_gateway_reply(exact));
  // Here a 641st piece of one byte crosses the limit, so the reader has to add up sizes over its
  // appends rather than judge each piece.
  EXPECT_FALSE(read_in_pieces(exact + " ", 16384).ok());
}

TEST(Reply, AnObjectOfManyMembersOutOfOrderIsSortedWithTheLaterOfEqualKeys) {
  // 160,000 keys in descending order, then each again, in a shuffled order,
  // with the value that must win: written in key order by insertion, this
  // object took minutes.
  constexpr uint32_t kKeys = 160'000;
  // Pads to six digits, so 42 becomes "k000042" with its quotes, and the order of the keys as
  // bytes equals the order of the numbers. The padding length would wrap around for an index of
  // seven digits; kKeys keeps them below that.
  const auto key = [](uint32_t i) {
    std::string k = std::to_string(i);
    return "\"k" + std::string(6 - k.size(), '0') + k + "\"";
  };
  std::string object = "{";
  // The test comes before the decrement, so the body sees 159,999 down to 0 and the unsigned
  // counter ends the loop without an extra pass. Each of these values must be lost to the later
  // one.
  for (uint32_t i = kKeys; i-- > 0;) object += key(i) + ":\"old\",";
  // i * 7919 mod kKeys visits every key once (7919 is prime to 160,000).
  for (uint32_t n = 0; n < kKeys; ++n) {
    // The order jumps about: n = 1 gives 7919, n = 21 gives 166,299 mod 160,000 = 6299.
    const uint32_t i = static_cast<uint32_t>((uint64_t{n} * 7919) % kKeys);
    // The last pair closes the object instead of adding a comma, which also ends the text begun by
    // the loop above.
    object += key(i) + ":" + std::to_string(i) + (n + 1 < kKeys ? "," : "}");
  }
  // The expected object has each key once, ascending, with its number as the value. A single "old"
  // left over, or two keys out of place, makes the texts differ.
  std::string want = "{";
  for (uint32_t i = 0; i < kKeys; ++i) want += key(i) + ":" + std::to_string(i) + (i + 1 < kKeys ? "," : "}");
  EXPECT_EQ(page_gets(R"({"turn":7,"content":"hi","steps":[)" + object + "]}"),
            R"({"content":"hi","steps":[)" + want + "]}");
}

// Pins which fault is named when a body could be described in more than one way, and that reading
// byte by byte names the same one.
TEST(Reply, ReadDetails) {
  // The detail of a failed reading, which only tests see.
  struct Case {
    std::string body;
    // Compared in full, so a change of wording in the reader has to be made here too.
    const char* detail;
  };
  // Two details cover a bad turn: 4294967296, one past the largest 32-bit value, is out of range,
  // while -1 is not accepted as such an integer at all. The reply with the repeated turn also
  // lacks content, and the repetition is what gets named.
  const Case kCases[] = {
      {"\xEF\xBB\xBF{}", "byte-order mark before the value"},
      {std::string("{\"turn\":7,\"content\":\"hi\"}\0", 26), "NUL byte"},
      {"{\"turn\":7,\"turn\":7}", "repeated member"},
      {"{\"turn\":4294967296,\"content\":\"hi\"}", "turn out of range"},
      {"{\"turn\":-1,\"content\":\"hi\"}", "turn is not an integer from 0 to 4294967295"},
      {"{\"turn\":7,\"content\":7}", "content is not a string"},
      {"[7,\"hi\",[],{}]", "too many elements"},
      {"[7]", "invalid length 1, expected struct Reply with 3 elements"},
      {"{\"content\":\"hi\"}", "no turn"},
      {"{\"turn\":7}", "no content"},
      {"7", "invalid type: integer `7`, expected struct Reply"},
      {"{\"turn\":7,\"content\":\"hi\",\"steps\":" + nested_arrays(127) + "}", "nesting too deep"},
      {"{\"turn\":7,\"content\":\"hi\"", "not one well-formed JSON value"},
      // A fault of the grammar is named before the reply's own: a broken
      // end after a repeated member.
      {"{\"turn\":7,\"turn\":", "not one well-formed JSON value"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    const auto got = read_gateway_reply(c.body);
    // Stops before error() is asked of a reading that succeeded.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.detail);
    expect_same_reading(read_in_pieces(c.body, 1), got);
  }
}

// Zero is a valid turn, but "-0" is not, though both have the same numeric value. The reader
// therefore has to go by how the turn is written, and must find the right token to look at.
TEST(Reply, TurnZeroIsReadAndMinusZeroIsNot) {
  // Members before the turn that hold brackets, commas, quotes and minus
  // signs inside strings and below them.
  const std::string before = R"("x":["]",{"}":"-\"","a,b":[-1,{"-":"-0"}]}], "y" : -0 ,)";
  struct Case {
    std::string body;
    // Whether the reading succeeds; if not, the detail must be the one for a turn that is no
    // integer in range.
    bool read;
  };
  const Case kCases[] = {
      {"{" + before + R"("turn":0,"content":"hi"})", true},
      {"{" + before + R"("turn": -0,"content":"hi"})", false},
      {"{" + before + R"("content":"hi","turn":-0})", false},
      {R"([0,"hi"])", true},
      {R"([ -0,"hi"])", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    const auto got = parse_reply(c.body);
    ASSERT_EQ(got.ok(), c.read);
    if (c.read) {
      EXPECT_EQ(got->turn, 0u);
      // The sent turn is 0 here. With the default of 7 the reply would be read and then refused
      // for its turn.
      EXPECT_EQ(page_gets(c.body, 0), R"({"content":"hi","steps":[]})");
    } else {
      EXPECT_EQ(got.error(), "turn is not an integer from 0 to 4294967295");
    }
  }
}

TEST(Reply, AcceptKeepsContentAndSteps) {
  // The spaces around "hi" show that content is not trimmed on the way, though content made of
  // white space alone is refused.
  auto reading = parse_reply(R"({"turn":7,"content":" hi ","steps":[{"x":[1]}]})");
  ASSERT_TRUE(reading.ok()) << reading.error();
  auto accepted = accept_reply(std::move(reading), 7);
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted->content, " hi ");
  // steps is held as JSON text, not as a parsed tree, which is why it is compared with a string.
  EXPECT_EQ(accepted->steps, R"([{"x":[1]}])");
  // An arbitrary error goes in and the fixed code comes out, so details of a reading stay behind
  // this call.
  EXPECT_EQ(accept_reply(base::err("anything"), 7).error(), "invalid_reply");
}

// Covers both forms of write_turn_reply: the one that returns the text and the one that writes
// into a writer the caller owns.
TEST(Reply, AWriterFaultFailsTheText) {
  local_sandbox::TurnReply bad_content;
  // A lone 0xFF byte is not valid UTF-8. It is set directly, because a body holding it would
  // already fail when read.
  bad_content.content = "\xFF";
  EXPECT_FALSE(local_sandbox::write_turn_reply(bad_content).ok());
  base::JsonWriter writer;
  local_sandbox::write_turn_reply(writer, bad_content);
  // This form of the call hands back no result that the test uses; the fault shows when the writer
  // is finished, so a caller has to check finish().
  EXPECT_FALSE(std::move(writer).finish().ok());
  // A reply without steps is written with an empty array.
  local_sandbox::TurnReply odd;
  // steps keeps its default here, and the output must still carry the member as an array.
  odd.content = "ok";
  EXPECT_EQ(*local_sandbox::write_turn_reply(odd), R"({"content":"ok","steps":[]})");
}

}  // namespace
