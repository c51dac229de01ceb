// The loopback HTTP client's reading of an answer's heads and body, against
// a model of its rules. A server on 127.0.0.1 in this process answers each
// request with an answer made from the input: interim 100 heads, a final
// head (its status, a Content-Length, chunked or close-delimited framing,
// and a padding header that can bring the heads' bytes to the limit
// exactly), and a body in chunks of chosen sizes, possibly shorter than it
// said. The sink ends at the head, reads the body, or drops it.
//
// The model: heads over 65,536 bytes in all fail the exchange; otherwise
// the sink hears the final status and the stated length once. Ending at the
// head, or dropping the body, answers the status unread. Reading it fails
// for a stated or received length over the request's limit, or a body that
// broke off, and else answers the status and the body, whose pieces are
// exactly its bytes in order.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_check.h"
#include "platform/http.h"

namespace {

namespace http = platform::http;

// The server: one connection at a time, each answered with the answer set
// last.
class Server {
 public:
  Server() {
    ::signal(SIGPIPE, SIG_IGN);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(listener_ >= 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    FUZZ_CHECK(::listen(listener_, 8) == 0);
    socklen_t len = sizeof addr;
    FUZZ_CHECK(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
    port_ = ntohs(addr.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  uint16_t port() const { return port_; }
  void set_answer(std::vector<std::string> pieces) {
    std::lock_guard<std::mutex> lock(mutex_);
    pieces_ = std::move(pieces);
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The request's head, then the answer.
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::vector<std::string> pieces;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        pieces = pieces_;
      }
      bool open = true;
      for (const std::string& piece : pieces) {
        std::size_t done = 0;
        while (open && done < piece.size()) {
          const ssize_t n = ::send(fd, piece.data() + done, piece.size() - done, MSG_NOSIGNAL);
          if (n <= 0) open = false;
          else done += static_cast<std::size_t>(n);
        }
      }
      // The end of the answer, then whatever the client still sends until
      // it closes, so that nothing unread turns the close into a reset.
      ::shutdown(fd, SHUT_WR);
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, 5000) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> pieces_;
};

Server& server() {
  static Server* const s = new Server;
  return *s;
}

class Sink : public http::LoopbackSink {
 public:
  explicit Sink(AfterHead after) : after_(after) {}
  AfterHead on_head(long head_status, std::optional<uint64_t> content_length) override {
    ++heads;
    status = head_status;
    length = content_length;
    return after_;
  }
  base::Result<void> on_data(std::string_view chunk) override {
    FUZZ_CHECK(after_ == AfterHead::kReadBody);
    body.append(chunk);
    return base::ok();
  }
  int heads = 0;
  long status = 0;
  std::optional<uint64_t> length;
  std::string body;

 private:
  AfterHead after_;
};

constexpr long kStatuses[] = {200, 201, 202, 400, 401, 404, 409, 500, 502, 503};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const auto after = static_cast<http::LoopbackSink::AfterHead>(in.ConsumeIntegralInRange(0, 2));
  const long status = kStatuses[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kStatuses) - 1)];
  const int interim = in.ConsumeIntegralInRange(0, 2);
  enum Framing { kLength, kChunked, kClose };
  const auto framing = static_cast<Framing>(in.ConsumeIntegralInRange(0, 2));
  // The request's body limit, and the body: its length the limit give or
  // take two, the dropped bytes' limit give or take two, or any.
  const uint64_t max_body = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 70000) : 16u << 20;
  std::size_t body_size;
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: body_size = std::min<uint64_t>(max_body, 70000) - std::min<uint64_t>(max_body, 2) + in.ConsumeIntegralInRange(0, 4); break;
    case 1: body_size = http::kMaxDroppedBytes - 2 + in.ConsumeIntegralInRange(0, 4); break;
    default: body_size = in.ConsumeIntegralInRange<std::size_t>(0, 70000); break;
  }
  // A stated length this much longer than the body sent: it breaks off.
  const std::size_t missing = framing == kLength && in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegralInRange(1, 3) : 0;
  // The heads' bytes in all: the limit give or take two, or no padding.
  const bool pad = in.ConsumeBool();
  const std::size_t head_target = http::kMaxHeadBytes - 2 + in.ConsumeIntegralInRange(0, 4);
  std::size_t chunk = in.ConsumeIntegralInRange<std::size_t>(1, 20000);
  const std::string pattern = in.ConsumeRemainingBytesAsString();

  std::string body(body_size, 'b');
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (!pattern.empty()) body[i] = pattern[i % pattern.size()];
    if (i % 251 == 0) body[i] = static_cast<char>(i / 251);
  }

  std::string head;
  for (int i = 0; i < interim; ++i) head += "HTTP/1.1 100 Continue\r\n\r\n";
  head += "HTTP/1.1 " + std::to_string(status) + " Answer\r\n";
  if (framing == kLength) head += "Content-Length: " + std::to_string(body.size() + missing) + "\r\n";
  if (framing == kChunked) head += "Transfer-Encoding: chunked\r\n";
  if (framing == kClose) head += "Connection: close\r\n";
  const std::string_view pad_name = "X-Pad: ";
  if (pad && head.size() + pad_name.size() + 4 <= head_target) {
    const std::size_t fill = head_target - head.size() - pad_name.size() - 4;  // its line end and the head's
    head.append(pad_name).append(fill, 'p').append("\r\n");
  }
  head += "\r\n";

  // At most 64 pieces: thousands of small sends would take most of the run.
  chunk = std::max(chunk, body.size() / 64);
  std::vector<std::string> pieces{head};
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const std::string_view part = std::string_view(body).substr(at, chunk);
    if (framing == kChunked) {
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", part.size());
      pieces.push_back(std::string(size_line).append(part).append("\r\n"));
    } else {
      pieces.emplace_back(part);
    }
  }
  if (framing == kChunked) pieces.emplace_back("0\r\n\r\n");
  server().set_answer(pieces);

  http::LoopbackRequest request;
  request.port = server().port();
  request.path = "/answer";
  request.max_body_bytes = max_body;
  request.timeout = std::chrono::milliseconds(10000);
  Sink sink(after);
  const auto got = http::loopback_request(request, sink);

  const std::optional<uint64_t> stated =
      framing == kLength ? std::optional<uint64_t>(body.size() + missing) : std::nullopt;
  if (head.size() > http::kMaxHeadBytes) {
    FUZZ_CHECK(!got.ok() && got.error() == "the answer's head is too large");
    FUZZ_CHECK(sink.heads == 0);
    return 0;
  }
  FUZZ_CHECK(sink.heads == 1 && sink.status == status && sink.length == stated);
  using After = http::LoopbackSink::AfterHead;
  if (after == After::kEnd || after == After::kDrop) {
    FUZZ_CHECK(got.ok() && got->status == status && !got->body_read && got->body_bytes == 0);
    return 0;
  }
  if ((stated && *stated > max_body) || body.size() > max_body) {
    FUZZ_CHECK(!got.ok() && got.error() == "the response body is too large");
    return 0;
  }
  if (missing > 0) {
    FUZZ_CHECK(!got.ok());
    return 0;
  }
  FUZZ_CHECK(got.ok() && got->status == status && got->body_read && got->body_bytes == body.size());
  FUZZ_CHECK(sink.body == body);
  return 0;
}
