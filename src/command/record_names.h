#pragma once
// How the JSON readers of this client name what they expected. Every record read from JSON has a fixed description for type errors
// and, when it may be given as an array, one for length errors. The messages
// reach the page only for command arguments (wrapped by the command layer's
// "invalid args" text); every other caller replaces them by its own code.
//
// Pure functions; any thread.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace command {

struct RecordNames {
  std::string_view type;    // "struct EndpointDraft"
  std::string_view length;  // "struct EndpointDraft with 3 elements"; empty when the record has none
};

inline constexpr RecordNames kTurnRecord{"struct Turn", "struct Turn with 8 elements"};
inline constexpr RecordNames kRuntimeAuthSummaryRecord{"struct RuntimeAuthSummary",
                                                        "struct RuntimeAuthSummary with 3 elements"};
inline constexpr RecordNames kEndpointDraftRecord{"struct EndpointDraft", "struct EndpointDraft with 3 elements"};
inline constexpr RecordNames kConfigureDraftRecord{"struct ConfigureDraft", "struct ConfigureDraft with 2 elements"};
inline constexpr RecordNames kNativeImportRecord{"struct NativeImport", ""};
inline constexpr RecordNames kPublicConfigRecord{"struct PublicConfig", "struct PublicConfig with 6 elements"};
inline constexpr RecordNames kImportedEndpointRecord{"struct ImportedEndpoint",
                                                      "struct ImportedEndpoint with 5 elements"};
inline constexpr RecordNames kImportedMcpRecord{"struct ImportedMcp", "struct ImportedMcp with 3 elements"};
inline constexpr RecordNames kImportedAuthRecord{"struct ImportedAuth", "struct ImportedAuth with 3 elements"};
inline constexpr RecordNames kLocalApprovalRecord{"struct LocalApproval", ""};
inline constexpr RecordNames kReplyRecord{"struct Reply", "struct Reply with 3 elements"};

// The expected-value texts of plain values.
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectMap = "a map";

// Found values are described by describe_json_value (command/args.h).

// "invalid type: {found}, expected {expected}"
std::string invalid_type_message(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value_message(std::string_view found, std::string_view expected);
// "invalid length {length}, expected {record.length}"
std::string short_array_message(std::size_t length, const RecordNames& record);
// "invalid length {length}, expected fewer elements in array"
std::string long_array_message(std::size_t length);
// "missing field `{name}`"
std::string missing_field_message(std::string_view name);
// "duplicate field `{name}`"
std::string duplicate_field_message(std::string_view name);
// "unknown field `{key}`, expected …" with the accepted keys in backticks:
// one alone, two joined by " or ", more after "one of " separated by ", ";
// none: "unknown field `{key}`, there are no fields".
std::string unknown_field_message(std::string_view key, std::initializer_list<std::string_view> accepted);
// " at line {line} column {column}" for the reader of JSON text that stopped
// after `offset` bytes of `text` (line 1 is the first; the column counts the
// bytes of that line read so far).
std::string text_position_suffix(std::string_view text, std::size_t offset);

}  // namespace command
