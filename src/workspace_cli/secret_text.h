#pragma once
// SecretText: an owned text that wipes its bytes (sodium_memzero) whenever
// it lets go of them: on destruction, on assignment and in the object it was
// moved from. Holds model keys and the bytes of a trusted configuration file.
//
// One thread at a time; never copied.

#include <string>
#include <string_view>

namespace workspace_cli {

// Overwrites the whole buffer of `text` (its capacity, not only its size)
// with zeros and leaves it empty.
void wipe_string(std::string& text);

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string&& text);  // takes the buffer; wipes what `text` keeps
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();

  std::string_view view() const { return text_; }
  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  bool operator==(std::string_view other) const { return text_ == other; }

  // The buffer, for filling in place (reserve it first: growing would leave
  // unwiped copies behind).
  std::string& buffer() { return text_; }

 private:
  std::string text_;
};

}  // namespace workspace_cli
