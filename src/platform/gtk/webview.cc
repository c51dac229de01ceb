#include <utility>

#include "base/json_writer.h"
#include "platform/gtk/app_impl.h"
#include "platform/main_thread.h"

namespace platform {

Webview::Webview(std::string label, GtkWidget* window, WebKitWebView* view)
    : label_(std::move(label)), window_(window), view_(view) {}

std::optional<std::string> Webview::url() const {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return std::nullopt;
  return committed_url_;
}

namespace {

// How often a web view on its start-up loads is checked for having been
// left with nothing.
constexpr guint kStartUpCheckMs = 250;

}  // namespace

void Webview::load(std::string url) {
  if (view_ == nullptr) return;
  if (any_load_begun_ && !first_load_over_) {
    waiting_load_ = std::move(url);
    return;
  }
  begin_load(std::move(url));
}

void Webview::begin_load(std::string url) {
  const bool first = !any_load_begun_;
  any_load_begun_ = true;
  latest_load_ = std::move(url);
  webkit_web_view_load_uri(view_, latest_load_.c_str());
  // The source holds no reference: mark_closed removes it.
  if (first) start_up_check_ = g_timeout_add(kStartUpCheckMs, check_start_up, this);
}

void Webview::on_load_changed(WebKitLoadEvent event) {
  if (view_ == nullptr) return;
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view_);
    set_committed_url(uri ? uri : "");
  }
  if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
  first_load_over_ = true;
  if (waiting_load_ && !waiting_load_posted_) {
    // Begun in a turn of its own, once this signal's handlers are done.
    waiting_load_posted_ = true;
    post_to_main([self = weak_from_this()] {
      auto webview = self.lock();
      if (!webview || !webview->waiting_load_) return;
      webview->waiting_load_posted_ = false;
      std::string url = std::move(*webview->waiting_load_);
      webview->waiting_load_.reset();
      webview->load(std::move(url));
    });
    return;
  }
  if (!waiting_load_ && start_up_check_ != 0) {
    g_source_remove(start_up_check_);
    start_up_check_ = 0;
  }
}

gboolean Webview::check_start_up(gpointer data) noexcept {
  auto* self = static_cast<Webview*>(data);
  const char* uri = webkit_web_view_get_uri(self->view_);
  if ((uri != nullptr && uri[0] != '\0') || webkit_web_view_is_loading(self->view_)) return G_SOURCE_CONTINUE;
  // Lost: the latest load asked for is begun again.
  if (self->waiting_load_) {
    self->latest_load_ = std::move(*self->waiting_load_);
    self->waiting_load_.reset();
    self->waiting_load_posted_ = false;
  }
  self->first_load_over_ = true;
  webkit_web_view_load_uri(self->view_, self->latest_load_.c_str());
  return G_SOURCE_CONTINUE;
}

void Webview::set_committed_url(std::string url) {
  {
    std::lock_guard<std::mutex> l(mu_);
    committed_url_ = std::move(url);
  }
  seen_calls_.clear();
  seen_order_.clear();
}

uint64_t Webview::begin_document(std::string origin) {
  current_document_ = ++last_document_;
  document_origin_ = std::move(origin);
  return current_document_;
}

void Webview::mark_closed() {
  if (start_up_check_ != 0) {
    g_source_remove(start_up_check_);
    start_up_check_ = 0;
  }
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  window_ = nullptr;
  view_ = nullptr;
}

void* Webview::native_window() const { return window_; }

bool Webview::first_sight_of_call(const std::string& id) {
  auto [it, inserted] = seen_calls_.insert(id);
  if (!inserted) return false;
  seen_order_.push_back(&*it);
  if (seen_order_.size() > 4096) {
    // Erasing one element leaves pointers to the others valid.
    seen_calls_.erase(seen_calls_.find(*seen_order_.front()));
    seen_order_.pop_front();
  }
  return true;
}

// Events need the document of the call that opened the channel: commands
// get a DocumentView, whose events carry it. The web view alone knows no
// document, so it delivers nothing.
void Webview::emit_to_channel(uint64_t, std::string) {}

// Main thread: `call` (a function of the bridge's world) with `arguments`,
// while `document` is current. The bridge's world checks the document once
// more: a commit the client has not seen yet cannot hand anything of an
// earlier document to a newer one.
void Webview::call_bridge_world(uint64_t document, const char* call, const std::string& arguments) {
  if (view_ == nullptr || document == 0 || current_document_ != document) return;
  std::string script = std::string("globalThis.") + call + "&&" + call + "(" + std::to_string(document) + "," +
                       arguments + ")";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld, nullptr,
                                      nullptr, nullptr, nullptr);
}

void Webview::emit_to_document(uint64_t document, uint64_t channel_id, std::string json) {
  auto self = shared_from_this();
  post_to_main([self, document, channel_id, json = std::move(json)] {
    self->call_bridge_world(document, "__morvaneBridgeEmit",
                            std::to_string(channel_id) + "," + base::json_quote_lossy(json));
  });
}

void Webview::answer_call_later(uint64_t document, const std::string& call_id, const std::string& record) {
  call_bridge_world(document, "__morvaneBridgeAnswer",
                    base::json_quote_lossy(call_id) + "," + base::json_quote_lossy(record));
}

}  // namespace platform
