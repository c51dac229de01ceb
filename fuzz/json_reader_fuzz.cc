// The strict JSON reader against a model of its rules, in each of its
// modes. The model: a byte-order mark, blank input and a NUL byte are
// refused; otherwise the text reads exactly when the JSON library's own
// parser takes it, and not nested deeper than the mode allows (unless the
// mode skips what is too deep), and with no repeated member name where the
// mode refuses them. What is read is the library's value, with every
// container below the allowed depth made null when skipped; repeated names
// are reported exactly when the text has more member names than the
// objects have members.
//
// A value read also writes back (base/json_value_writer.h) to a text that
// reads as the same value and writes the same text again; and every node
// of it is found by the pointer that names it, and each of its texts, taken
// for a pointer, finds what the library's own look-up finds. Read member by
// member, a text keeps every member that reads and none that does not.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/json_value_writer.h"
#include "fuzz_check.h"
#include "fuzz_json.h"

namespace {

using nlohmann::json;

using fuzz::same_value;

// Member names of the objects not nested deeper than `max_depth`, counted
// as the parser meets them.
struct NameCounter : nlohmann::json_sax<json> {
  explicit NameCounter(std::size_t max) : max_depth(max) {}
  std::size_t max_depth;
  std::size_t depth = 0;
  std::size_t names = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { ++depth; return true; }
  bool end_object() override { --depth; return true; }
  bool start_array(std::size_t) override { ++depth; return true; }
  bool end_array() override { --depth; return true; }
  bool key(string_t&) override {
    if (depth <= max_depth) ++names;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// The deepest container's depth (the outermost is 1; a scalar is 0).
std::size_t depth_of(const json& v) {
  if (!v.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const json& child : v) deepest = std::max(deepest, depth_of(child));
  return deepest + 1;
}

// Members of the objects at depth `max_depth` or above.
std::size_t members_within(const json& v, std::size_t max_depth, std::size_t depth = 1) {
  if (!v.is_structured() || depth > max_depth) return 0;
  std::size_t n = v.is_object() ? v.size() : 0;
  for (const json& child : v) n += members_within(child, max_depth, depth + 1);
  return n;
}

// `v` with each container deeper than `max_depth` made null.
json cut_below(const json& v, std::size_t max_depth, std::size_t depth = 1) {
  if (!v.is_structured()) return v;
  if (depth > max_depth) return nullptr;
  json out = v.is_object() ? json::object() : json::array();
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = cut_below(it.value(), max_depth, depth + 1);
  } else {
    for (const json& child : v) out.push_back(cut_below(child, max_depth, depth + 1));
  }
  return out;
}

std::string pointer_token(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// Every node is found by its own pointer.
void check_pointers(const json& root, const json& node, const std::string& pointer, std::size_t& budget) {
  if (budget == 0) return;
  --budget;
  FUZZ_CHECK(base::json_pointer_find(root, pointer) == &node);
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      check_pointers(root, it.value(), pointer + "/" + pointer_token(it.key()), budget);
    }
  } else if (node.is_array()) {
    for (std::size_t i = 0; i < node.size(); ++i) check_pointers(root, node[i], pointer + "/" + std::to_string(i), budget);
  }
}

// The library's look-up of a pointer; nullptr where it refuses or finds
// nothing.
const json* library_find(const json& root, std::string_view pointer) {
  try {
    const json::json_pointer p{std::string(pointer)};
    if (!root.contains(p)) return nullptr;
    return &root.at(p);
  } catch (const json::exception&) {
    return nullptr;
  }
}

void check_texts_as_pointers(const json& root, const json& node, std::size_t& budget) {
  if (budget == 0) return;
  if (node.is_string()) {
    --budget;
    const std::string& pointer = *node.get_ptr<const std::string*>();
    FUZZ_CHECK(base::json_pointer_find(root, pointer) == library_find(root, pointer));
  } else if (node.is_structured()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (node.is_object() && budget > 0) {
        --budget;
        FUZZ_CHECK(base::json_pointer_find(root, it.key()) == library_find(root, it.key()));
      }
      check_texts_as_pointers(root, it.value(), budget);
    }
  }
}

void check_mode(std::string_view text, const base::JsonReadOptions& options) {
  const auto got = base::read_json(text, options);

  const bool refused_before = base::has_byte_order_mark(text) ||
                              text.find_first_not_of(" \t\n\r") == std::string_view::npos ||
                              text.find('\0') != std::string_view::npos;
  if (refused_before) {
    FUZZ_CHECK(!got.ok());
    return;
  }
  const json library = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (library.is_discarded()) {
    FUZZ_CHECK(!got.ok() && !got.error().empty());
    return;
  }
  const bool too_deep = depth_of(library) > options.max_depth;
  NameCounter counter(options.skip_too_deep ? options.max_depth : SIZE_MAX);
  FUZZ_CHECK(json::sax_parse(text, &counter));
  const bool repeated = counter.names > members_within(library, options.skip_too_deep ? options.max_depth : SIZE_MAX);
  const bool refused = (too_deep && !options.skip_too_deep) || (repeated && options.refuse_duplicate_keys);
  FUZZ_CHECK(got.ok() == !refused);
  if (!got.ok()) {
    if (too_deep && !options.skip_too_deep && !repeated) FUZZ_CHECK(got.error() == base::kJsonNestingTooDeep);
    return;
  }
  FUZZ_CHECK(got->has_duplicate_keys == repeated);
  FUZZ_CHECK(got->skipped_too_deep == too_deep);
  FUZZ_CHECK(same_value(got->value, too_deep ? cut_below(library, options.max_depth) : library));
}

// Member by member: a text that reads whole (nothing nested too deep) reads
// the same with no fault, one refused as written fails with read_json's
// error, and otherwise a member that did not read is never among those kept.
void check_members(std::string_view text) {
  constexpr std::size_t kDepth = 4;
  base::JsonReadOptions whole;
  whole.max_depth = kDepth;
  whole.skip_too_deep = true;
  auto doc = base::read_json(text, whole);
  auto members = base::read_json_members(text, kDepth);
  if (doc.ok() && !doc->skipped_too_deep) {
    FUZZ_CHECK(members.ok() && members->value == doc->value && members->faults.empty());
  } else if (!members.ok()) {
    FUZZ_CHECK(!doc.ok() && members.error() == doc.error());
  } else {
    FUZZ_CHECK(members->value.is_object());
    for (const auto& [name, error] : members->faults) FUZZ_CHECK(!members->value.contains(name));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::JsonReadOptions options;
  check_mode(text, options);
  options.max_depth = 4;
  options.refuse_duplicate_keys = true;
  check_mode(text, options);
  options.refuse_duplicate_keys = false;
  options.skip_too_deep = true;
  check_mode(text, options);
  check_members(text);

  auto doc = base::read_json(text);
  if (!doc.ok()) return 0;
  auto written = base::write_json_value(doc->value);
  FUZZ_CHECK(written.ok());
  auto again = base::read_json(*written);
  FUZZ_CHECK(again.ok() && same_value(again->value, doc->value, /*exact=*/false) && !again->has_duplicate_keys);
  auto rewritten = base::write_json_value(again->value);
  FUZZ_CHECK(rewritten.ok() && *rewritten == *written);

  std::size_t budget = 256;
  check_pointers(doc->value, doc->value, "", budget);
  // The texts of the value, each taken for a pointer.
  std::size_t texts = 64;
  check_texts_as_pointers(doc->value, doc->value, texts);
  return 0;
}
