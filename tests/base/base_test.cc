/*
 * Tests the small building blocks of the base library: results with error propagation, UTF-8
 * validation, JSON writing, a lock that can break, and a countdown event. The text tests pair
 * fixed cases with generated ones, whose expected answers come from the lossy decoder and the JSON
 * library. The thread tests use flags and joins to fix the order of events, so that a time limit
 * is what is being tested or only a bound on a failing run.
 */
#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/guarded.h"
#include "base/json_writer.h"
#include "base/one_shot.h"
#include "base/result.h"
#include "base/utf8.h"

namespace {

// A result that was never filled counts as failed, so it cannot be mistaken for success.
TEST(Result, DefaultIsAnError) {
  base::Result<int> r;
  EXPECT_FALSE(r.ok());
  base::Result<void> v;
  EXPECT_FALSE(v.ok());
  EXPECT_TRUE(base::ok().ok());
}

base::Result<int> half(int x) {
  if (x % 2 != 0) return base::err("odd");
  return x / 2;
}

// TRY declares the variable from a good result and returns the error from this function otherwise.
// 8 gives 4, then 2; 6 gives 3 and fails in the second step; 3 fails in the first.
base::Result<int> quarter(int x) {
  TRY(int h, half(x));
  TRY(int q, half(h));
  return q;
}

TEST(Result, TryPropagatesTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error(), "odd");
  EXPECT_EQ(quarter(3).error(), "odd");
}

TEST(Utf8, ValidatesWellFormedTextOnly) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // A word is eight bytes in these cases: "abcdefgh\xFF" has its bad byte just after the first
  // word, "abcdefg\xFF" has it as the word's last byte. Text with a NUL needs its explicit length,
  // or the string would end there.
  const Case cases[] = {
      {.name = "ascii", .text = "abc", .valid = true},
      {.name = "two-byte", .text = "\xC3\xA4", .valid = true},
      {.name = "three-byte", .text = "\xE5\x8F\x96", .valid = true},
      {.name = "four-byte", .text = "\xF0\x9F\x98\x80", .valid = true},
      {.name = "lone continuation", .text = "\x80", .valid = false},
      {.name = "truncated", .text = "\xE5\x8F", .valid = false},
      {.name = "overlong slash", .text = "\xC0\xAF", .valid = false},
      {.name = "overlong three-byte", .text = "\xE0\x80\xAF", .valid = false},
      {.name = "surrogate", .text = "\xED\xA0\x80", .valid = false},
      {.name = "above U+10FFFF", .text = "\xF4\x90\x80\x80", .valid = false},
      {.name = "0xFF", .text = "\xFF", .valid = false},
      {.name = "nul is text", .text = std::string("a\0b", 3), .valid = true},
      // Bad and good bytes on either side of the whole-word ASCII runs.
      {.name = "bad byte after a word", .text = "abcdefgh\xFF", .valid = false},
      {.name = "bad byte last in a word", .text = "abcdefg\xFF", .valid = false},
      {.name = "truncated after two words", .text = "abcdefghijklmnop\xE5\x8F", .valid = false},
      {.name = "two-byte inside a word", .text = "abc\xC3\xA4" "defghijklmn", .valid = true},
      {.name = "ascii after a four-byte", .text = "\xF0\x9F\x98\x80" "abcdefghijk", .valid = true},
      {.name = "continuation after a word", .text = "abcdefgh\x80" "abcdefgh", .valid = false},
      // Fewer than a word left after a run: the text's last word decides.
      {.name = "bad byte in a short rest", .text = "abcdefghij\xFF", .valid = false},
      {.name = "truncated in a short rest", .text = "abcdefghijk\xE5\x8F", .valid = false},
      {.name = "two-byte ending the text", .text = "abcdefghijklm\xC3\xA4", .valid = true},
      {.name = "ascii rest after a two-byte", .text = "abcdefgh\xC3\xA4xyz", .valid = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::is_valid_utf8(c.text), c.valid);
  }
}

TEST(JsonWriter, EscapesAsTheRepliesRequire) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {.in = "plain", .want = "\"plain\""},
      {.in = "q\"b\\", .want = "\"q\\\"b\\\\\""},
      {.in = "\b\t\n\f\r", .want = "\"\\b\\t\\n\\f\\r\""},
      {.in = std::string("\x01\x1f\0", 3), .want = "\"\\u0001\\u001f\\u0000\""},
      {.in = "\x1b", .want = "\"\\u001b\""},
      {.in = "\x7f", .want = "\"\x7f\""},
      {.in = "/", .want = "\"/\""},
      {.in = "\xE5\x8F\x96\xE6\xB6\x88", .want = "\"\xE5\x8F\x96\xE6\xB6\x88\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    base::JsonWriter w;
    w.string(c.in);
    EXPECT_EQ(std::move(w).finish().value(), c.want);
  }
}

// Random texts mixing ASCII runs with multi-byte characters and stray
// bytes: valid exactly when the lossy decoder leaves them unchanged, and
// written as the JSON library writes the same string.
TEST(Utf8AndJsonWriter, AgreeWithIndependentReadersOnRandomTexts) {
  // Neighbouring pieces can join: the truncated "\xE5\x8F" followed by "\x80" is a well-formed
  // character. Validity therefore has to be worked out for the whole text, not from the pieces
  // chosen.
  const std::string pieces[] = {"a", "abcdefghij", "\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f",
                                "\xC3\xA4", "\xE5\x8F\x96", "\xF0\x9F\x98\x80", "\x80", "\xFF", "\xE5\x8F",
                                "\xED\xA0\x80"};
  // The fixed seed gives the same texts in every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    // From 0 to 11 pieces, so the empty text is among those tried.
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
    SCOPED_TRACE(testing::PrintToString(text));
    const bool valid = base::is_valid_utf8(text);
    ASSERT_EQ(valid, base::decode_utf8_lossy(text) == text);
    base::JsonWriter w;
    w.string(text);
    auto written = std::move(w).finish();
    ASSERT_EQ(written.ok(), valid);
    if (valid) {
      // Only for valid text, because dump() throws on ill-formed UTF-8 by default.
      ASSERT_EQ(written.value(), nlohmann::json(text).dump());
    }
  }
}

// Long texts go through the writer's vector scan and vector UTF-8 check:
// every special or multi-byte piece at every place around a 16-byte block
// and past the 64 bytes where the vector check starts, written as the JSON
// library writes it, and a bad byte anywhere fails the text with nothing
// appended.
TEST(Utf8AndJsonWriter, LongTextsAtEveryOffset) {
  // The last two pieces put a byte that needs escaping directly after a bad or unfinished one, so
  // both findings fall next to each other.
  const std::string pieces[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f", "\xC3\xA4",
                                "\xF0\x9F\x98\x80", "\x80", "\xFF", "\xE5\x8F", "\xED\xA0\x80", "\xC0\xAF", "\xFF\"", "\xC3\n"};
  for (const std::string& piece : pieces) {
    // Offsets 0 to 79 move the piece through five 16-byte blocks; the lengths after it decide
    // whether it ends the text or has more blocks behind it.
    for (std::size_t before = 0; before < 80; ++before) {
      for (std::size_t after : {0u, 5u, 17u, 70u}) {
        const std::string text = std::string(before, 'a') + piece + std::string(after, 'b');
        SCOPED_TRACE(testing::PrintToString(text));
        const bool valid = base::decode_utf8_lossy(text) == text;
        // The "x" already in the buffer must survive: in front of the quoted text on success, and
        // alone when the text is refused.
        std::string out = "x";
        ASSERT_EQ(base::append_json_string(out, text), valid);
        if (valid) {
          ASSERT_EQ(out, "x" + nlohmann::json(text).dump());
        } else {
          ASSERT_EQ(out, "x");
        }
      }
    }
  }
}

TEST(JsonWriter, WritesCompactMembersInOrder) {
  base::JsonWriter w;
  // "z" comes before "a" to show that members keep the order of the calls and are not sorted.
  w.begin_object().key("z").integer(-1).key("a").boolean(true).key("n").null().key("list").begin_array();
  w.string("x").begin_array().end_array().begin_object().end_object().end_array().end_object();
  EXPECT_EQ(std::move(w).finish().value(), R"({"z":-1,"a":true,"n":null,"list":["x",[],{}]})");
}

TEST(JsonWriter, InvalidUtf8FailsTheWholeText) {
  base::JsonWriter w;
  // The bad string does not interrupt the chain; the failure is reported by finish().
  w.begin_array().string("ok").string("bad\xFF").end_array();
  auto r = std::move(w).finish();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("UTF-8"), std::string::npos);
  // Error values always reach the page: bad bytes are replaced there.
  EXPECT_EQ(base::json_quote_lossy("a\xFFz"), "\"a\xEF\xBF\xBDz\"");
  // Only error values keep the form of a lone surrogate (json_quote_error_text).
  EXPECT_EQ(base::json_quote_lossy("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

// The exception destroys the lock object while the stack unwinds, and that release marks the value
// as broken. Later calls to lock() then return an empty optional, so callers have to check before
// they dereference.
TEST(Guarded, AHolderThatThrowsBreaksTheLock) {
  base::Guarded<int> g(1);
  EXPECT_THROW(
      {
        auto l = g.lock();
        **l = 2;
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  EXPECT_TRUE(g.is_broken());
  EXPECT_FALSE(g.lock().has_value());
}

TEST(Guarded, PoisonBreaksAndNormalReleaseDoesNot) {
  base::Guarded<int> g(1);
  { auto l = g.lock(); }
  EXPECT_FALSE(g.is_broken());
  // The temporary lock is released at the end of the statement, so the next lock() does not wait
  // for it.
  g.lock()->poison();
  EXPECT_FALSE(g.lock().has_value());
}

// Eight threads add 10,000 each; an increment lost between threads would leave the sum below
// 80,000.
TEST(Guarded, SerialisesManyThreads) {
  base::Guarded<long> g(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        auto l = g.lock();
        ++**l;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(**g.lock(), 80000);
}

TEST(Guarded, TimedLockGivesUpAtItsDeadlineAndTellsBrokenFromBusy) {
  using namespace std::chrono_literals;
  base::Guarded<int> g(1);
  // Starts as true so that the successful attempt is seen to clear it.
  bool timed_out = true;
  {
    auto l = g.try_lock_for(10ms, &timed_out);
    ASSERT_TRUE(l.has_value());
    EXPECT_FALSE(timed_out);
  }
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  // The holder sets held only once it has the lock, and the test waits for that flag. Without it
  // the timed attempt could get the lock first.
  std::thread holder([&] {
    auto l = g.lock();
    held = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  while (!held) std::this_thread::sleep_for(1ms);
  // Taken before the attempt, so the measured time covers the whole wait.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(g.try_lock_for(100ms, &timed_out).has_value());
  EXPECT_TRUE(timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  // Must come before the join, as the holder keeps looping until it sees this flag.
  release = true;
  holder.join();
  EXPECT_TRUE(g.try_lock_for(100ms).has_value());

  g.lock()->poison();
  // Broken and busy both give an empty result; timed_out tells them apart, and is false here
  // because no deadline passed.
  EXPECT_FALSE(g.try_lock_for(100ms, &timed_out).has_value());
  EXPECT_FALSE(timed_out);
}

TEST(OneShot, ArrivalsSetItOnlyAtTheLastAndWakeAWaiter) {
  using namespace std::chrono_literals;
  base::OneShot single;
  single.arrive();
  EXPECT_TRUE(single.is_set());

  // Needs two arrivals: after the first it is still unset, and a wait runs out.
  base::OneShot both(2);
  both.arrive();
  EXPECT_FALSE(both.is_set());
  EXPECT_FALSE(both.wait_for(10ms));
  // The waiter's own limit is far past the test's: only the arrival's
  // wake-up lets it return in time.
  std::atomic<bool> woke{false};
  // Tells the test that the waiter has returned, which lets it give up after 30 seconds where a
  // join would last the waiter's full two minutes.
  base::OneShot returned;
  std::thread waiter([&] {
    woke = both.wait_for(std::chrono::minutes(2));
    returned.set();
  });
  both.arrive();
  // Not fatal on purpose: leaving the test here would destroy a thread that is still joinable,
  // which ends the program.
  EXPECT_TRUE(returned.wait_for(std::chrono::seconds(30))) << "the last arrival did not wake the waiter";
  waiter.join();
  EXPECT_TRUE(woke);
  both.arrive();  // past the count: stays set
  EXPECT_TRUE(both.is_set());
}

}  // namespace
