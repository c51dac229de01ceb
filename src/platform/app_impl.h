#pragma once
// Internals of the GTK/WebKitGTK application shared by app.cc, webview.cc
// and bridge.cc. Main thread only unless a member says otherwise.

#include <atomic>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/app.h"

namespace platform {

// The one web view of a window. Label and committed URL are readable from
// any thread; everything GTK is main-thread only.
class Webview : public WebviewRef, public std::enable_shared_from_this<Webview> {
 public:
  Webview(std::string label, GtkWidget* window, WebKitWebView* view);

  std::string label() const override { return label_; }
  std::string window_label() const override { return label_; }
  bool window_is_single_webview() const override { return true; }
  std::optional<std::string> url() const override;
  void emit_to_channel(uint64_t channel_id, std::string json) override;
  void* native_window() const override;

  // Main thread.
  void set_committed_url(std::string url);
  void mark_closed();
  WebKitWebView* view() const { return view_; }
  GtkWidget* window() const { return window_; }
  // Remembers a call id of the current page; false when it was seen before.
  bool first_sight_of_call(const std::string& id);

 private:
  const std::string label_;
  GtkWidget* window_;     // main thread; null once closed
  WebKitWebView* view_;   // main thread; null once closed
  mutable std::mutex mu_;
  std::optional<std::string> committed_url_;
  bool closed_ = false;
  // Main thread: the ids of the current page's calls, and their arrival order.
  std::set<std::string> seen_calls_;
  std::deque<std::string> seen_order_;
};

struct App::Impl final : AppHandle {
  config::AppContext context_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_hook_;
  CommandHandler command_handler_;
  RunEventCallback callback_;
  std::string launch_key_;
  StateRegistry registry_;
  std::optional<std::filesystem::path> exe_;
  std::vector<std::string> args_;

  GMainLoop* loop_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_manager_ = nullptr;
  std::vector<std::shared_ptr<Webview>> webviews_;
  bool exit_requested_ = false;  // main thread
  int exit_code_ = 0;            // main thread
  bool restart_requested_ = false;  // main thread
  bool cleaned_up_ = false;
  std::atomic<bool> external_exit_{false};  // the process is about to end outside the loop

  // AppHandle
  const config::AppContext& context() const override { return context_; }
  StateRegistry& state() override { return registry_; }
  void request_exit(int code) override;
  void request_restart() override;
  void prepare_for_external_exit() override;
  [[noreturn]] void exit_process(int code) override;
  std::shared_ptr<WebviewRef> find_webview_window(std::string_view label) override;
  base::Result<void> webview_navigate(WebviewRef& webview, const std::string& url) override;

  // Main thread.
  void emit(const RunEvent& event);
  void on_ready();
  void handle_exit_request(std::optional<int> code);
  void cleanup();
  [[noreturn]] void finish_after_loop();
  base::Result<void> create_window(const config::WindowConfig& window);
  std::shared_ptr<Webview> find_webview(WebKitWebView* view) const;
  std::shared_ptr<Webview> find_webview_by_label(std::string_view label) const;

  // The bridge (bridge.cc).
  void install_bridge();
  // `caller` is the calling page, classified once for the whole call.
  void deliver_call(const std::shared_ptr<Webview>& webview, config::CallerContext caller, std::string command,
                    Payload payload, std::vector<std::pair<std::string, std::string>> headers, Responder responder);
};

}  // namespace platform
