#pragma once
// The gateway's answer to a turn: reading it (one strict pass over the
// parser's events; members of other keys skipped at any depth and never
// held), accepting it for the turn that was sent, and writing what the page
// receives. Every failure of a reply is "invalid_reply" to the page; the
// reading's own detail exists only for tests.
//
// Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "base/result.h"

namespace local_sandbox {

inline constexpr std::string_view kInvalidReply = "invalid_reply";
// The most bytes a reply body may have.
inline constexpr std::size_t kReplyMaxBytes = 10'485'760;
// The deepest level a kept container may sit at; the reply's own object or
// array is level 1.
inline constexpr std::size_t kReplyMaxDepth = 127;

struct Reply {
  uint32_t turn = 0;
  std::string content;
  nlohmann::json steps;  // null when the reply has none
};

struct TurnReply {
  std::string content;
  nlohmann::json steps = nlohmann::json::array();
};

// Reads one JSON text as a `Reply`: an object by key ("turn", "content",
// "steps"; others skipped, any of the three repeated fails) or an array by
// position (2 or 3 elements). A byte-order mark, a NUL byte, trailing bytes
// and nesting past kReplyMaxDepth fail. Both forms of input accept and
// refuse the same texts.
base::Result<Reply> parse_reply(std::string_view text);
base::Result<Reply> parse_reply(std::istream& stream);

// The message answer's body read as a `Reply`; over kReplyMaxBytes fails.
base::Result<Reply> read_gateway_reply(std::string_view body);

// "invalid_reply" for a failed reading, another turn number or a content
// that is blank by Unicode White_Space; else the content untrimmed and the
// steps when they are an array (an empty array otherwise).
base::Result<TurnReply> accept_reply(base::Result<Reply> reading, uint32_t sent_turn);

// {"content":...,"steps":[...]}, compact.
void write_turn_reply(base::JsonWriter& writer, const TurnReply& reply);
base::Result<std::string> write_turn_reply(const TurnReply& reply);

}  // namespace local_sandbox
