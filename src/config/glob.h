#pragma once
// Label patterns of the access entries: a pattern matches a window or web-view
// label when it equals the whole label, byte for byte (case-sensitive).
// Wildcard and class syntax ('*', '?', '[', ']', '{', '}', '\\', '!') is not
// supported and fails to compile, so a pattern never matches more than the
// one label it names. Immutable once compiled; any thread.

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace config {

class GlobPattern {
 public:
  // Fails with "glob_empty" for an empty text and "glob_unsupported_syntax"
  // for a text holding wildcard or class syntax.
  static base::Result<GlobPattern> compile(std::string_view text);

  bool matches(std::string_view label) const { return label == text_; }
  const std::string& text() const { return text_; }

 private:
  explicit GlobPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace config
