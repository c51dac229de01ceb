#include "base/json_reader.h"

#include "base/ascii.h"

#include <string>
#include <utility>
#include <vector>

namespace base {
namespace {

using nlohmann::json;

// Builds the value from the parser's events. The parser itself keeps its
// nesting in a bit vector, so depth costs no stack; this builder keeps its
// own stack of open containers.
class DomBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit DomBuilder(const JsonReadOptions& options) : options_(options) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(number_integer_t v) { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(json(v)); }
  bool string(string_t& v) { return put(json(std::move(v))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    if (skipping_ > 0) return true;
    auto& object = *stack_.back()->get_ptr<json::object_t*>();
    auto found = object.find(name);
    if (found != object.end()) {
      document_.has_duplicate_keys = true;
      if (options_.refuse_duplicate_keys) return fail("duplicate member name");
      found->second = nullptr;
      slot_ = &found->second;
      return true;
    }
    slot_ = &object.emplace(std::move(name), nullptr).first->second;
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& ex) {
    if (!error_.empty()) return false;
    position += options_.position_base;
    if (ex.id == 406) {
      error_ = "number out of range at byte " + std::to_string(position);
      return false;
    }
    // nlohmann's message without its prefix and without the quoted input.
    std::string detail = ex.what();
    if (size_t dash = detail.find(" - "); dash != std::string::npos) detail.erase(0, dash + 3);
    if (size_t quote = detail.find("; last read:"); quote != std::string::npos) detail.erase(quote);
    if (size_t open = detail.find("] "); open != std::string::npos && detail.front() == '[') detail.erase(0, open + 2);
    error_ = "invalid JSON at byte " + std::to_string(position) + ": " + detail;
    return false;
  }

  const std::string& error() const { return error_; }
  JsonDocument take() { return std::move(document_); }

 private:
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  // Where the next value goes: the root, the end of the open array, or the
  // member slot named by the last key.
  json* place(json value) {
    if (stack_.empty()) {
      document_.value = std::move(value);
      return &document_.value;
    }
    json* top = stack_.back();
    if (top->is_array()) {
      auto& array = *top->get_ptr<json::array_t*>();
      array.push_back(std::move(value));
      return &array.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  bool put(json value) {
    if (skipping_ > 0) return true;
    place(std::move(value));
    return true;
  }

  bool open(json container) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (stack_.size() >= options_.max_depth) {
      if (!options_.skip_too_deep) return fail(kJsonNestingTooDeep);
      document_.skipped_too_deep = true;
      place(json(nullptr));
      skipping_ = 1;
      return true;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  const JsonReadOptions& options_;
  JsonDocument document_;
  std::vector<json*> stack_;
  json* slot_ = nullptr;
  std::size_t skipping_ = 0;  // open containers inside a skipped one, itself included
  std::string error_;
};

}  // namespace

bool has_byte_order_mark(std::string_view text) { return text.substr(0, 3) == "\xEF\xBB\xBF"; }

Result<void> check_json_text(std::string_view text) {
  // nlohmann skips a byte-order mark by itself; outside JSON has none.
  if (has_byte_order_mark(text)) return err("byte-order mark before the value");
  if (text.find_first_not_of(ascii::kJsonBlanks) == std::string_view::npos) return err("empty input");
  // nlohmann's lexer takes a NUL byte for the end of the input, which would
  // let anything follow one; no JSON text holds a raw NUL.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return err("invalid JSON at byte " + std::to_string(nul) + ": NUL byte");
  }
  return ok();
}

Result<JsonDocument> read_json(std::string_view text, const JsonReadOptions& options) {
  TRY_VOID(check_json_text(text));
  try {
    DomBuilder builder(options);
    const bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, /*strict=*/true);
    if (!ok) return err(builder.error().empty() ? std::string("invalid JSON") : builder.error());
    return builder.take();
  } catch (const std::bad_alloc&) {
    return err("out of memory");
  } catch (...) {
    return err("invalid JSON");
  }
}

}  // namespace base
