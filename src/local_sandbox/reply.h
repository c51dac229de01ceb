#pragma once
// The gateway's answer to a turn: reading it, accepting it for the turn that
// was sent, and writing what the page receives. The reading is one parse of
// the body by simdjson's DOM parser, which holds the whole text to the JSON
// grammar (structure, UTF-8, escapes, numbers) at any depth the text can
// reach, then one walk of the reply's own container that checks the reply's
// rules and writes the steps as the page will get them (compact, members in
// byte order of their keys, the last of equal keys kept, numbers and strings
// in the reply writer's form). Members of other keys are judged by the parse
// alone and never walked. Every failure of a reply is "invalid_reply" to the
// page; the reading's own detail exists only for tests, and a fault of the
// grammar is named before any fault of the reply's rules.
//
// Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "base/result.h"

namespace local_sandbox {

inline constexpr std::string_view kInvalidReply = "invalid_reply";
// The most bytes a reply body may have.
inline constexpr std::size_t kReplyMaxBytes = 10'485'760;
// The deepest level a kept container may sit at; the reply's own object or
// array is level 1.
inline constexpr std::size_t kReplyMaxDepth = 127;

// How the reader's messages name the reply: as a whole, and when an array
// of it ends early.
inline constexpr std::string_view kReplyType = "struct Reply";
inline constexpr std::string_view kReplyLength = "struct Reply with 3 elements";

struct Reply {
  uint32_t turn = 0;
  std::string content;
  // The steps value as compact JSON text in the writer's form; "null" when
  // the reply has none.
  std::string steps = "null";
};

struct TurnReply {
  std::string content;
  // The steps array as compact JSON text in the writer's form.
  std::string steps = "[]";
};

// Reads one JSON text as a `Reply`: an object by key ("turn", "content",
// "steps"; others skipped, any of the three repeated fails) or an array by
// position (2 or 3 elements). A byte-order mark, a NUL byte, trailing bytes
// and nesting past kReplyMaxDepth fail.
base::Result<Reply> parse_reply(std::string_view text);

// The message answer's body read as a `Reply`; over kReplyMaxBytes fails.
base::Result<Reply> read_gateway_reply(std::string_view body);

// read_gateway_reply fed as the body arrives: append() takes each piece
// into the reader's own buffer, in the parser's form (room for its padding
// behind the text), and finish() reads the whole. A body past max_bytes
// fails at finish(), and nothing more of it is kept. Accepts and refuses
// exactly what read_gateway_reply does. One thread at a time.
class GatewayReplyReader {
 public:
  explicit GatewayReplyReader(std::size_t max_bytes = kReplyMaxBytes);

  // The body's announced length: room for it is made once.
  void reserve(std::size_t length);
  void append(std::string_view piece);
  // Once; a second call fails.
  base::Result<Reply> finish();

 private:
  std::size_t max_bytes_;
  std::string text_;
  bool too_large_ = false;
  bool finished_ = false;
};

// "invalid_reply" for a failed reading, another turn number or a content
// that is blank by Unicode White_Space; else the content untrimmed and the
// steps when they are an array (an empty array otherwise).
base::Result<TurnReply> accept_reply(base::Result<Reply> reading, uint32_t sent_turn);

// {"content":...,"steps":[...]}, compact. Fails for a content that is not
// valid UTF-8. Given the reply to keep, the text is made in the steps' own
// buffer.
void write_turn_reply(base::JsonWriter& writer, const TurnReply& reply);
void write_turn_reply(base::JsonWriter& writer, TurnReply&& reply);
base::Result<std::string> write_turn_reply(const TurnReply& reply);
base::Result<std::string> write_turn_reply(TurnReply&& reply);

}  // namespace local_sandbox
