#include "local_sandbox/delivery.h"

#include <optional>
#include <utility>
#include <vector>

#include "local_sandbox/session.h"
#include "platform/http.h"

namespace local_sandbox {
namespace {

using platform::http::LoopbackRequest;
using platform::http::LoopbackSink;

constexpr std::string_view kUnavailable = "sandbox_unavailable: ";

// Only the status counts. After a 200 the body is dropped unseen, so that
// the message request can go on the same connection; after any other
// status nothing follows, and the exchange ends at the head.
class StatusOnly : public LoopbackSink {
 public:
  AfterHead on_head(long status, std::optional<uint64_t>) override {
    return status == 200 ? AfterHead::kDrop : AfterHead::kEnd;
  }
};

// Collects the body of a 200 answer into the reply's reader, never past
// the reply limit (the client enforces the limit), in room made once when
// its length is announced.
class ReplyBody : public LoopbackSink {
 public:
  AfterHead on_head(long status, std::optional<uint64_t> length) override {
    head_seen_ = true;
    if (status != 200) return AfterHead::kEnd;
    if (length && *length <= kReplyMaxBytes) reader_.reserve(static_cast<std::size_t>(*length));
    return AfterHead::kReadBody;
  }
  base::Result<void> on_data(std::string_view chunk) override {
    reader_.append(chunk);
    return base::ok();
  }
  bool head_seen() const { return head_seen_; }
  base::Result<Reply> reading() { return reader_.finish(); }

 private:
  bool head_seen_ = false;
  GatewayReplyReader reader_;
};

LoopbackRequest post(const DeliveryOptions& options, std::string_view path, std::vector<std::string> headers,
                     std::string body) {
  LoopbackRequest request;
  request.method = LoopbackRequest::Method::kPost;
  request.port = options.port;
  request.path = std::string(path);
  request.headers = std::move(headers);
  request.timeout = options.request_timeout;
  request.max_body_bytes = kReplyMaxBytes;
  request.body = std::move(body);
  return request;
}

base::Error unavailable(std::string_view which, std::string_view detail) {
  std::string text(kUnavailable);
  text.append(which).append(": ").append(detail);
  return base::err(std::move(text));
}

base::Error refused(std::string_view which, long status) {
  std::string text(kUnavailable);
  text.append(which).append(" HTTP ").append(std::to_string(status));
  return base::err(std::move(text));
}

}  // namespace

base::Result<TurnReply> deliver_turn(std::string_view secret, const Turn& turn, const DeliveryOptions& options) {
  // The wall clock, once.
  const auto now = options.clock ? options.clock() : std::chrono::system_clock::now();
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) return base::err(std::string(kClockError));
  const int64_t issued_at = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();

  // The token and the two requests' bodies. The texts of a read
  // turn are always UTF-8, so the writers do not fail for one.
  auto token = make_session_token(secret, turn, issued_at);
  auto ensure_body = write_session_ensure(turn);
  auto message_body = write_gateway_message(turn);
  if (!token.ok() || !ensure_body.ok() || !message_body.ok()) {
    return unavailable("ensure", "the request could not be built");
  }
  const std::string authorization = "Authorization: Bearer " + *token;

  // One client for both requests.
  platform::http::LoopbackClient client;

  // The session request; its answer's body is never looked at.
  {
    StatusOnly sink;
    auto answer = client.request(
        post(options, kEnsurePath, {authorization, "Content-Type: application/json"}, std::move(*ensure_body)), sink);
    if (!answer.ok()) return unavailable("ensure", answer.error());
    if (answer->status != 200) return refused("ensure", answer->status);
  }

  // The message request with the same token.
  ReplyBody sink;
  auto answer = client.request(post(options, kMessagePath,
                                    {authorization, "X-Morvane-Tool-Grant: " + turn.tool_grant,
                                     "X-Morvane-Model: " + turn.model, "Content-Type: application/json"},
                                    std::move(*message_body)),
                               sink);
  if (!answer.ok()) {
    // Past a 200 head every failure (time-out, broken connection, a body
    // over the limit) is the reply's.
    if (sink.head_seen()) return base::err(std::string(kInvalidReply));
    return unavailable("message", answer.error());
  }
  if (answer->status != 200) return refused("message", answer->status);

  // The reply.
  return accept_reply(sink.reading(), turn.turn);
}

}  // namespace local_sandbox
