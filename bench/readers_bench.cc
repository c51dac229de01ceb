// Readers of outside input at four sizes, from 16 KiB to the reader's limit,
// on shapes that punish a step whose cost grows faster than its input: keys
// in descending and in shuffled order, many members, many faulty members
// (under ordinary names, and under names made to share one hash of the
// standard library), deep members that are skipped, many short strings.
// Each round times every size once, in turn; the line gives the time per
// byte at the smallest and the largest size (medians of the rounds) and the
// ratio largest / smallest per round, as min / median / max, with its goal.
// Beside them, the member-wise reader's keyed map of faulty names against
// the same map under the standard library's hash.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <simdjson.h>

#include "base/json_reader.h"
#include "base/name_hash.h"
#include "bench/pairs.h"
#include "local_sandbox/reply.h"
#include "one_hash_names.h"

namespace {

constexpr double kGoal = 1.5;
constexpr int kRounds = 5;

volatile std::size_t g_sink;

void fail(const std::string& what) {
  std::fprintf(stderr, "readers_bench: %s\n", what.c_str());
  std::exit(1);
}

// A key of a fixed width, so that the keys' order is the numbers' order.
std::string key_of(std::size_t i) {
  std::string n = std::to_string(i);
  return "k" + std::string(n.size() < 9 ? 9 - n.size() : 0, '0') + n;
}

// The members `"<key>":<value>` joined, as many as fit in `bytes`;
// `order` gives the key of the i-th member of `count`.
template <class Value>
std::string members(std::size_t bytes, const std::function<std::size_t(std::size_t, std::size_t)>& order, Value value) {
  std::size_t count = bytes / 16 + 1;
  for (;;) {
    std::string out;
    out.reserve(bytes + 64);
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out += ',';
      out += '"';
      out += key_of(order(i, count));
      out += "\":";
      out += value(i);
    }
    if (out.size() <= bytes || count == 1) return out;
    count = std::max<std::size_t>(1, count * bytes / out.size() - 1);
  }
}

// "a","a",... about `bytes` long.
std::string short_strings(std::size_t bytes) {
  std::string list;
  while (list.size() + 4 < bytes) list += list.empty() ? "\"a\"" : ",\"a\"";
  return list;
}

std::size_t ascending(std::size_t i, std::size_t) { return i; }
std::size_t descending(std::size_t i, std::size_t count) { return count - 1 - i; }
// Every key once, in an order without runs (a multiplier prime to count).
std::size_t shuffled(std::size_t i, std::size_t count) {
  std::size_t step = 7919;
  while (count % step == 0) step += 2;
  return (i * step) % count;
}

struct Shape {
  const char* label;
  // The input of about `bytes` bytes.
  std::function<std::string(std::size_t)> make;
};

struct Reader {
  const char* label;
  std::vector<std::size_t> sizes;  // the first 16 KiB, the last the reader's limit
  // Reads the input; false when the reading's outcome is not the one the
  // shape is made for.
  std::function<bool(const std::string&)> read;
  std::vector<Shape> shapes;
};

// A call slower than this ends the shape's line: the step that grows is
// plain, and the larger sizes would take hours.
constexpr double kSlowCallSeconds = 2.0;

// Seconds of the fastest of the runs of `call` in 20 ms (at least two): a
// run that another process interrupted does not count.
double fastest_seconds(const std::function<void()>& call) {
  using Clock = std::chrono::steady_clock;
  int calls = 0;
  const auto start = Clock::now();
  double fastest = 1e300, elapsed = 0;
  do {
    const auto before = Clock::now();
    call();
    const auto after = Clock::now();
    fastest = std::min(fastest, std::chrono::duration<double>(after - before).count());
    ++calls;
    elapsed = std::chrono::duration<double>(after - start).count();
  } while ((elapsed < 0.02 || calls < 2) && elapsed < kSlowCallSeconds);
  return fastest;
}

// The fastest call of `read` on `input`.
double seconds_per_call(const Reader& reader, const std::string& input) {
  return fastest_seconds([&] {
    if (!reader.read(input)) fail(std::string(reader.label) + ": unexpected outcome");
  });
}

std::string size_text(std::size_t bytes) {
  char buf[32];
  if (bytes >= (1u << 20)) {
    std::snprintf(buf, sizeof buf, "%.0f MiB", bytes / 1048576.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f KiB", bytes / 1024.0);
  }
  return buf;
}

void run(const Reader& reader) {
  for (const Shape& shape : reader.shapes) {
    std::vector<std::string> inputs;
    for (std::size_t bytes : reader.sizes) {
      // Room for the text around the members.
      inputs.push_back(shape.make(bytes - 256));
      if (inputs.back().size() > reader.sizes.back()) fail(std::string(shape.label) + ": input too long");
    }
    std::vector<std::vector<double>> per_byte(inputs.size());
    std::vector<double> ratios;
    bool slow = false;
    for (const std::string& input : inputs) {
      // Warm-up, and the guard against a step that grows plainly.
      const double once = seconds_per_call(reader, input);
      if (once > kSlowCallSeconds) {
        std::printf("  %s, %s: one call takes %.1f s at %s  <= %.2f MISSED\n", reader.label, shape.label, once,
                    size_text(input.size()).c_str(), kGoal);
        slow = true;
        break;
      }
    }
    if (slow) continue;
    for (int r = 0; r < kRounds; ++r) {
      for (std::size_t s = 0; s < inputs.size(); ++s) {
        per_byte[s].push_back(seconds_per_call(reader, inputs[s]) * 1e9 / static_cast<double>(inputs[s].size()));
      }
      ratios.push_back(per_byte.back().back() / per_byte.front().back());
    }
    const std::vector<double> sorted_ratios = [&] {
      std::vector<double> v = ratios;
      std::sort(v.begin(), v.end());
      return v;
    }();
    const double median = bench::median_of(ratios);
    std::string sizes;
    for (std::size_t s = 0; s < inputs.size(); ++s) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%s%s %.2f", s == 0 ? "" : ", ", size_text(inputs[s].size()).c_str(),
                    bench::median_of(per_byte[s]));
      sizes += buf;
    }
    std::printf("  %s, %s: ns/byte %s; largest / smallest %.3f %.3f %.3f  <= %.2f %s\n", reader.label, shape.label,
                sizes.c_str(), sorted_ratios.front(), median, sorted_ratios.back(), kGoal,
                median <= kGoal ? "met" : "MISSED");
    std::fflush(stdout);
  }
}

// The reply: an object of the reply's members around `steps` and `others`.
std::string reply_with(const std::string& steps, const std::string& others = "") {
  return R"({"turn":7,"content":"It builds.",)" + others + R"("steps":[)" + steps + "]}";
}

bool reply_reads(const std::string& body) {
  auto reading = local_sandbox::read_gateway_reply(body);
  if (!reading.ok()) return false;
  g_sink = reading->steps.size();
  return true;
}

Reader reply_reader() {
  const auto number = [](std::size_t i) { return std::to_string(i); };
  return Reader{
      "gateway reply",
      {16u << 10, 256u << 10, 2u << 20, local_sandbox::kReplyMaxBytes},
      reply_reads,
      {
          {"one object, keys descending", [=](std::size_t b) { return reply_with("{" + members(b, descending, number) + "}"); }},
          {"one object, keys shuffled", [=](std::size_t b) { return reply_with("{" + members(b, shuffled, number) + "}"); }},
          {"one object, every key twice",
           [=](std::size_t b) {
             return reply_with("{" + members(b / 2, descending, number) + "," + members(b / 2, shuffled, number) + "}");
           }},
          {"many skipped members", [=](std::size_t b) { return reply_with("1", members(b, ascending, number) + ","); }},
          {"a skipped member nested to the end",
           [](std::size_t b) {
             const std::size_t depth = (b - 64) / 2;
             return reply_with("1", "\"x\":" + std::string(depth, '[') + std::string(depth, ']') + ",");
           }},
          {"skipped members 2,000 deep",
           [](std::size_t b) {
             const std::string deep = std::string(2000, '[') + std::string(2000, ']');
             std::string others;
             for (std::size_t i = 0; others.size() + deep.size() + 96 < b; ++i) others += "\"" + key_of(i) + "\":" + deep + ",";
             return reply_with("1", others);
           }},
          {"many short strings", [](std::size_t b) { return reply_with(short_strings(b - 96)); }},
      }};
}

// simdjson's DOM parse alone of the same bodies, with a parser made for
// each text as the reply's reader makes one for a text past 1 MiB: the
// floor of the reply's lines, which shows how much of their growth is the
// parser's own room in fresh memory.
Reader reply_floor() {
  Reader floor = reply_reader();
  floor.label = "floor of the gateway reply (one DOM parse, fresh parser)";
  floor.read = [](const std::string& body) {
    simdjson::dom::parser parser;
    if (parser.allocate(body.size(), body.size() / 2 + 2) != simdjson::SUCCESS) return false;
    simdjson::dom::element root;
    if (parser.parse(body).get(root) != simdjson::SUCCESS) return false;
    g_sink = body.size();
    return true;
  };
  return floor;
}

// Faulty members, as many as fit in `bytes`, under the names of 16 chunks
// that share one standard-library hash, or (`ordinary`) under names of
// the same lengths that do not: the same bytes but for the names' letters.
std::string faulty_members(std::size_t bytes, bool ordinary) {
  static const std::vector<std::string> names = one_hash_names::names(std::size_t{1} << 16);
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string name = one_hash_names::json_name(names[i]);
    if (ordinary) {
      const std::string key = key_of(i);
      name = "\"" + key + std::string(name.size() - key.size() - 2, 'x') + "\"";
    }
    if (out.size() + name.size() + 10 > bytes) break;
    if (i > 0) out += ',';
    out += name + R"(:"\ud800")";
  }
  return out;
}

// Faulty members under short names, and under the ordinary names of
// faulty_members.
std::string faulty_short_names(std::size_t bytes) {
  return "{" + members(bytes, ascending, [](std::size_t) { return std::string(R"("\ud800")"); }) + "}";
}
std::string faulty_ordinary_names(std::size_t bytes) { return "{" + faulty_members(bytes, true) + "}"; }

// A page call's body read member by member.
Reader members_reader() {
  const auto number = [](std::size_t i) { return std::to_string(i); };
  return Reader{
      "page call body (read_json_members)",
      {16u << 10, 256u << 10, 2u << 20, 8u << 20},
      [](const std::string& text) {
        auto got = base::read_json_members(text);
        if (!got.ok()) return false;
        g_sink = got->faults.size();
        return true;
      },
      {
          {"keys descending", [=](std::size_t b) { return "{" + members(b, descending, number) + "}"; }},
          {"keys shuffled", [=](std::size_t b) { return "{" + members(b, shuffled, number) + "}"; }},
          {"many faulty members", faulty_short_names},
          {"many faulty members, names of one standard hash",
           [](std::size_t b) { return "{" + faulty_members(b, false) + "}"; }},
          {"many faulty members, ordinary names of the same lengths", faulty_ordinary_names},
          {"members nested too deep",
           [](std::size_t b) {
             const std::string deep = std::string(200, '[') + std::string(200, ']');
             std::string out = "{";
             for (std::size_t i = 0; out.size() + deep.size() + 32 < b; ++i) {
               out += (i == 0 ? "\"" : ",\"") + key_of(i) + "\":" + deep;
             }
             return out + "}";
           }},
          {"many short strings", [](std::size_t b) { return "{\"v\":[" + short_strings(b - 32) + "]}"; }},
      }};
}

// The member-wise reader keeps its faults' names in a keyed map, one insert
// (or a look-up of an earlier fault of the name) per faulty member.
// That work alone, in the keyed map and in the same map under the standard hash,
// is timed in each round beside the reader on the same input
// (not for names of one standard hash, which that map keeps in one bucket);
// the reader's time less the keyed work plus the standard work is what the
// reader took with the standard hash. The line gives that ratio per round
// (keyed / standard, min / median / max) beside how far the reader's own
// rounds spread (slowest / fastest), its noise.
template <class Map>
void keep_fault_names(const std::vector<std::string>& names) {
  Map live;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!live.try_emplace(names[i], i).second) fail("fault names: a name twice");
  }
  g_sink = live.size();
}

void fault_names_against_the_standard_hash() {
  constexpr std::size_t kBytes = 2u << 20;
  const Shape shapes[] = {
      {"many faulty members", faulty_short_names},
      {"many faulty members, ordinary names of the same lengths", faulty_ordinary_names},
  };
  for (const Shape& shape : shapes) {
    const std::string input = shape.make(kBytes - 256);
    auto read = base::read_json_members(input);
    if (!read.ok() || read->faults.empty()) fail(std::string(shape.label) + ": no faults");
    std::vector<std::string> names;
    for (const auto& [name, fault] : read->faults) names.push_back(name);
    const auto reader = [&] { g_sink = base::read_json_members(input)->faults.size(); };
    const auto keyed = [&] { keep_fault_names<base::NameMap<std::size_t>>(names); };
    const auto standard = [&] { keep_fault_names<std::unordered_map<std::string, std::size_t>>(names); };
    std::vector<double> ratios, readers, keyed_ns, standard_ns;
    for (int r = 0; r < 2 * kRounds; ++r) {
      // The keyed work first in even rounds, last in odd ones.
      double k = r % 2 == 0 ? fastest_seconds(keyed) : 0;
      const double s = fastest_seconds(standard);
      const double whole = fastest_seconds(reader);
      if (r % 2 == 1) k = fastest_seconds(keyed);
      ratios.push_back(whole / (whole - k + s));
      readers.push_back(whole);
      keyed_ns.push_back(k * 1e9 / static_cast<double>(names.size()));
      standard_ns.push_back(s * 1e9 / static_cast<double>(names.size()));
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("  page call body (read_json_members), %s, %s, %zu faults: with the keyed map / with the standard"
                " %.3f %.3f %.3f (noise: the reader's rounds spread %.3f); per fault the keyed map %.0f ns, the"
                " standard %.0f ns, the reader %.0f ns\n",
                shape.label, size_text(input.size()).c_str(), names.size(), ratios.front(), bench::median_of(ratios),
                ratios.back(), *std::max_element(readers.begin(), readers.end()) /
                                   *std::min_element(readers.begin(), readers.end()),
                bench::median_of(keyed_ns), bench::median_of(standard_ns),
                bench::median_of(readers) * 1e9 / static_cast<double>(names.size()));
    std::fflush(stdout);
  }
}

// The strict reader under the CLI program's answers, the release manifest
// and the import file.
Reader strict_reader() {
  const auto number = [](std::size_t i) { return std::to_string(i); };
  return Reader{
      "strict reader (read_json)",
      {16u << 10, 256u << 10, 2u << 20, 8u << 20},
      [](const std::string& text) {
        auto got = base::read_json(text);
        if (!got.ok()) return false;
        g_sink = got->value.size();
        return true;
      },
      {
          {"keys descending", [=](std::size_t b) { return "{" + members(b, descending, number) + "}"; }},
          {"every key twice",
           [=](std::size_t b) { return "{" + members(b / 2, descending, number) + "," + members(b / 2, shuffled, number) + "}"; }},
          {"many short strings", [](std::size_t b) { return "[" + short_strings(b - 32) + "]"; }},
      }};
}

}  // namespace

int main() {
  std::printf("readers of outside input: time per byte at 16 KiB and at the limit\n");
  run(reply_reader());
  run(reply_floor());
  run(members_reader());
  fault_names_against_the_standard_hash();
  run(strict_reader());
  return 0;
}
