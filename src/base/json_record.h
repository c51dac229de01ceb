#pragma once
// Records read from JSON by a table of their fields. Each record type keeps,
// beside its struct, one RecordSpec: its names for the reader's messages and
// one FieldSpec per member (the JSON name, where the value goes, how it is
// read). One reader here walks JSON text (in one pass, through the JSON
// library's event parser, no document built) or an already parsed value, and
// fills the record.
//
// Two ways to meet a fault:
//  - kFirstFault: the first fault ends the read with its fixed message
//    ("missing field `x`", "invalid type: null, expected a string", …); a
//    repeated member name is refused.
//  - kMarkFaults: a fault only marks the field it happened in (the rest of
//    its value is skipped) and the record holding a marked field is itself
//    marked; a repeated member name replaces the earlier value, fault
//    included. The caller looks at which fields of the outer record were
//    given and which were marked. For answers whose parts matter in an order
//    the text does not keep.
//
// Pure functions; any thread. The specs are constant tables.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace base {

// The reader's fixed messages.

// "invalid type: {found}, expected {expected}"
std::string invalid_type_message(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value_message(std::string_view found, std::string_view expected);
// "invalid length {length}, expected {expected}"
std::string short_array_message(std::size_t length, std::string_view expected);
// "invalid length {length}, expected fewer elements in array"
std::string long_array_message(std::size_t length);
// "missing field `{name}`"
std::string missing_field_message(std::string_view name);
// "duplicate field `{name}`"
std::string duplicate_field_message(std::string_view name);
// "unknown field `{key}`, expected …" with the accepted names in backticks:
// one alone, two joined by " or ", more after "one of " separated by ", ";
// none: "unknown field `{key}`, there are no fields".
std::string unknown_field_message(std::string_view key, std::span<const std::string_view> accepted);
std::string unknown_field_message(std::string_view key, std::initializer_list<std::string_view> accepted);

// How the messages name a value: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map". A
// floating-point number is written in decimal form, never with an exponent:
// the shortest digits that read back to the same double, with the zeros
// their place needs and ".0" when there is no fraction ("5.0", "-0.0",
// "0.0000001", 1e21 as "1000000000000000000000.0").
std::string describe_json_value(const nlohmann::json& value);

namespace json_record {

enum class Kind : uint8_t {
  kText,         // std::string
  kTextOrEmpty,  // std::string; a value of any other kind reads as "" and is no fault
  kU32,          // uint32_t from a JSON integer in 0..4294967295
  kBool,         // bool
  kList,         // a JSON array, each element read with `element`
  kMap,          // a JSON object, each value read with `element` under its name
  kRecord,       // a JSON object by name, or an array by position when the record allows it
  kAny,          // nlohmann::json, the value as it is
  kSkip,         // nothing is kept
};

struct RecordSpec;

struct ValueSpec {
  Kind kind;
  // True: JSON null leaves the target as it is (an optional stays empty).
  // False: null is a fault like any other wrong kind.
  bool null_is_absent = false;
  std::string_view expected;  // what a type fault says was expected
  const ValueSpec* element = nullptr;  // kList, kMap
  // kList, kMap: the slot of a new element; a map is given the name (which
  // it may take) and starts the element afresh, so a repeated name replaces.
  void* (*add)(void* target, std::string& name) = nullptr;
  const RecordSpec* record = nullptr;  // kRecord
  // For a std::optional target: emplaces the value and returns it.
  void* (*open)(void* target) = nullptr;
  // kText: takes the text into a target that is not a std::string.
  void (*put_text)(void* target, std::string& text) = nullptr;
};

struct FieldSpec {
  std::string_view name;
  const ValueSpec* value;
  void* (*at)(void* record);   // the member the value goes to
  void (*clear)(void* record);  // back to its default, for a repeated name
  bool required = false;
};

struct RecordSpec {
  std::string_view type;  // "struct Turn": what a type fault says was expected
  std::span<const FieldSpec> fields;
  bool by_position = true;      // an array reads the fields in their order
  bool ignore_unknown = false;  // members of other names are skipped, not refused
  // Called once per member of another name when they are ignored.
  void (*unknown)(void* record) = nullptr;
  // The length text, where the record's own name for it does not count
  // this table's fields; empty: made from the table.
  std::string_view length = {};
};

inline constexpr std::size_t kMaxFields = 63;  // a record has at most this many fields

// What a short array's fault says was expected of a record read by
// position: its type with the number of its fields ("struct Turn with 8
// elements"), or the record's own `length` text.
std::string length_text(const RecordSpec& record);

enum class Faults : uint8_t { kFirstFault, kMarkFaults };

struct ReadOptions {
  Faults faults = Faults::kFirstFault;
  // Text only: containers nested deeper than this fail the whole read, and a
  // repeated member name in any object (those skipped or kept whole
  // included) fails it when `refuse_duplicates`.
  std::size_t max_depth = 128;
  bool refuse_duplicates = false;
  // Text only: the text is first held to check_json_text (base/json_reader.h).
  bool check_text = true;
};

// Which members of the outer record a kMarkFaults read met, by field index.
struct FieldMarks {
  bool object = false;  // the outer value was an object
  uint64_t given = 0;   // bit i: field i was given (null included)
  uint64_t faulty = 0;  // bit i: its last value was marked

  bool has(std::size_t i) const { return (given >> i) & 1u; }
  bool good(std::size_t i) const { return has(i) && !((faulty >> i) & 1u); }
};

// Reads `text` as one JSON value into `*target` (of the type `spec`
// describes). kFirstFault: the error is the first fault's message, or the
// JSON library's description of unreadable text. kMarkFaults: the error
// only tells that the text was not one JSON value (or broke a read option);
// every other fault is in the marks. A byte-order mark, blank input or a NUL
// byte are unreadable text.
Result<FieldMarks> read_text(std::string_view text, const ValueSpec& spec, void* target,
                             const ReadOptions& options = {});

// The same from a parsed value; members are met in the value's own order.
Result<FieldMarks> read_value(const nlohmann::json& value, const ValueSpec& spec, void* target,
                              Faults faults = Faults::kFirstFault);

// Table builders.

template <class C, class T>
C owner_of(T C::*);

template <auto Member>
void* member_at(void* record) {
  using C = decltype(owner_of(Member));
  return &(static_cast<C*>(record)->*Member);
}

template <auto Member>
void member_clear(void* record) {
  using C = decltype(owner_of(Member));
  static_cast<C*>(record)->*Member = {};
}

template <auto Member>
constexpr FieldSpec field(std::string_view name, const ValueSpec& value, bool required = false) {
  return FieldSpec{name, &value, &member_at<Member>, &member_clear<Member>, required};
}

// A member of a member, for records whose JSON object holds a part's fields
// directly.
template <auto Outer, auto Inner>
void* nested_at(void* record) {
  return member_at<Inner>(member_at<Outer>(record));
}

template <auto Outer, auto Inner>
void nested_clear(void* record) {
  member_clear<Inner>(member_at<Outer>(record));
}

template <auto Outer, auto Inner>
constexpr FieldSpec nested_field(std::string_view name, const ValueSpec& value, bool required = false) {
  return FieldSpec{name, &value, &nested_at<Outer, Inner>, &nested_clear<Outer, Inner>, required};
}

template <class T>
void* add_back(void* target, std::string&) {
  return &static_cast<std::vector<T>*>(target)->emplace_back();
}

template <class T>
void* add_named(void* target, std::string& name) {
  T& slot = (*static_cast<std::map<std::string, T>*>(target))[std::move(name)];
  slot = T{};
  return &slot;
}

template <class T>
void* open_optional(void* target) {
  return &static_cast<std::optional<T>*>(target)->emplace();
}

inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectMap = "a map";

inline constexpr ValueSpec kText{.kind = Kind::kText, .expected = kExpectString};
inline constexpr ValueSpec kTextOrNull{.kind = Kind::kText, .null_is_absent = true, .expected = kExpectString};
inline constexpr ValueSpec kOptionalText{.kind = Kind::kText, .null_is_absent = true, .expected = kExpectString,
                                         .open = &open_optional<std::string>};
inline constexpr ValueSpec kTextOrEmpty{.kind = Kind::kTextOrEmpty, .expected = kExpectString};
inline constexpr ValueSpec kU32{.kind = Kind::kU32, .expected = "u32"};
inline constexpr ValueSpec kBool{.kind = Kind::kBool, .expected = "a boolean"};
inline constexpr ValueSpec kOptionalBool{.kind = Kind::kBool, .expected = "a boolean", .open = &open_optional<bool>};
inline constexpr ValueSpec kAny{.kind = Kind::kAny, .expected = "any value"};
inline constexpr ValueSpec kSkip{.kind = Kind::kSkip, .expected = "any value"};

template <class T, const ValueSpec& Element>
inline constexpr ValueSpec kListOf{
    .kind = Kind::kList, .expected = kExpectSequence, .element = &Element, .add = &add_back<T>};
// null is none: the optional stays empty.
template <class T, const ValueSpec& Element>
inline constexpr ValueSpec kOptionalListOf{.kind = Kind::kList,
                                           .null_is_absent = true,
                                           .expected = kExpectSequence,
                                           .element = &Element,
                                           .add = &add_back<T>,
                                           .open = &open_optional<std::vector<T>>};
// null leaves the list empty.
template <class T, const ValueSpec& Element>
inline constexpr ValueSpec kListOrNull{.kind = Kind::kList,
                                       .null_is_absent = true,
                                       .expected = kExpectSequence,
                                       .element = &Element,
                                       .add = &add_back<T>};

template <class T, const ValueSpec& Element>
inline constexpr ValueSpec kMapOf{
    .kind = Kind::kMap, .expected = kExpectMap, .element = &Element, .add = &add_named<T>};
template <class T, const ValueSpec& Element>
inline constexpr ValueSpec kOptionalMapOf{.kind = Kind::kMap,
                                          .null_is_absent = true,
                                          .expected = kExpectMap,
                                          .element = &Element,
                                          .add = &add_named<T>,
                                          .open = &open_optional<std::map<std::string, T>>};

// null leaves the map empty.
template <class T, const ValueSpec& Element>
inline constexpr ValueSpec kMapOrNull{.kind = Kind::kMap,
                                      .null_is_absent = true,
                                      .expected = kExpectMap,
                                      .element = &Element,
                                      .add = &add_named<T>};

template <const RecordSpec& Record>
inline constexpr ValueSpec kRecordOf{.kind = Kind::kRecord, .expected = Record.type, .record = &Record};

}  // namespace json_record
}  // namespace base
