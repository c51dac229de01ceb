#pragma once
// A web view handle for unit tests: a fixed label pair and a page URL the
// test sets; emitted messages are recorded.
//
// Thread-safe.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/webview_ref.h"

namespace fakes {

class FakeWebview : public platform::WebviewRef {
 public:
  FakeWebview(std::string window_label, std::optional<std::string> url)
      : window_label_(std::move(window_label)), url_(std::move(url)) {}

  std::string label() const override { return window_label_; }
  std::string window_label() const override { return window_label_; }
  bool window_is_single_webview() const override { return true; }
  std::optional<std::string> url() const override {
    std::lock_guard<std::mutex> l(mu_);
    return url_;
  }
  void emit_to_channel(uint64_t channel_id, std::string json) override {
    std::lock_guard<std::mutex> l(mu_);
    emitted_.emplace_back(channel_id, std::move(json));
  }
  void* native_window() const override { return nullptr; }

  // Navigates (or, with nullopt, makes the URL unreadable).
  void set_url(std::optional<std::string> url) {
    std::lock_guard<std::mutex> l(mu_);
    url_ = std::move(url);
  }
  std::vector<std::pair<uint64_t, std::string>> emitted() const {
    std::lock_guard<std::mutex> l(mu_);
    return emitted_;
  }

 private:
  const std::string window_label_;
  mutable std::mutex mu_;
  std::optional<std::string> url_;
  std::vector<std::pair<uint64_t, std::string>> emitted_;
};

}  // namespace fakes
