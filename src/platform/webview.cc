/*
 * Keeps what is known about one web view, its committed address, its closed state and the call ids
 * seen on the current page, and sends events to that page by running a script on the main thread.
 */
#include <utility>

#include "base/json_writer.h"
#include "platform/app_impl.h"
#include "platform/main_thread.h"

namespace platform {

Webview::Webview(std::string label, GtkWidget* window, WebKitWebView* view)
    : label_(std::move(label)), window_(window), view_(view) {}

std::optional<std::string> Webview::url() const {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return std::nullopt;
  return committed_url_;
}

void Webview::set_committed_url(std::string url) {
  {
    std::lock_guard<std::mutex> l(mu_);
    committed_url_ = std::move(url);
  }
  seen_calls_.clear();
  seen_order_.clear();
}

void Webview::mark_closed() {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  window_ = nullptr;
  view_ = nullptr;
}

void* Webview::native_window() const { return window_; }

bool Webview::first_sight_of_call(const std::string& id) {
  if (!seen_calls_.insert(id).second) return false;
  seen_order_.push_back(id);
  // The memory is bounded: the 4097th different id pushes out the oldest, which would then count
  // as new again.
  if (seen_order_.size() > 4096) {
    seen_calls_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
  return true;
}

void Webview::emit_to_channel(uint64_t channel_id, std::string json) {
  auto self = shared_from_this();
  post_to_main([self, channel_id, json = std::move(json)] {
    // `self` keeps the object alive until this runs, but the window may have closed since the
    // post, and mark_closed then has cleared the view.
    if (self->view_ == nullptr) return;
    std::string script = "window.__MORVANE_IPC__&&window.__MORVANE_IPC__.emit(" + std::to_string(channel_id) +
                         "," + base::json_quote_lossy(json) + ")";
    webkit_web_view_evaluate_javascript(self->view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

}  // namespace platform
