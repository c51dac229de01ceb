#pragma once
// Two small blocking HTTP clients (libcurl) over one shared core.
//
// https_get: for the updater. GET only, https only (redirects included, at
// most `max_redirects`), certificate and host name verified, no proxy,
// bounded in time and size.
//
// loopback_request: for the local sandbox's gateway. http://127.0.0.1:<port>
// only, no redirects, no proxy, one whole-call time-out, every status
// returned as an answer, and a callback once the answer's head is complete
// that may end the exchange there.
//
// Thread-safe: every call uses its own handle; the callbacks run on the
// calling thread. Never call them on the main thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform::http {

struct HttpsOptions {
  std::chrono::milliseconds connect_timeout{30'000};
  // The whole transfer; zero means no overall limit.
  std::chrono::milliseconds total_timeout{120'000};
  // The transfer ends when it moves less than one byte per second for this
  // long; zero turns the check off.
  std::chrono::seconds stall_timeout{60};
  // The most body bytes accepted from the final response.
  uint64_t max_body_bytes = 16u << 20;
  long max_redirects = 5;
  // A CA bundle trusted in place of the system store; empty: the system
  // store. Only tests and the test client set it.
  std::string ca_file;
  // Extra request headers, "Name: value". They never appear in an error.
  std::vector<std::string> headers;
};

// Receives the final response of a GET. Called on the thread of the call.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Once, before the first body bytes of the final response (for an empty
  // body, when it has ended): its status and Content-Length, nullopt when
  // unknown. An error stops the transfer and becomes the call's error.
  virtual base::Result<void> on_response(long status, std::optional<uint64_t> content_length) = 0;
  // Each received piece, in order. An error stops the transfer.
  virtual base::Result<void> on_data(std::string_view chunk) = 0;
};

struct HttpsResult {
  long status = 0;
  uint64_t body_bytes = 0;
};

// GET `url`, streaming the body into `sink`. Errors are message texts; they
// name the failure, never a request header.
base::Result<HttpsResult> https_get(std::string_view url, const HttpsOptions& options, BodySink& sink);

struct HttpsBody {
  long status = 0;
  std::string body;
};

// GET `url` and collect the body.
base::Result<HttpsBody> https_get_body(std::string_view url, const HttpsOptions& options);

// True when `url` begins with "https://" (scheme in any letter case).
bool is_https_url(std::string_view url);

// A request to a server on the loopback address.
struct LoopbackRequest {
  enum class Method { kGet, kPost };
  Method method = Method::kGet;
  uint16_t port = 0;        // 1 to 65535
  std::string path = "/";   // begins with "/"; printable ASCII, no space, no '#'
  // Extra request headers, "Name: value", in this order. They never appear
  // in an error.
  std::vector<std::string> headers;
  // From the start of the connection until the exchange has ended: until the
  // head when the sink ends it there, else until the body has been read.
  std::chrono::milliseconds timeout{3000};
  // The most body bytes accepted when the body is read.
  uint64_t max_body_bytes = 16u << 20;
  // After the sink asked to drop the body: how long it may take to end.
  std::chrono::milliseconds drop_limit{1000};
  // kPost: sent whole with its length, without "Expect: 100-continue".
  std::string body;
};

// The most bytes an answer's head (status lines and headers, interim heads
// included) may have; a longer one fails the exchange.
inline constexpr uint64_t kMaxHeadBytes = 64u << 10;
// The most body bytes an exchange drops to keep its connection.
inline constexpr uint64_t kMaxDroppedBytes = 64u << 10;

// Receives the final answer of a loopback request, on the calling thread.
class LoopbackSink {
 public:
  enum class AfterHead { kEnd, kReadBody, kDrop };
  virtual ~LoopbackSink() = default;
  // Once, when the final answer's head (status line and headers) is
  // complete. kEnd ends the exchange: the connection is closed unread and
  // the call answers the status. kDrop answers the status too, after the
  // body has been read to its end unseen, so that the connection can carry
  // the client's next exchange; a body over kMaxDroppedBytes, one that does
  // not end within the request's drop_limit, or one that breaks off ends
  // the exchange there as kEnd does.
  virtual AfterHead on_head(long status, std::optional<uint64_t> content_length) = 0;
  // Each body piece, in order, after kReadBody. An error stops the exchange
  // and becomes the call's error.
  virtual base::Result<void> on_data(std::string_view chunk) { (void)chunk; return base::ok(); }
};

struct LoopbackResult {
  long status = 0;
  bool body_read = false;  // the sink asked for the body and it was read to its end
  uint64_t body_bytes = 0;
};

// One exchange with http://127.0.0.1:<port><path>. Every status is an
// answer; an error (refused connection, time-out, broken exchange, a head or
// body over its limit, a bad request) is a message text naming the failure.
base::Result<LoopbackResult> loopback_request(const LoopbackRequest& request, LoopbackSink& sink);

// One handle for several loopback exchanges made one after another (the
// requests of one sandbox turn). An exchange goes on the connection that the
// one before it left open (the server kept it, and its answer was read or
// dropped to its end), else on a new one. A request is sent once: when a
// kept connection turns out closed after the request went out, the
// exchange fails rather than sending it again on a new connection. One
// thread at a time.
class LoopbackClient {
 public:
  LoopbackClient();
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // As loopback_request, on this client's handle.
  base::Result<LoopbackResult> request(const LoopbackRequest& request, LoopbackSink& sink);

 private:
  void* handle_ = nullptr;  // CURL*, created on first use
};

// GET `path` and answer the status as soon as the head is complete; the body
// is never read.
base::Result<long> loopback_get_status(uint16_t port, std::string_view path, std::chrono::milliseconds timeout);

}  // namespace platform::http
