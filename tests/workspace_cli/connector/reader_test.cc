/*
 * Feeds byte strings through real pipes into read_connector_events and drain_connector_stderr and
 * checks how each call ends. A stdout reading has three results: the returned code, the connected
 * flag and the code left in the ReaderError; read_events gathers them into a Read. In the table a
 * returned code means the output itself was not acceptable, while a well-formed ok:false line
 * returns nothing and leaves its code in the ReaderError. Later tests cover the byte limits, a
 * poisoned error lock and cancelling through a descriptor.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/process.h"
#include "workspace_cli/connector/connector.h"

namespace workspace_cli {
namespace {

const std::string kConnected = "{\"ok\":true,\"data\":{\"event\":\"connected\"}}\n";
const std::string kStopped = "{\"ok\":true,\"data\":{\"stopped\":true}}\n";

// The read end of a pipe that a thread fills with `bytes` and then closes.
platform::UniqueFd feed(std::string bytes) {
  // The reader may stop at a limit and close its end while the thread still writes. With SIGPIPE
  // ignored that write fails and ends the loop; otherwise the signal would kill the test process.
  platform::ignore_sigpipe();
  auto pipe = platform::make_pipe();
  EXPECT_TRUE(pipe.ok());
  // Writing needs its own thread because a pipe holds a limited amount: a long input would block
  // here before any reader started. The closure owns both the bytes and the write end, so
  // detaching is possible, and the reader sees end of file once the closure is destroyed.
  std::thread([bytes = std::move(bytes), w = std::move(pipe->second)]() {
    std::size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::write(w.get(), bytes.data() + off, bytes.size() - off);
      if (n <= 0) break;
      // A write may take only part of the bytes, so the next one starts where this one ended.
      off += static_cast<std::size_t>(n);
    }
  }).detach();
  return std::move(pipe->first);
}

struct Read {
  std::optional<std::string> code;
  bool connected = false;
  std::optional<std::string> stored;
};

Read read_events(std::string bytes) {
  Read r;
  std::atomic<bool> connected{false};
  ReaderError error;
  r.code = read_connector_events(feed(std::move(bytes)), connected, error);
  r.connected = connected.load();
  // Read after the call has returned, so this is the last code stored, not an intermediate one.
  r.stored = **error.lock();
  return r;
}

// A line of exactly `size` bytes, its line feed included, that is the
// stopped line padded with spaces.
std::string padded_stopped_line(std::size_t size) {
  // The line feed comes off first so that the spaces go before it. For 4,096 bytes: 35 bytes of
  // JSON, 4,060 spaces and the line feed. A size below 36 would wrap the unsigned subtraction.
  std::string line = kStopped.substr(0, kStopped.size() - 1);
  line.append(size - line.size() - 1, ' ');
  line.push_back('\n');
  return line;
}

TEST(ReadConnectorEvents, LineTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> code;  // returned
    bool connected;
    std::optional<std::string> stored;  // in reader_error
  };
  // At 259 and 257 bytes both lines stay far below the line limit, so kOutputLimit cannot hide the
  // result of the nesting.
  const std::string nested = std::string(129, '[') + std::string(129, ']') + "\n";
  const std::string nested_ok = std::string(128, '[') + std::string(128, ']') + "\n";
  // An ok:true line must match exactly, while an ok:false line may carry extra members. Where
  // kConnected follows a padded line, the connected flag shows whether reading went on: true after
  // 4,096 bytes, false after 4,097. What earlier lines set stays set when a later line is refused.
  const Case cases[] = {
      {"nothing at all", "", std::nullopt, false, std::nullopt},
      {"the connected line", kConnected, std::nullopt, true, std::nullopt},
      {"other spacing and member order", " {\"data\" : { \"event\":\"connected\" } ,\t\"ok\": true }\r\n", std::nullopt,
       true, std::nullopt},
      {"connected without a final line feed", kConnected.substr(0, kConnected.size() - 1), std::nullopt, true,
       std::nullopt},
      {"the stopped line", kStopped, std::nullopt, false, std::nullopt},
      {"one member more", "{\"ok\":true,\"data\":{\"event\":\"connected\"},\"x\":1}\n", kInvalidOutput, false,
       std::nullopt},
      {"one member more inside data", "{\"ok\":true,\"data\":{\"event\":\"connected\",\"x\":1}}\n", kInvalidOutput,
       false, std::nullopt},
      {"a repeated member", "{\"ok\":true,\"ok\":true,\"data\":{\"event\":\"connected\"}}\n", kInvalidOutput, false,
       std::nullopt},
      {"ok true with other content", "{\"ok\":true}\n", kInvalidOutput, false, std::nullopt},
      {"stopped given as 1", "{\"ok\":true,\"data\":{\"stopped\":1}}\n", kInvalidOutput, false, std::nullopt},
      {"ok false without an error", "{\"ok\":false}\n", std::nullopt, false, kConnectionFailed},
      {"ok as the text false", "{\"ok\":\"false\"}\n", kInvalidOutput, false, std::nullopt},
      {"ok missing", "{\"error\":{\"id\":\"workspace_not_linked\"}}\n", kInvalidOutput, false, std::nullopt},
      {"not an object", "[false]\n", kInvalidOutput, false, std::nullopt},
      {"config unavailable", "{\"ok\":false,\"error\":{\"id\":\"workspace_config_unavailable\"}}\n", std::nullopt,
       false, kConfigUnavailable},
      {"not linked", "{\"ok\":false,\"error\":{\"id\":\"workspace_not_linked\"},\"more\":[1]}\n", std::nullopt, false,
       kNotLinked},
      {"another id", "{\"ok\":false,\"error\":{\"id\":\"boom\"}}\n", std::nullopt, false, kConnectionFailed},
      {"an id that is no text", "{\"ok\":false,\"error\":{\"id\":7}}\n", std::nullopt, false, kConnectionFailed},
      {"two failure lines: the second replaces the first",
       "{\"ok\":false,\"error\":{\"id\":\"workspace_not_linked\"}}\n{\"ok\":false,\"error\":{\"id\":\"x\"}}\n",
       std::nullopt, false, kConnectionFailed},
      {"an empty line", "\n", kInvalidOutput, false, std::nullopt},
      {"an empty line after a good one", kConnected + "\n", kInvalidOutput, true, std::nullopt},
      {"not JSON", "connected\n", kInvalidOutput, false, std::nullopt},
      {"invalid UTF-8", "{\"ok\":false,\"error\":{\"id\":\"\xff\"}}\n", kInvalidOutput, false, std::nullopt},
      {"129 levels of nesting", nested, kInvalidOutput, false, std::nullopt},
      {"128 levels of nesting is JSON, but no event", nested_ok, kInvalidOutput, false, std::nullopt},
      {"a line of 4,096 bytes", padded_stopped_line(4096) + kConnected, std::nullopt, true, std::nullopt},
      {"a line of 4,097 bytes", padded_stopped_line(4097) + kConnected, kOutputLimit, false, std::nullopt},
      {"4,097 bytes without a line feed", std::string(4097, ' '), kOutputLimit, false, std::nullopt},
      {"a failure line, then a bad line", "{\"ok\":false}\nnope\n", kInvalidOutput, false, kConnectionFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Read r = read_events(c.bytes);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.connected, c.connected);
    EXPECT_EQ(r.stored, c.stored);
  }
}

TEST(ReadConnectorEvents, AllOutputIsBoundedEvenWhenEveryLineIsValid) {
  // 65,536 bytes in all is accepted; one more line goes past the bound.
  std::string exact;
  // Each line is at its own maximum, so only the total can decide: 16 times 4,096 is 65,536.
  for (int i = 0; i < 16; ++i) exact += padded_stopped_line(4096);
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_EQ(read_events(exact).code, std::nullopt);
  EXPECT_EQ(read_events(exact + kConnected).code, std::optional<std::string>(kOutputLimit));

  std::string flood;
  // 3,000 lines of 41 bytes make 123,000 bytes. The first lines are handled before the total is
  // reached, hence connected is true despite the returned code.
  for (int i = 0; i < 3000; ++i) flood += kConnected;
  Read r = read_events(flood);
  EXPECT_EQ(r.code, std::optional<std::string>(kOutputLimit));
  EXPECT_TRUE(r.connected);
}

TEST(ReadConnectorEvents, BrokenErrorLockAndCancel) {
  std::atomic<bool> connected{false};
  ReaderError error;
  // Poisoned before the read, so the failure line finds no usable place for its code and the call
  // returns kStateUnavailable instead.
  error.lock()->poison();
  EXPECT_EQ(read_connector_events(feed("{\"ok\":false}\n"), connected, error),
            std::optional<std::string>(kStateUnavailable));

  // A writer that never closes: only the cancel ends the read.
  auto pipe = platform::make_pipe();
  ASSERT_TRUE(pipe.ok());
  CancelSignal cancel;
  ReaderError error2;
  // The delay gives the read time to be waiting on the silent pipe before the signal comes.
  std::thread canceller([&cancel]() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.signal();
  });
  EXPECT_EQ(read_connector_events(std::move(pipe->first), connected, error2, cancel.fd()),
            std::optional<std::string>(kOutputFailed));
  // The thread holds a reference to cancel, so it must end before cancel goes out of scope.
  canceller.join();
}

TEST(DrainConnectorStderr, BoundAndCancel) {
  EXPECT_EQ(drain_connector_stderr(feed("")), std::nullopt);
  EXPECT_EQ(drain_connector_stderr(feed(std::string(65536, 'e'))), std::nullopt);
  // One byte past the bound; the content is plain text, as only the amount counts here.
  EXPECT_EQ(drain_connector_stderr(feed(std::string(65537, 'e'))), std::optional<std::string>(kOutputLimit));

  auto pipe = platform::make_pipe();
  ASSERT_TRUE(pipe.ok());
  CancelSignal cancel;
  // Signalled before the call starts, so the signal must still be seen by a later wait. The write
  // end stays open in pipe, so end of file cannot end the drain.
  cancel.signal();
  EXPECT_EQ(drain_connector_stderr(std::move(pipe->first), cancel.fd()), std::optional<std::string>(kOutputFailed));
}

}  // namespace
}  // namespace workspace_cli
