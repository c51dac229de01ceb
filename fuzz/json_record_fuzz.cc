// Reads arbitrary bytes with the table-driven record reader. Kept whole, the
// text must give exactly the value and the verdict of the strict document
// reader with the same options; read into a record, the one-pass read of the
// text and the read of its parsed value must agree, in both ways of meeting
// faults.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "base/json_record.h"
#include "fuzz_check.h"

namespace {

namespace jr = base::json_record;

struct Inner {
  std::string text;
  uint32_t number = 0;
  std::vector<std::string> words;

  bool operator==(const Inner&) const = default;
};

inline constexpr jr::FieldSpec kInnerFields[] = {
    jr::field<&Inner::text>("text", jr::kText, true),
    jr::field<&Inner::number>("n", jr::kU32),
    jr::field<&Inner::words>("words", jr::kListOf<std::string, jr::kText>),
};
inline constexpr jr::RecordSpec kInner{.type = "struct Inner", .fields = kInnerFields};

struct Outer {
  std::optional<bool> ok;
  std::optional<std::vector<Inner>> list;
  std::map<std::string, Inner> map;
  std::string loose;
  nlohmann::json any;
  std::size_t unknown = 0;

  bool operator==(const Outer&) const = default;
};

inline constexpr jr::FieldSpec kOuterFields[] = {
    jr::field<&Outer::ok>("ok", jr::kOptionalBool),
    jr::field<&Outer::list>("list", jr::kOptionalListOf<Inner, jr::kRecordOf<kInner>>),
    jr::field<&Outer::map>("map", jr::kMapOf<Inner, jr::kRecordOf<kInner>>),
    jr::field<&Outer::loose>("loose", jr::kTextOrEmpty),
    jr::field<&Outer::any>("any", jr::kAny),
};
inline constexpr jr::RecordSpec kStrictOuter{.type = "struct Outer", .fields = kOuterFields};
inline constexpr jr::RecordSpec kLooseOuter{.type = "struct Outer", .fields = kOuterFields, .by_position = false,
                                            .ignore_unknown = true,
                                            .unknown = [](void* r) { ++static_cast<Outer*>(r)->unknown; }};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const bool refuse : {false, true}) {
    base::JsonReadOptions doc_options;
    doc_options.max_depth = 16;
    doc_options.refuse_duplicate_keys = refuse;
    auto doc = base::read_json(text, doc_options);

    jr::ReadOptions options;
    options.faults = jr::Faults::kMarkFaults;
    options.max_depth = 16;
    options.refuse_duplicates = refuse;
    nlohmann::json whole;
    auto read = jr::read_text(text, jr::kAny, &whole, options);
    FUZZ_CHECK(read.ok() == doc.ok());
    if (read.ok()) FUZZ_CHECK(whole == doc->value);

    for (const jr::RecordSpec* spec : {&kStrictOuter, &kLooseOuter}) {
      const jr::ValueSpec value_spec{.kind = jr::Kind::kRecord, .expected = spec->type, .record = spec};
      for (const jr::Faults faults : {jr::Faults::kFirstFault, jr::Faults::kMarkFaults}) {
        options.faults = faults;
        Outer from_text;
        auto a = jr::read_text(text, value_spec, &from_text, options);
        // Marked faults never end a read: only the text and its limits do.
        if (faults == jr::Faults::kMarkFaults) FUZZ_CHECK(a.ok() == doc.ok());
        // Refusing repeats changes nothing else: the comparison below runs once.
        if (refuse || !doc.ok() || doc->has_duplicate_keys) continue;
        // Without repeated names the parsed value holds everything the text
        // does; only the order of members differs, which a fault's message
        // may show, so only the verdict and the record are compared.
        Outer from_value;
        auto b = jr::read_value(doc->value, value_spec, &from_value, faults);
        FUZZ_CHECK(a.ok() == b.ok());
        if (a.ok()) {
          FUZZ_CHECK(from_text == from_value);
          FUZZ_CHECK(a->object == b->object && a->given == b->given && a->faulty == b->faulty);
        }
      }
    }
  }
  return 0;
}
