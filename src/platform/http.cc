/*
 * Runs blocking HTTP exchanges through libcurl, one kind over https and one with a server on
 * 127.0.0.1. A call builds a transfer record on its stack, hands its address to the C callbacks as
 * user data, and blocks in easy_perform while they feed the caller's sink. A callback that stops
 * the transfer notes why in that record, since libcurl then reports only a general failure; the
 * record is therefore read before libcurl's result code. In a loopback exchange a stop can also be
 * a success, when the status was all the sink wanted.
 */
#include "platform/http.h"

#include <memory>

#include "base/ascii.h"
#include "platform/http_core.h"

namespace platform::http {
namespace {

// State of one https transfer, shared by https_get and write_trampoline. It lives on the stack of
// https_get, which outlasts easy_perform.
struct Transfer {
  CURL* curl = nullptr;
  BodySink* sink = nullptr;
  uint64_t max_body = 0;
  // Body bytes accepted so far; never above max_body, which deliver_piece relies on when it
  // subtracts.
  uint64_t received = 0;
  bool started = false;
  long status = 0;
  // Set when the transfer was stopped by us rather than by libcurl.
  std::optional<std::string> stop_reason;

  // Reads the status and length from libcurl and announces the response to the sink. It runs once:
  // at the first body bytes, or from https_get after a transfer that passed none on.
  base::Result<void> start_response() {
    started = true;
    detail::curl().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // libcurl answers -1 for a length the server did not give, which becomes nullopt here.
    curl_off_t length = -1;
    detail::curl().easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<uint64_t> content_length;
    if (length >= 0) content_length = static_cast<uint64_t>(length);
    // Checked before the sink hears of the response, so a sink may size its storage by the length
    // it is given.
    if (content_length && *content_length > max_body) return base::err("the response body is too large");
    return sink->on_response(status, content_length);
  }
};

// Hands one body piece to the transfer's sink within its byte limit; the
// count libcurl takes as written (0 stops the transfer with `stop_reason`).
template <class T>
size_t deliver_piece(T* t, const char* data, size_t n) {
  // Compares with the room left rather than adding, so the sum cannot overflow. With max_body 10
  // and received 8, a piece of 2 passes and one of 3 is refused whole, with none of it reaching
  // the sink.
  if (n > t->max_body - t->received) {
    t->stop_reason = "the response body is too large";
    return 0;
  }
  t->received += n;
  if (auto r = t->sink->on_data(std::string_view(data, n)); !r) {
    t->stop_reason = r.error();
    return 0;
  }
  return n;
}

// libcurl's write callback for https_get. Returning any count other than the one offered makes
// libcurl fail the transfer, so 0 stands for a stop.
size_t write_trampoline(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The sink is caller's code and may throw. An exception must not unwind through libcurl's C
  // frames, and leaving this noexcept function would end the process, so it becomes a stop reason.
  try {
    long code = 0;
    detail::curl().easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    // The body of a redirect that libcurl follows is not the response.
    if (code >= 300 && code < 400) return n;
    if (!t->started) {
      if (auto r = t->start_response(); !r) {
        t->stop_reason = r.error();
        return 0;
      }
    }
    return deliver_piece(t, data, n);
  } catch (...) {
    t->stop_reason = "the response could not be handled";
    return 0;
  }
}

// Gathers the body in memory for https_get_body.
class CollectSink : public BodySink {
 public:
  base::Result<void> on_response(long status, std::optional<uint64_t> content_length) override {
    status_ = status;
    // start_response has already refused a length above max_body_bytes, so a server cannot make
    // this reserve more than the caller allowed.
    if (content_length) body_.reserve(static_cast<size_t>(*content_length));
    return base::ok();
  }
  base::Result<void> on_data(std::string_view chunk) override {
    body_.append(chunk);
    return base::ok();
  }
  // Moves the body out, so it is to be called once, after the transfer has ended.
  std::string take() { return std::move(body_); }

 private:
  long status_ = 0;
  std::string body_;
};

// State of one loopback exchange, shared by LoopbackClient::request and the four callbacks below.
// ended_at_head marks a deliberate stop that still counts as an answer, while stop_reason marks a
// failure.
struct LoopbackTransfer {
  CURL* curl = nullptr;
  LoopbackSink* sink = nullptr;
  uint64_t max_body = 0;
  // Counts body bytes either way: against max_body when the sink reads the body, against
  // kMaxDroppedBytes when it is dropped.
  uint64_t received = 0;
  bool head_seen = false;
  bool ended_at_head = false;
  uint64_t head_bytes = 0;
  // The sink asked to drop the body, which must end by drop_deadline.
  bool dropping = false;
  std::chrono::milliseconds drop_limit{0};
  std::chrono::steady_clock::time_point drop_deadline;
  // Times the request was about to be sent in this exchange.
  int sends = 0;
  std::optional<std::string> stop_reason;
};

// Called by libcurl for each header line, the status line and the closing blank line included. It
// counts the head's bytes, and at the blank line of the final head asks the sink what to do with
// the body.
size_t loopback_header_trampoline(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<LoopbackTransfer*>(user);
  const size_t n = size * count;
  try {
    const std::string_view line(data, n);
    // Trailers of a chunked body arrive through this callback too; they must neither count as head
    // nor ask the sink again.
    if (t->head_seen) return n;
    // head_bytes is not set back after an interim head, so interim and final heads share the one
    // limit. It never exceeds kMaxHeadBytes, so the subtraction cannot wrap.
    if (n > kMaxHeadBytes - t->head_bytes) {
      t->stop_reason = "the answer's head is too large";
      return 0;
    }
    t->head_bytes += n;
    if (line != "\r\n" && line != "\n") return n;
    long status = 0;
    detail::curl().easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // An interim 1xx head is followed by the final one.
    if (status >= 100 && status < 200) return n;
    t->head_seen = true;
    curl_off_t length = -1;
    detail::curl().easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<uint64_t> content_length;
    if (length >= 0) content_length = static_cast<uint64_t>(length);
    const LoopbackSink::AfterHead after = t->sink->on_head(status, content_length);
    // A body to be dropped whose declared length is 65536 bytes is still read, to keep the
    // connection; at 65537 the exchange ends here. Returning 0 makes libcurl report an error,
    // which request() passes over because ended_at_head is set.
    if (after == LoopbackSink::AfterHead::kEnd ||
        (after == LoopbackSink::AfterHead::kDrop && content_length && *content_length > kMaxDroppedBytes)) {
      t->ended_at_head = true;
      return 0;
    }
    if (after == LoopbackSink::AfterHead::kDrop) {
      // From here the write callback discards the body and the progress callback watches the
      // deadline. max_body is not applied to a dropped body.
      t->dropping = true;
      t->drop_deadline = std::chrono::steady_clock::now() + t->drop_limit;
      return n;
    }
    if (content_length && *content_length > t->max_body) {
      t->stop_reason = "the response body is too large";
      return 0;
    }
    return n;
  } catch (...) {
    t->stop_reason = "the response could not be handled";
    return 0;
  }
}

size_t loopback_write_trampoline(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<LoopbackTransfer*>(user);
  const size_t n = size * count;
  // The sink never sees these bytes. The count catches a body that declared no length; going over
  // the limit gives up the connection, not the answer.
  if (t->dropping) {
    t->received += n;
    if (t->received <= kMaxDroppedBytes) return n;
    t->ended_at_head = true;
    return 0;
  }
  try {
    return deliver_piece(t, data, n);
  } catch (...) {
    t->stop_reason = "the response could not be handled";
    return 0;
  }
}

// Called each time the request is about to go out. libcurl sends it again
// on a new connection when a kept one closed before any answer came; the
// request may have been taken by then, so the exchange fails instead.
int loopback_prereq_trampoline(void* user, char*, char*, int, int) noexcept {
  auto* t = static_cast<LoopbackTransfer*>(user);
  // The first send makes sends 1 and goes ahead; a resend makes it 2 and is aborted before the
  // request leaves.
  if (++t->sends == 1) return CURL_PREREQFUNC_OK;
  t->stop_reason = "the connection closed before the answer came";
  return CURL_PREREQFUNC_ABORT;
}

// Ends a dropped body that takes longer than its limit.
int loopback_progress_trampoline(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* t = static_cast<LoopbackTransfer*>(user);
  // libcurl also calls this while no data arrives, so a server that goes silent in mid-body is
  // caught too. A non-zero result aborts the transfer.
  if (!t->dropping || std::chrono::steady_clock::now() < t->drop_deadline) return 0;
  t->ended_at_head = true;
  return 1;
}

// The path goes into the URL as it is: a space or line break would break the request line, and '#'
// would start a fragment that is not sent.
bool is_request_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (char c : path) {
    // Bytes from 0x80 up are refused whether char is signed (they are negative, so below ' ') or
    // unsigned (they are at least 0x7F).
    if (c <= ' ' || c >= 0x7F || c == '#') return false;
  }
  return true;
}

// Ends the exchange at the head, for callers that want the status alone.
class StatusSink : public LoopbackSink {
 public:
  AfterHead on_head(long /*status*/, std::optional<uint64_t> /*content_length*/) override { return AfterHead::kEnd; }
};

}  // namespace

bool is_https_url(std::string_view url) {
  constexpr std::string_view kPrefix = "https://";
  return url.size() > kPrefix.size() && base::ascii::starts_with_ignore_case(url, kPrefix);
}

base::Result<HttpsResult> https_get(std::string_view url, const HttpsOptions& options, BodySink& sink) {
  if (!is_https_url(url)) return base::err("the address is not an https address");
  TRY(detail::CurlHandle curl, detail::new_handle());
  CURL* c = curl.get();
  const std::string url_text(url);

  Transfer transfer;
  transfer.curl = c;
  transfer.sink = &sink;
  transfer.max_body = options.max_body_bytes;

  TRY(detail::HeaderList headers, detail::header_list(options.headers));

  char error_buffer[CURL_ERROR_SIZE] = {};
  detail::OptionSetter set(c);
  detail::set_shared_policy(set, url_text, options.connect_timeout, options.total_timeout, error_buffer);
  set.set(CURLOPT_PROTOCOLS_STR, "https");
  set.set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // With no redirects allowed, a 3xx is itself the final response: write_trampoline skips its body
  // and the status is reported after the transfer.
  set.set(CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L);
  set.set(CURLOPT_MAXREDIRS, options.max_redirects);
  set.set(CURLOPT_SSL_VERIFYPEER, 1L);
  set.set(CURLOPT_SSL_VERIFYHOST, 2L);
  set.set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!options.ca_file.empty()) set.set(CURLOPT_CAINFO, options.ca_file.c_str());
  if (options.stall_timeout.count() > 0) {
    // Below 1 byte per second for stall_timeout seconds, libcurl ends the transfer with a
    // time-out.
    set.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set.set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
  }
  // Lets libcurl refuse a declared length over the limit by itself; deliver_piece still counts the
  // bytes that arrive.
  set.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));
  set.set(CURLOPT_WRITEFUNCTION, write_trampoline);
  set.set(CURLOPT_WRITEDATA, &transfer);
  if (headers) set.set(CURLOPT_HTTPHEADER, headers.get());
  // One refused option, say a protocol limit this libcurl does not know, fails the call before
  // anything is sent.
  if (!set.ok()) return base::err("the request could not be built");

  const CURLcode code = detail::curl().easy_perform(c);
  if (transfer.stop_reason) return base::err(*transfer.stop_reason);
  if (code != CURLE_OK) return base::err(detail::describe_failure(code, error_buffer));
  // No body bytes reached the sink, as with an empty body, so the sink still has to be told of the
  // response.
  if (!transfer.started) {
    if (auto r = transfer.start_response(); !r) return std::move(r).take_error();
  }
  return HttpsResult{transfer.status, transfer.received};
}

// A failed transfer returns its error and discards what was collected. A status such as 404 is no
// failure: it comes back with its body.
base::Result<HttpsBody> https_get_body(std::string_view url, const HttpsOptions& options) {
  CollectSink sink;
  TRY(HttpsResult result, https_get(url, options, sink));
  return HttpsBody{result.status, sink.take()};
}

// The client lasts for this one exchange, so its connection is closed on return.
base::Result<LoopbackResult> loopback_request(const LoopbackRequest& request, LoopbackSink& sink) {
  LoopbackClient client;
  return client.request(request, sink);
}

LoopbackClient::LoopbackClient() = default;

LoopbackClient::~LoopbackClient() {
  // Also closes the connection kept open between exchanges. The handle is null when no request got
  // as far as creating it.
  if (handle_ != nullptr) detail::curl().easy_cleanup(static_cast<CURL*>(handle_));
}

// Checks the request, sets the kept handle up afresh, runs the exchange and turns the transfer
// record into a result.
base::Result<LoopbackResult> LoopbackClient::request(const LoopbackRequest& request, LoopbackSink& sink) {
  if (request.port == 0) return base::err("the loopback port is not valid");
  if (!is_request_path(request.path)) return base::err("the request path is not valid");
  if (request.timeout.count() <= 0) return base::err("the request has no time limit");
  if (handle_ == nullptr) {
    TRY(detail::CurlHandle curl, detail::new_handle());
    handle_ = curl.release();
  } else {
    // Nothing of the previous exchange's options carries over.
    detail::curl().easy_reset(static_cast<CURL*>(handle_));
  }
  CURL* c = static_cast<CURL*>(handle_);
  std::string url = "http://127.0.0.1:";
  url += std::to_string(request.port);
  url += request.path;

  LoopbackTransfer transfer;
  transfer.curl = c;
  transfer.sink = &sink;
  transfer.max_body = request.max_body_bytes;
  transfer.drop_limit = request.drop_limit;

  std::vector<std::string> header_lines = request.headers;
  const bool post = request.method == LoopbackRequest::Method::kPost;
  // A body of known length goes at once, never after an interim answer.
  if (post) header_lines.emplace_back("Expect:");
  TRY(detail::HeaderList headers, detail::header_list(header_lines));

  char error_buffer[CURL_ERROR_SIZE] = {};
  detail::OptionSetter set(c);
  detail::set_shared_policy(set, url, request.timeout, request.timeout, error_buffer);
  set.set(CURLOPT_VERBOSE, 0L);
  set.set(CURLOPT_PROTOCOLS_STR, "http");
  set.set(CURLOPT_FOLLOWLOCATION, 0L);
  if (post) {
    set.set(CURLOPT_POST, 1L);
    // The size is given explicitly, so a body with zero bytes in it is sent whole. libcurl does
    // not copy POSTFIELDS; request.body outlives the transfer.
    set.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set.set(CURLOPT_POSTFIELDS, request.body.data());
  } else {
    set.set(CURLOPT_HTTPGET, 1L);
  }
  set.set(CURLOPT_HEADERFUNCTION, loopback_header_trampoline);
  set.set(CURLOPT_HEADERDATA, &transfer);
  set.set(CURLOPT_WRITEFUNCTION, loopback_write_trampoline);
  set.set(CURLOPT_WRITEDATA, &transfer);
  set.set(CURLOPT_PREREQFUNCTION, loopback_prereq_trampoline);
  set.set(CURLOPT_PREREQDATA, &transfer);
  // libcurl calls the progress function only when this is off; without it drop_limit would have no
  // effect.
  set.set(CURLOPT_NOPROGRESS, 0L);
  set.set(CURLOPT_XFERINFOFUNCTION, loopback_progress_trampoline);
  set.set(CURLOPT_XFERINFODATA, &transfer);
  if (headers) set.set(CURLOPT_HTTPHEADER, headers.get());
  if (!set.ok()) return base::err("the request could not be built");

  const CURLcode code = detail::curl().easy_perform(c);
  // The lists and buffers above end with this call; the handle keeps no
  // pointer to them.
  detail::curl().easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  detail::curl().easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  long status = 0;
  detail::curl().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Past a head whose body is dropped, the status is the answer whatever
  // became of the body.
  if (transfer.ended_at_head || transfer.dropping) return LoopbackResult{status, false, 0};
  // Comes before the result code, which would only say that a callback stopped the transfer.
  if (transfer.stop_reason) return base::err(*transfer.stop_reason);
  if (code != CURLE_OK) return base::err(detail::describe_failure(code, error_buffer));
  if (!transfer.head_seen) return base::err("the answer had no head");
  return LoopbackResult{status, true, transfer.received};
}

// Any status is a success here, 500 as much as 200; an error means that no complete head came.
base::Result<long> loopback_get_status(uint16_t port, std::string_view path, std::chrono::milliseconds timeout) {
  LoopbackRequest request;
  request.port = port;
  request.path = std::string(path);
  request.timeout = timeout;
  StatusSink sink;
  TRY(LoopbackResult result, loopback_request(request, sink));
  return result.status;
}

}  // namespace platform::http
