// Reads arbitrary bytes as the gateway's reply body, whole and as it
// arrives in pieces (both must give the same reading or the same failure),
// and holds the outcome against the strict generic reader: whatever the reply reader accepts, the
// strict reader accepts too, with the same turn and content, and steps that
// the generic value writer writes to the very same bytes; a text the strict
// reader takes without repeated names, of the reply's shape, is accepted.
// An accepted reply must be written, and its text must read back as one
// JSON value. Nothing may crash or throw.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/json_value_writer.h"
#include "local_sandbox/reply.h"

namespace {

using nlohmann::json;

// Levels of containers in `v`, `v` itself included (0 for a scalar).
std::size_t depth_of(const json& v) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json*, std::size_t>> stack{{&v, 1}};
  while (!stack.empty()) {
    auto [at, level] = stack.back();
    stack.pop_back();
    if (!at->is_structured()) continue;
    if (level > deepest) deepest = level;
    for (const json& child : *at) stack.emplace_back(&child, level + 1);
  }
  return deepest;
}

struct Fields {
  const json* turn = nullptr;
  const json* content = nullptr;
  json steps;
};

// The reply's fields in the generic value, when it has the reply's form.
bool fields_of(const json& v, Fields& f) {
  if (v.is_object()) {
    if (!v.contains("turn") || !v.contains("content")) return false;
    f.turn = &v["turn"];
    f.content = &v["content"];
    if (v.contains("steps")) f.steps = v["steps"];
    return true;
  }
  if (!v.is_array() || v.size() < 2 || v.size() > 3) return false;
  f.turn = &v[0];
  f.content = &v[1];
  if (v.size() == 3) f.steps = v[2];
  return true;
}

bool valid_fields(const Fields& f) {
  return f.turn->is_number_unsigned() && f.turn->get<uint64_t>() <= std::numeric_limits<uint32_t>::max() &&
         f.content->is_string() && depth_of(f.steps) + 1 <= local_sandbox::kReplyMaxDepth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto reading = local_sandbox::read_gateway_reply(text);
  {
    // Pieces of 1 to 16 bytes, the size taken from the first byte.
    const std::size_t piece = size == 0 ? 1 : (data[0] % 16) + 1;
    local_sandbox::GatewayReplyReader pieces;
    for (std::size_t at = 0; at < size; at += piece) pieces.append(text.substr(at, piece));
    auto streamed = pieces.finish();
    if (streamed.ok() != reading.ok()) std::abort();
    if (!reading.ok() && streamed.error() != reading.error()) std::abort();
    if (reading.ok() && (streamed->turn != reading->turn || streamed->content != reading->content ||
                         streamed->steps != reading->steps)) {
      std::abort();
    }
  }
  base::JsonReadOptions options;
  options.max_depth = std::numeric_limits<std::size_t>::max();
  auto generic = base::read_json(text, options);
  Fields fields;
  const bool shaped = generic.ok() && fields_of(generic->value, fields);
  if (reading.ok()) {
    if (!shaped || !valid_fields(fields)) std::abort();
    if (reading->turn != fields.turn->get<uint64_t>() || reading->content != fields.content->get<std::string>()) {
      std::abort();
    }
    auto steps = base::write_json_value(fields.steps);
    if (!steps.ok() || reading->steps != *steps) std::abort();
  } else if (shaped && !generic->has_duplicate_keys && valid_fields(fields)) {
    std::abort();
  }
  if (!reading.ok()) return 0;
  const uint32_t turn = reading->turn;
  auto accepted = local_sandbox::accept_reply(std::move(reading), turn);
  if (!accepted.ok()) return 0;
  auto written = local_sandbox::write_turn_reply(*accepted);
  if (!written.ok()) std::abort();
  auto back = base::read_json(*written);
  if (!back.ok() || back->value["content"] != accepted->content || !back->value["steps"].is_array() ||
      *base::write_json_value(back->value["steps"]) != accepted->steps) {
    std::abort();
  }
  return 0;
}
