#include "base/json_record.h"

#include <string.h>

#include <charconv>
#include <iterator>
#include <limits>
#include <memory>
#include <system_error>

#include "base/json_reader.h"
#include "base/name_hash.h"

namespace base {
namespace {

// The byte type the parser reads texts as. Its lexer keeps the bytes of each
// token in a buffer of this type, which it lets go unwiped otherwise; texts
// read here may hold secrets (the model keys of a trusted configuration).
// Unsigned, as the parser reads bytes: 0xC3 stays 0xC3.
enum class WipedByte : unsigned char {};

}  // namespace
}  // namespace base

// The lexer's buffer of WipedByte wipes every block it lets go: when it
// grows, and at the end of the read.
template <>
struct std::allocator<base::WipedByte> {
  using value_type = base::WipedByte;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;

  constexpr allocator() noexcept = default;
  template <class U>
  constexpr allocator(const std::allocator<U>&) noexcept {}
  value_type* allocate(std::size_t n) { return static_cast<value_type*>(::operator new(n)); }
  void deallocate(value_type* block, std::size_t n) noexcept {
    ::explicit_bzero(block, n);
    ::operator delete(block);
  }
  bool operator==(const allocator&) const noexcept { return true; }
};

namespace base {
namespace {

// The decimal form of `v`, without an exponent: the shortest digits that
// read back to the same double, written out with the zeros their place
// needs, and ".0" when there is no fraction ("5.0", "0.0000001", "-0.0").
std::string float_text(double v) {
  // Shortest round trip in scientific form: "[-]d[.ddd]e(+|-)xx".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return "0.0";
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = sci.find('e');
  if (e == std::string_view::npos) return std::string(sci);  // inf, nan: no JSON value holds them
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);

  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // The value is 0.<digits> times ten to the power `point`.
  const long point = static_cast<long>(exponent) + 1;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  } else if (point >= count) {
    out.append(digits).append(static_cast<std::size_t>(point - count), '0').append(".0");
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point)).append(".").append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
    case nlohmann::json::value_t::string: return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out.append(found).append(", expected ").append(expected);
  return out;
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  std::string out = "invalid value: ";
  out.append(found).append(", expected ").append(expected);
  return out;
}

std::string short_array_message(std::size_t length, std::string_view expected) {
  std::string out = "invalid length " + std::to_string(length) + ", expected ";
  out.append(expected);
  return out;
}

std::string long_array_message(std::size_t length) {
  return "invalid length " + std::to_string(length) + ", expected fewer elements in array";
}

std::string missing_field_message(std::string_view name) {
  std::string out = "missing field `";
  out.append(name).append("`");
  return out;
}

std::string duplicate_field_message(std::string_view name) {
  std::string out = "duplicate field `";
  out.append(name).append("`");
  return out;
}

std::string unknown_field_message(std::string_view key, std::span<const std::string_view> accepted) {
  std::string out = "unknown field `";
  out.append(key).append("`, ");
  if (accepted.empty()) return out + "there are no fields";
  out += "expected ";
  if (accepted.size() == 1) {
    out.append("`").append(accepted[0]).append("`");
    return out;
  }
  if (accepted.size() == 2) {
    out.append("`").append(accepted[0]).append("` or `").append(accepted[1]).append("`");
    return out;
  }
  out += "one of ";
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (i > 0) out += ", ";
    out.append("`").append(accepted[i]).append("`");
  }
  return out;
}

std::string unknown_field_message(std::string_view key, std::initializer_list<std::string_view> accepted) {
  return unknown_field_message(key, std::span<const std::string_view>(accepted.begin(), accepted.size()));
}

namespace json_record {

std::string length_text(const RecordSpec& record) {
  if (!record.length.empty()) return std::string(record.length);
  return std::string(record.type) + " with " + std::to_string(record.fields.size()) + " elements";
}

namespace {

using nlohmann::json;

constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);

enum class FrameKind : uint8_t { kRecordObject, kRecordArray, kList, kMap, kSkip, kAny };

// One open container.
struct Frame {
  FrameKind kind;
  const ValueSpec* spec = nullptr;  // records, lists, maps
  void* target = nullptr;           // the record, vector or map; kAny: the json container
  int field = -1;                   // records: the field of the value being read; -1 for an ignored name
  uint32_t index = 0;               // arrays: elements begun
  std::size_t size = kUnknownSize;  // arrays walked from a value: their length
  uint64_t given = 0;               // records: fields given
  uint64_t faulty = 0;              // records: fields whose last value was marked
  bool fault = false;               // lists: an element was marked
  std::string name;                 // maps: the name of the value being read
  json* slot = nullptr;             // kAny objects: the member the last name made
  NameSet faulty_names;            // maps: names whose last value was marked
  std::unique_ptr<NameSet> names;  // names met, where only a set can tell repeats
};

// Where the value that begins now goes.
struct Slot {
  const ValueSpec* spec = nullptr;  // nullptr: the value is skipped
  void* target = nullptr;
};

class Reader {
 public:
  Reader(const ValueSpec& root, void* target, Faults faults, std::size_t max_depth, bool refuse_duplicates)
      : root_{&root, target}, faults_(faults), max_depth_(max_depth), refuse_duplicates_(refuse_duplicates) {
    stack_.reserve(16);
  }

  bool done() const { return done_; }
  const std::string& error() const { return error_; }
  const FieldMarks& marks() const { return marks_; }

  // Events, as nlohmann's event parser sends them.
  bool null() {
    if (inside_whole()) return place(json(nullptr));
    Slot s;
    if (!next_slot(s)) return false;
    if (s.spec != nullptr) {
      switch (s.spec->kind) {
        case Kind::kAny: *static_cast<json*>(s.target) = nullptr; break;
        case Kind::kSkip: break;
        case Kind::kTextOrEmpty: static_cast<std::string*>(open(s))->clear(); break;
        default:
          if (!s.spec->null_is_absent && !type_fault("null", *s.spec)) return false;
          break;
      }
    }
    return value_done();
  }

  bool boolean(bool v) {
    if (inside_whole()) return place(json(v));
    Slot s;
    if (!next_slot(s)) return false;
    if (s.spec != nullptr) {
      if (s.spec->kind == Kind::kBool) {
        *static_cast<bool*>(open(s)) = v;
      } else if (!other_scalar(s, json(v))) {
        return false;
      }
    }
    return value_done();
  }

  bool number_integer(json::number_integer_t v) {
    if (inside_whole()) return place(json(v));
    Slot s;
    if (!next_slot(s)) return false;
    if (s.spec != nullptr) {
      if (s.spec->kind == Kind::kU32) {
        if (v < 0 || v > int64_t{std::numeric_limits<uint32_t>::max()}) {
          if (!fault_with([&] { return invalid_value_message(describe_json_value(json(v)), "u32"); })) return false;
        } else {
          *static_cast<uint32_t*>(open(s)) = static_cast<uint32_t>(v);
        }
      } else if (!other_scalar(s, json(v))) {
        return false;
      }
    }
    return value_done();
  }

  bool number_unsigned(json::number_unsigned_t v) {
    if (inside_whole()) return place(json(v));
    Slot s;
    if (!next_slot(s)) return false;
    if (s.spec != nullptr) {
      if (s.spec->kind == Kind::kU32) {
        if (v > std::numeric_limits<uint32_t>::max()) {
          if (!fault_with([&] { return invalid_value_message(describe_json_value(json(v)), "u32"); })) return false;
        } else {
          *static_cast<uint32_t*>(open(s)) = static_cast<uint32_t>(v);
        }
      } else if (!other_scalar(s, json(v))) {
        return false;
      }
    }
    return value_done();
  }

  bool number_float(json::number_float_t v, const std::string&) {
    if (inside_whole()) return place(json(v));
    Slot s;
    if (!next_slot(s)) return false;
    if (s.spec != nullptr && !other_scalar(s, json(v))) return false;
    return value_done();
  }

  bool string(std::string& v) {
    if (inside_whole()) return place(json(v));
    Slot s;
    if (!next_slot(s)) return false;
    if (s.spec != nullptr) {
      if (s.spec->put_text != nullptr) {
        s.spec->put_text(open(s), v);
      } else if (s.spec->kind == Kind::kText || s.spec->kind == Kind::kTextOrEmpty) {
        // Copied, not moved: the parser's buffer keeps its size for the next
        // text, instead of growing again byte by byte.
        *static_cast<std::string*>(open(s)) = v;
      } else if (!other_scalar(s, json(v))) {
        return false;
      }
    }
    return value_done();
  }

  bool binary(json::binary_t&) { return fatal("binary values are not JSON"); }

  bool start_object(std::size_t size) { return start(true, size); }
  bool start_array(std::size_t size) { return start(false, size); }

  bool key(std::string& name) {
    Frame& top = stack_.back();
    switch (top.kind) {
      case FrameKind::kSkip:
        return !refuse_duplicates_ || note_name(top, name);
      case FrameKind::kAny: {
        auto& object = *static_cast<json*>(top.target)->get_ptr<json::object_t*>();
        auto found = object.find(name);
        if (found != object.end()) {
          if (refuse_duplicates_) return fatal("duplicate member name");
          found->second = nullptr;
          top.slot = &found->second;
        } else {
          top.slot = &object.emplace(name, nullptr).first->second;
        }
        return true;
      }
      case FrameKind::kMap:
        if (refuse_duplicates_ && !note_name(top, name)) return false;
        top.name = name;
        return true;
      case FrameKind::kRecordObject:
        return record_key(top, name);
      default:
        return true;  // arrays have no names
    }
  }

  bool end_object() { return end(); }
  bool end_array() { return end(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (!error_.empty()) return false;
    // The library's description of unreadable text, as read_text promises.
    error_ = first_fault() ? std::string(ex.what()) : std::string("invalid JSON");
    return false;
  }

 private:
  bool first_fault() const { return faults_ == Faults::kFirstFault; }

  // Inside a value that is kept whole or skipped, every event is taken as it comes.
  bool inside_whole() const {
    return !stack_.empty() && (stack_.back().kind == FrameKind::kAny || stack_.back().kind == FrameKind::kSkip);
  }

  // A scalar inside a kept or skipped value.
  bool place(json value) {
    Frame& top = stack_.back();
    if (top.kind == FrameKind::kAny) *where(top) = std::move(value);
    return true;
  }

  // The next member of the kept container `top`.
  json* where(Frame& top) {
    json* container = static_cast<json*>(top.target);
    if (container->is_array()) {
      auto& array = *container->get_ptr<json::array_t*>();
      array.emplace_back();
      return &array.back();
    }
    return top.slot;
  }

  static void* open(const Slot& s) { return s.spec->open != nullptr ? s.spec->open(s.target) : s.target; }

  bool fatal(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  // A fault in the value being read: the end of the read with its message,
  // or a mark on the field that holds the value. `message` is only made
  // when it is used.
  template <class Message>
  bool fault_with(Message message) {
    if (first_fault()) return fatal(message());
    mark();
    return true;
  }

  bool type_fault(std::string_view found, const ValueSpec& spec) {
    return fault_with([&] { return invalid_type_message(found, spec.expected); });
  }

  // A scalar the slot's kind does not take.
  bool other_scalar(const Slot& s, const json& value) {
    switch (s.spec->kind) {
      case Kind::kAny: *static_cast<json*>(s.target) = value; return true;
      case Kind::kSkip: return true;
      case Kind::kTextOrEmpty: static_cast<std::string*>(open(s))->clear(); return true;
      default: return type_fault(describe_json_value(value), *s.spec);
    }
  }

  // Marks the value the top frame is reading (or the outer value).
  void mark() {
    if (stack_.empty()) {
      root_fault_ = true;
      return;
    }
    Frame& top = stack_.back();
    switch (top.kind) {
      case FrameKind::kRecordObject:
      case FrameKind::kRecordArray:
        if (top.field >= 0) top.faulty |= uint64_t{1} << top.field;
        break;
      case FrameKind::kList: top.fault = true; break;
      case FrameKind::kMap: top.faulty_names.insert(top.name); break;
      default: break;
    }
  }

  // False when `name` was met before in this container (a fatal repeat).
  bool note_name(Frame& top, const std::string& name) {
    if (!top.names) top.names = std::make_unique<NameSet>();
    if (!top.names->insert(name).second) return fatal("duplicate member name");
    return true;
  }

  bool record_key(Frame& top, std::string& name) {
    const RecordSpec& record = *top.spec->record;
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
      const FieldSpec& f = record.fields[i];
      if (f.name != name) continue;
      const uint64_t bit = uint64_t{1} << i;
      if ((top.given & bit) != 0) {
        if (first_fault()) return fatal(duplicate_field_message(name));
        if (refuse_duplicates_) return fatal("duplicate member name");
        // The later value replaces the earlier one, and its fault.
        f.clear(top.target);
        top.faulty &= ~bit;
      }
      top.given |= bit;
      top.field = static_cast<int>(i);
      return true;
    }
    if (!record.ignore_unknown && first_fault()) {
      std::vector<std::string_view> accepted;
      accepted.reserve(record.fields.size());
      for (const FieldSpec& f : record.fields) accepted.push_back(f.name);
      return fatal(unknown_field_message(name, accepted));
    }
    if (refuse_duplicates_ && !note_name(top, name)) return false;
    if (!record.ignore_unknown) {
      top.faulty |= uint64_t{1} << 63;  // the record is marked; the value is skipped
    } else if (record.unknown != nullptr) {
      record.unknown(top.target);
    }
    top.field = -1;
    return true;
  }

  // The slot of the value that begins now, in the top frame.
  bool next_slot(Slot& s) {
    if (stack_.empty()) {
      s = root_;
      return true;
    }
    Frame& top = stack_.back();
    switch (top.kind) {
      case FrameKind::kRecordObject: {
        if (top.field < 0) {
          s = Slot{};
          return true;
        }
        const FieldSpec& f = top.spec->record->fields[static_cast<std::size_t>(top.field)];
        s = Slot{f.value, f.at(top.target)};
        return true;
      }
      case FrameKind::kRecordArray: {
        const RecordSpec& record = *top.spec->record;
        const std::size_t i = top.index++;
        if (i >= record.fields.size()) {
          top.field = -1;
          if (first_fault()) return fatal(long_array_message(top.size != kUnknownSize ? top.size : i + 1));
          top.fault = true;
          s = Slot{};
          return true;
        }
        const FieldSpec& f = record.fields[i];
        top.given |= uint64_t{1} << i;
        top.field = static_cast<int>(i);
        s = Slot{f.value, f.at(top.target)};
        return true;
      }
      case FrameKind::kList:
        ++top.index;
        s = Slot{top.spec->element, top.spec->add(top.target, top.name)};
        return true;
      case FrameKind::kMap: {
        if (!first_fault()) {
          // A repeated name replaces the earlier value and its mark (one
          // look-up, so that many marked members cost no more each).
          if (!top.faulty_names.empty()) top.faulty_names.erase(top.name);
          std::string name = top.name;
          s = Slot{top.spec->element, top.spec->add(top.target, name)};
        } else {
          s = Slot{top.spec->element, top.spec->add(top.target, top.name)};
        }
        return true;
      }
      default:
        s = Slot{};
        return true;
    }
  }

  bool push(FrameKind kind, const ValueSpec* spec, void* target, std::size_t size) {
    Frame& frame = stack_.emplace_back();
    frame.kind = kind;
    frame.spec = spec;
    frame.target = target;
    frame.size = size;
    return true;
  }

  bool start(bool object, std::size_t size) {
    if (stack_.size() >= max_depth_) return fatal(kJsonNestingTooDeep);
    if (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.kind == FrameKind::kSkip) return push(FrameKind::kSkip, nullptr, nullptr, size);
      if (top.kind == FrameKind::kAny) {
        json* at = where(top);
        *at = object ? json::object() : json::array();
        return push(FrameKind::kAny, nullptr, at, size);
      }
    }
    Slot s;
    if (!next_slot(s)) return false;
    if (s.spec == nullptr) return push(FrameKind::kSkip, nullptr, nullptr, size);
    const ValueSpec& spec = *s.spec;
    switch (spec.kind) {
      case Kind::kRecord:
        if (object) return push(FrameKind::kRecordObject, &spec, open(s), size);
        if (spec.record->by_position) return push(FrameKind::kRecordArray, &spec, open(s), size);
        break;
      case Kind::kList:
        if (!object) return push(FrameKind::kList, &spec, open(s), size);
        break;
      case Kind::kMap:
        if (object) return push(FrameKind::kMap, &spec, open(s), size);
        break;
      case Kind::kAny: {
        json* at = static_cast<json*>(s.target);
        *at = object ? json::object() : json::array();
        return push(FrameKind::kAny, nullptr, at, size);
      }
      case Kind::kSkip:
        return push(FrameKind::kSkip, nullptr, nullptr, size);
      case Kind::kTextOrEmpty:
        static_cast<std::string*>(open(s))->clear();
        return push(FrameKind::kSkip, nullptr, nullptr, size);
      default:
        break;
    }
    if (!type_fault(object ? "map" : "sequence", spec)) return false;
    return push(FrameKind::kSkip, nullptr, nullptr, size);
  }

  // The fault of a record that has ended: a required field not given.
  bool record_complete(const Frame& frame) {
    const RecordSpec& record = *frame.spec->record;
    if (frame.kind == FrameKind::kRecordArray) {
      for (std::size_t i = frame.index; i < record.fields.size(); ++i) {
        if (record.fields[i].required) {
          return fault_with([&] {
            return short_array_message(frame.index, length_text(record));
          });
        }
      }
      if (frame.fault) mark();
    } else {
      for (std::size_t i = 0; i < record.fields.size(); ++i) {
        if (record.fields[i].required && ((frame.given >> i) & 1u) == 0) {
          return fault_with([&] { return missing_field_message(record.fields[i].name); });
        }
      }
    }
    if (frame.faulty != 0) mark();
    return true;
  }

  bool end() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (!stack_.empty() && (stack_.back().kind == FrameKind::kSkip || stack_.back().kind == FrameKind::kAny)) {
      return true;  // part of a value kept whole or skipped
    }
    switch (frame.kind) {
      case FrameKind::kRecordObject:
      case FrameKind::kRecordArray:
        if (stack_.empty() && frame.kind == FrameKind::kRecordObject) {
          marks_.object = true;
          marks_.given = frame.given;
          marks_.faulty = frame.faulty;
        }
        if (!record_complete(frame)) return false;
        break;
      case FrameKind::kList:
        if (frame.fault) mark();
        break;
      case FrameKind::kMap:
        if (!frame.faulty_names.empty()) mark();
        break;
      default:
        break;
    }
    return value_done();
  }

  bool value_done() {
    if (stack_.empty()) done_ = true;
    return true;
  }

  Slot root_;
  Faults faults_;
  std::size_t max_depth_;
  bool refuse_duplicates_;
  std::vector<Frame> stack_;
  bool done_ = false;
  bool root_fault_ = false;
  FieldMarks marks_;
  std::string error_;
};

// The text's bytes as the parser reads them (WipedByte).
struct TextIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = WipedByte;
  using difference_type = std::ptrdiff_t;
  using pointer = const WipedByte*;
  using reference = WipedByte;

  const char* p = nullptr;

  WipedByte operator*() const { return static_cast<WipedByte>(*p); }
  TextIterator& operator++() {
    ++p;
    return *this;
  }
  TextIterator operator++(int) {
    TextIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TextIterator& o) const { return p == o.p; }
  bool operator!=(const TextIterator& o) const { return p != o.p; }
};

// Sends the events of `value` to `reader`; false when the reader stopped.
bool walk(const json& value, Reader& reader) {
  switch (value.type()) {
    case json::value_t::null: return reader.null();
    case json::value_t::boolean: return reader.boolean(value.get<bool>());
    case json::value_t::number_integer: return reader.number_integer(value.get<json::number_integer_t>());
    case json::value_t::number_unsigned: return reader.number_unsigned(value.get<json::number_unsigned_t>());
    case json::value_t::number_float: return reader.number_float(value.get<json::number_float_t>(), std::string());
    case json::value_t::string: {
      std::string copy = value.get_ref<const std::string&>();
      return reader.string(copy);
    }
    case json::value_t::array: {
      if (!reader.start_array(value.size())) return false;
      for (const json& element : value) {
        if (!walk(element, reader)) return false;
      }
      return reader.end_array();
    }
    case json::value_t::object: {
      if (!reader.start_object(value.size())) return false;
      for (const auto& [name, member] : value.items()) {
        std::string copy = name;
        if (!reader.key(copy) || !walk(member, reader)) return false;
      }
      return reader.end_object();
    }
    default:
      return reader.null();
  }
}

}  // namespace

Result<FieldMarks> read_text(std::string_view text, const ValueSpec& spec, void* target, const ReadOptions& options) {
  if (options.check_text) TRY_VOID(check_json_text(text));
  try {
    Reader reader(spec, target, options.faults, options.max_depth, options.refuse_duplicates);
    TextIterator first{text.data()};
    TextIterator last{text.data() + text.size()};
    const bool ok = json::sax_parse(first, last, &reader, json::input_format_t::json, /*strict=*/true,
                                    /*ignore_comments=*/false);
    if (!ok || !reader.done()) {
      return err(reader.error().empty() ? std::string("unreadable input") : reader.error());
    }
    return reader.marks();
  } catch (const std::bad_alloc&) {
    return err("out of memory");
  } catch (const std::exception& e) {
    return err(std::string("reader failed: ") + e.what());
  } catch (...) {
    return err("reader failed");
  }
}

Result<FieldMarks> read_value(const nlohmann::json& value, const ValueSpec& spec, void* target, Faults faults) {
  try {
    Reader reader(spec, target, faults, kUnknownSize, false);
    if (!walk(value, reader) || !reader.done()) {
      return err(reader.error().empty() ? std::string("unreadable value") : reader.error());
    }
    return reader.marks();
  } catch (const std::bad_alloc&) {
    return err("out of memory");
  } catch (...) {
    return err("reader failed");
  }
}

}  // namespace json_record
}  // namespace base
