/*
 * Each move wipes the source after taking its text, because a short string is copied out of its
 * inline buffer, not handed over, and would stay readable there.
 */
#include "workspace_cli/secret_text.h"

#include <sodium.h>

#include <utility>

namespace workspace_cli {

void wipe_string(std::string& text) {
  // The bytes past size() may hold an earlier, longer content.
  if (text.capacity() > 0) sodium_memzero(text.data(), text.capacity());
  text.clear();
}

SecretText::SecretText(std::string&& text) : text_(std::move(text)) { wipe_string(text); }

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { wipe_string(other.text_); }

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    // Wiped before the move, which may free or replace this buffer.
    wipe_string(text_);
    text_ = std::move(other.text_);
    wipe_string(other.text_);
  }
  return *this;
}

SecretText::~SecretText() { wipe_string(text_); }

}  // namespace workspace_cli
