// Reads arbitrary bytes as the gateway's reply body, whole and as a stream:
// both must agree; an accepted reply must be written, and its text must read
// back as one JSON value. Nothing may crash or throw.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "local_sandbox/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto whole = local_sandbox::read_gateway_reply(text);
  std::istringstream stream{std::string(text)};
  auto streamed = local_sandbox::parse_reply(stream);
  if (whole.ok() != streamed.ok()) std::abort();
  if (!whole.ok()) return 0;
  if (whole->turn != streamed->turn || whole->content != streamed->content || whole->steps != streamed->steps) {
    std::abort();
  }
  const uint32_t turn = whole->turn;
  auto accepted = local_sandbox::accept_reply(std::move(whole), turn);
  if (!accepted.ok()) return 0;
  auto written = local_sandbox::write_turn_reply(*accepted);
  if (!written.ok()) std::abort();
  auto back = base::read_json(*written);
  if (!back.ok() || back->value["content"] != accepted->content || back->value["steps"] != accepted->steps) {
    std::abort();
  }
  return 0;
}
