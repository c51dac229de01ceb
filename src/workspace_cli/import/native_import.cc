#include "workspace_cli/import/native_import.h"

#include <array>
#include <cstdint>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "command/args.h"
#include "command/record_names.h"

namespace workspace_cli {

namespace {

using command::duplicate_field_message;
using command::invalid_type_message;
using command::kExpectMap;
using command::kExpectSequence;
using command::kExpectString;
using command::long_array_message;
using command::missing_field_message;
using command::RecordNames;
using command::short_array_message;
using command::text_position_suffix;
using command::unknown_field_message;

// The reader's description of a value met in the text.
template <class T>
std::string describe(T value) {
  return command::describe_json_value(nlohmann::json(value));
}

// Where the next value of the document goes.
enum class Field : uint8_t {
  kTop,
  kEndpoints, kPlugins, kMcpServers, kRuntimeAuth,
  kEpName, kEpBaseUrl, kEpModel, kEpApiKey, kEpApiKeyEnv,
  kMcpCommand, kMcpArgs, kMcpEnv,
  kAuthMode, kAuthSource, kAuthModel,
  kEndpointElement, kPluginElement, kArgElement, kMcpValue, kAuthValue, kEnvValue,
};

enum class Kind : uint8_t { kRecord, kList, kMap, kText };
enum class Rec : uint8_t { kNativeImport, kEndpoint, kMcp, kAuth };

struct FieldInfo {
  Kind kind;
  bool null_is_absent;  // JSON null reads as "none"; otherwise it is refused
  Rec record;           // for kRecord
};

constexpr FieldInfo info(Field f) {
  switch (f) {
    case Field::kTop: return {Kind::kRecord, false, Rec::kNativeImport};
    case Field::kEndpoints: return {Kind::kList, true, {}};
    case Field::kPlugins: return {Kind::kList, true, {}};
    case Field::kMcpServers: return {Kind::kMap, true, {}};
    case Field::kRuntimeAuth: return {Kind::kMap, true, {}};
    case Field::kEpApiKey:
    case Field::kEpApiKeyEnv: return {Kind::kText, true, {}};
    case Field::kMcpArgs: return {Kind::kList, false, {}};
    case Field::kMcpEnv: return {Kind::kMap, false, {}};
    case Field::kEndpointElement: return {Kind::kRecord, false, Rec::kEndpoint};
    case Field::kMcpValue: return {Kind::kRecord, false, Rec::kMcp};
    case Field::kAuthValue: return {Kind::kRecord, false, Rec::kAuth};
    default: return {Kind::kText, false, {}};
  }
}

// The element of a list or the value of a map field.
constexpr Field element_of(Field f) {
  switch (f) {
    case Field::kEndpoints: return Field::kEndpointElement;
    case Field::kPlugins: return Field::kPluginElement;
    case Field::kMcpServers: return Field::kMcpValue;
    case Field::kRuntimeAuth: return Field::kAuthValue;
    case Field::kMcpArgs: return Field::kArgElement;
    default: return Field::kEnvValue;
  }
}

struct RecordDesc {
  RecordNames names;
  size_t count;     // fields
  size_t required;  // the first `required` fields must be given
  std::array<std::string_view, 5> keys;
  std::array<Field, 5> fields;
};

constexpr RecordDesc kRecords[] = {
    {command::kNativeImportRecord, 4, 0, {"endpoints", "plugins", "mcp_servers", "runtime_auth", ""},
     {Field::kEndpoints, Field::kPlugins, Field::kMcpServers, Field::kRuntimeAuth, Field::kTop}},
    {command::kImportedEndpointRecord, 5, 3, {"name", "base_url", "model", "api_key", "api_key_env"},
     {Field::kEpName, Field::kEpBaseUrl, Field::kEpModel, Field::kEpApiKey, Field::kEpApiKeyEnv}},
    {command::kImportedMcpRecord, 3, 1, {"command", "args", "env", "", ""},
     {Field::kMcpCommand, Field::kMcpArgs, Field::kMcpEnv, Field::kTop, Field::kTop}},
    {command::kImportedAuthRecord, 3, 2, {"mode", "source", "model", "", ""},
     {Field::kAuthMode, Field::kAuthSource, Field::kAuthModel, Field::kTop, Field::kTop}},
};

const RecordDesc& desc(Rec r) { return kRecords[static_cast<size_t>(r)]; }

std::string unknown_key_message(std::string_view key, Rec r) {
  switch (r) {
    case Rec::kNativeImport: return unknown_field_message(key, {"endpoints", "plugins", "mcp_servers", "runtime_auth"});
    case Rec::kEndpoint: return unknown_field_message(key, {"name", "base_url", "model", "api_key", "api_key_env"});
    case Rec::kMcp: return unknown_field_message(key, {"command", "args", "env"});
    case Rec::kAuth: return unknown_field_message(key, {"mode", "source", "model"});
  }
  return {};
}

std::string_view expected_text(Field f) {
  const FieldInfo i = info(f);
  switch (i.kind) {
    case Kind::kRecord: return desc(i.record).names.type;
    case Kind::kList: return kExpectSequence;
    case Kind::kMap: return kExpectMap;
    case Kind::kText: return kExpectString;
  }
  return kExpectString;
}

// A char iterator that publishes how far the reader has read, so that a
// refusal can say where it happened.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char** sink = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    *sink = p;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
  bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

class Reader {
 public:
  using json = nlohmann::json;

  explicit Reader(std::string_view text) : text_(text), cursor_(text.data()) {}

  const char** cursor() { return &cursor_; }
  bool done() const { return done_; }
  NativeImport take() && { return std::move(result_); }
  const std::string& error() const { return error_; }

  // SAX events.
  bool null() {
    Field f = Field::kTop;
    if (!next_target(f)) return false;
    const FieldInfo i = info(f);
    if (!i.null_is_absent) return refuse(invalid_type_message("null", expected_text(f)));
    return value_done();
  }
  bool boolean(bool v) { return wrong_kind(describe(v)); }
  bool number_integer(json::number_integer_t v) { return wrong_kind(describe(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return wrong_kind(describe(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return wrong_kind(describe(v)); }
  bool binary(json::binary_t&) { return wrong_kind("bytes"); }

  bool string(std::string& v) {
    Field f = Field::kTop;
    if (!next_target(f)) return false;
    if (info(f).kind != Kind::kText) {
      return refuse(invalid_type_message(describe(v), expected_text(f)));
    }
    store_text(f, v);
    return value_done();
  }

  bool start_object(std::size_t) { return start_container(true); }
  bool start_array(std::size_t) { return start_container(false); }

  bool key(std::string& k) {
    Frame& top = stack_.back();
    if (top.type == Frame::kMap) {
      map_name(top.element) = std::move(k);
      return true;
    }
    const RecordDesc& d = desc(top.record);
    for (size_t i = 0; i < d.count; ++i) {
      if (d.keys[i] != k) continue;
      if (top.seen & (1u << i)) return refuse(duplicate_field_message(k));
      top.seen |= 1u << i;
      top.pending = d.fields[i];
      return true;
    }
    return refuse(unknown_key_message(k, top.record));
  }

  bool end_object() {
    Frame top = stack_.back();
    if (top.type == Frame::kObject) {
      const RecordDesc& d = desc(top.record);
      for (size_t i = 0; i < d.required; ++i) {
        if (!(top.seen & (1u << i))) return refuse(missing_field_message(d.keys[i]));
      }
      stack_.pop_back();
      finish_record(top.record);
    } else {
      stack_.pop_back();
    }
    return value_done();
  }

  bool end_array() {
    Frame top = stack_.back();
    if (top.type == Frame::kArray) {
      const RecordDesc& d = desc(top.record);
      if (top.index < d.required) return refuse(short_array_message(top.index, d.names));
      stack_.pop_back();
      finish_record(top.record);
    } else {
      stack_.pop_back();
    }
    return value_done();
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    error_ += text_position_suffix(text_, position);
    return false;
  }

 private:
  struct Frame {
    enum Type : uint8_t { kObject, kArray, kList, kMap } type;
    Rec record = Rec::kNativeImport;  // kObject, kArray
    Field element = Field::kTop;      // kList, kMap
    Field pending = Field::kTop;      // kObject: the field whose key came last
    uint8_t index = 0;                // kArray: values read so far
    uint8_t seen = 0;                 // kObject: keys given
  };

  bool refuse(std::string message) {
    error_ = std::move(message);
    error_ += text_position_suffix(text_, static_cast<size_t>(cursor_ - text_.data()));
    return false;
  }

  bool wrong_kind(const std::string& found) {
    Field f = Field::kTop;
    if (!next_target(f)) return false;
    return refuse(invalid_type_message(found, expected_text(f)));
  }

  // The field the value that starts now belongs to.
  bool next_target(Field& f) {
    if (stack_.empty()) {
      f = Field::kTop;
      return true;
    }
    const Frame& top = stack_.back();
    switch (top.type) {
      case Frame::kObject: f = top.pending; return true;
      case Frame::kArray: {
        const RecordDesc& d = desc(top.record);
        if (top.index >= d.count) return refuse(long_array_message(top.index + 1u));
        f = d.fields[top.index];
        return true;
      }
      case Frame::kList:
      case Frame::kMap: f = top.element; return true;
    }
    return false;
  }

  bool start_container(bool object) {
    Field f = Field::kTop;
    if (!next_target(f)) return false;
    const FieldInfo i = info(f);
    if (i.kind == Kind::kRecord) {
      start_record(i.record);
      Frame frame{object ? Frame::kObject : Frame::kArray};
      frame.record = i.record;
      stack_.push_back(frame);
      return true;
    }
    if ((object && i.kind == Kind::kMap) || (!object && i.kind == Kind::kList)) {
      start_collection(f);
      Frame frame{object ? Frame::kMap : Frame::kList};
      frame.element = element_of(f);
      stack_.push_back(frame);
      return true;
    }
    return refuse(invalid_type_message(object ? "map" : "sequence", expected_text(f)));
  }

  // A value for the top frame is complete.
  bool value_done() {
    if (stack_.empty()) {
      done_ = true;
      return true;
    }
    Frame& top = stack_.back();
    if (top.type == Frame::kArray) ++top.index;
    return true;
  }

  void start_record(Rec r) {
    switch (r) {
      case Rec::kNativeImport: result_ = NativeImport{}; break;
      case Rec::kEndpoint: endpoint_ = ImportedEndpoint{}; break;
      case Rec::kMcp: mcp_ = ImportedMcp{}; break;
      case Rec::kAuth: auth_ = ImportedAuth{}; break;
    }
  }

  void finish_record(Rec r) {
    switch (r) {
      case Rec::kNativeImport: break;
      case Rec::kEndpoint: result_.endpoints->push_back(std::move(endpoint_)); break;
      case Rec::kMcp: result_.mcp_servers->insert_or_assign(std::move(mcp_name_), std::move(mcp_)); break;
      case Rec::kAuth: result_.runtime_auth->insert_or_assign(std::move(auth_name_), std::move(auth_)); break;
    }
  }

  void start_collection(Field f) {
    switch (f) {
      case Field::kEndpoints: result_.endpoints.emplace(); break;
      case Field::kPlugins: result_.plugins.emplace(); break;
      case Field::kMcpServers: result_.mcp_servers.emplace(); break;
      case Field::kRuntimeAuth: result_.runtime_auth.emplace(); break;
      default: break;  // args and env start empty with their record
    }
  }

  std::string& map_name(Field element) {
    switch (element) {
      case Field::kMcpValue: return mcp_name_;
      case Field::kAuthValue: return auth_name_;
      default: return env_name_;
    }
  }

  void store_text(Field f, std::string& v) {
    switch (f) {
      case Field::kEpName: endpoint_.name = std::move(v); break;
      case Field::kEpBaseUrl: endpoint_.base_url = std::move(v); break;
      case Field::kEpModel: endpoint_.model = std::move(v); break;
      case Field::kEpApiKey: endpoint_.api_key.emplace(std::move(v)); break;
      case Field::kEpApiKeyEnv: endpoint_.api_key_env = std::move(v); break;
      case Field::kMcpCommand: mcp_.command = std::move(v); break;
      case Field::kAuthMode: auth_.mode = std::move(v); break;
      case Field::kAuthSource: auth_.source = std::move(v); break;
      case Field::kAuthModel: auth_.model = std::move(v); break;
      case Field::kPluginElement: result_.plugins->push_back(std::move(v)); break;
      case Field::kArgElement: mcp_.args.push_back(std::move(v)); break;
      case Field::kEnvValue: mcp_.env.insert_or_assign(std::move(env_name_), std::move(v)); break;
      default: break;
    }
  }

  std::string_view text_;
  const char* cursor_;
  std::vector<Frame> stack_;
  bool done_ = false;
  std::string error_;
  NativeImport result_;
  ImportedEndpoint endpoint_;
  ImportedMcp mcp_;
  ImportedAuth auth_;
  std::string mcp_name_, auth_name_, env_name_;
};

}  // namespace

base::Result<NativeImport> parse_native_import(std::string_view text) {
  // The JSON library would skip a byte-order mark; this format has none.
  if (base::has_byte_order_mark(text)) return base::err("byte-order mark at line 1 column 0");
  try {
    Reader reader(text);
    CountingIterator first{text.data(), reader.cursor()};
    CountingIterator last{text.data() + text.size(), reader.cursor()};
    const bool ok = nlohmann::json::sax_parse(first, last, &reader, nlohmann::json::input_format_t::json,
                                              /*strict=*/true, /*ignore_comments=*/false);
    if (!ok || !reader.done()) {
      return base::err(reader.error().empty() ? std::string("unreadable input") : reader.error());
    }
    // The JSON library takes a NUL byte for the end of the input, so one
    // right after the value (and anything after it) would pass unseen.
    if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
      return base::err("NUL byte after the value" + text_position_suffix(text, nul));
    }
    return std::move(reader).take();
  } catch (const std::exception& e) {
    return base::err(std::string("reader failed: ") + e.what());
  } catch (...) {
    return base::err("reader failed");
  }
}

}  // namespace workspace_cli
