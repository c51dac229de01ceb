#pragma once
// The GTK/WebKitGTK application and its web views, as app.cc, webview.cc
// and bridge.cc share them. Main thread only unless a member says otherwise.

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

#include "base/name_hash.h"
#include "platform/app.h"
#include "platform/asset_server.h"
#include "platform/gtk/bridge.h"
#include "platform/gtk/gobject_ptr.h"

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
  // Loads `url` in the web view. While the web view's first load has
  // neither committed nor ended, a load waits for it (only the latest one
  // asked for meanwhile is made): two loads begun in one turn of the main
  // loop can both be lost, leaving the window blank, with nothing loading
  // and nothing to retry. Until a load commits with none waiting, a web
  // view found with no address and nothing loading gets the latest load
  // again.
  void load(std::string url);
  void on_load_changed(WebKitLoadEvent event);
  void set_committed_url(std::string url);
  void mark_closed();
  WebKitWebView* view() const { return view_; }
  GtkWidget* window() const { return window_; }
  // Remembers a call id of the current page; false when it was seen before.
  bool first_sight_of_call(const std::string& id);
  // The bridge's document: the current page's bridge introduces itself once
  // its document has started, and gets a number no other document of this
  // web view has or will have, bound to the origin it was committed with.
  // Calls and channel events carry the number; a call counts only while the
  // number is the latest one and the committed page still has that origin,
  // so that nothing of an earlier document reaches or acts for a later one.
  // 0 is no document.
  uint64_t begin_document(std::string origin);
  uint64_t current_document() const { return current_document_; }
  const std::string& document_origin() const { return document_origin_; }
  // Any thread: delivers `json` to channel `channel_id` of `document`, only
  // while that document is still the web view's current one.
  void emit_to_document(uint64_t document, uint64_t channel_id, std::string json);
  // Main thread: the answer record of call `call_id` that came after its
  // message's reply, handed to the bridge while `document` is current.
  void answer_call_later(uint64_t document, const std::string& call_id, const std::string& record);

 private:
  void call_bridge_world(uint64_t document, const char* call, const std::string& arguments);
  void begin_load(std::string url);
  static gboolean check_start_up(gpointer data) noexcept;
  const std::string label_;
  GtkWidget* window_;     // main thread; null once closed
  WebKitWebView* view_;   // main thread; null once closed
  mutable std::mutex mu_;
  std::optional<std::string> committed_url_;
  bool closed_ = false;
  // Main thread: the ids of the current page's calls, and their arrival
  // order (pointers to the set's own elements, which stay put).
  base::NameSet seen_calls_;
  std::deque<const std::string*> seen_order_;
  uint64_t current_document_ = 0;  // main thread
  uint64_t last_document_ = 0;     // main thread
  std::string document_origin_;    // main thread
  // Main thread, the start-up loads: whether a load has committed or ended
  // yet; the load waiting for the first one, and whether it is posted to
  // be begun; the latest load begun; the check for a web view left with
  // nothing (0: done).
  bool first_load_over_ = false;
  bool any_load_begun_ = false;
  std::optional<std::string> waiting_load_;
  bool waiting_load_posted_ = false;
  std::string latest_load_;
  guint start_up_check_ = 0;
};

// The web view of one call, as the command sees it: channel events go to the
// document that made the call, and nowhere else.
class DocumentView final : public WebviewRef {
 public:
  DocumentView(std::shared_ptr<Webview> webview, uint64_t document)
      : webview_(std::move(webview)), document_(document) {}
  std::string label() const override { return webview_->label(); }
  std::string window_label() const override { return webview_->window_label(); }
  bool window_is_single_webview() const override { return webview_->window_is_single_webview(); }
  std::optional<std::string> url() const override { return webview_->url(); }
  void emit_to_channel(uint64_t channel_id, std::string json) override {
    webview_->emit_to_document(document_, channel_id, std::move(json));
  }
  void* native_window() const override { return webview_->native_window(); }

 private:
  const std::shared_ptr<Webview> webview_;
  const uint64_t document_;
};

// The application over GTK and WebKitGTK: its windows and web views, the
// main loop, the exit road, and the router of the bridge's calls. Main thread only, except the AppHandle
// methods that say otherwise.
class App::Impl final : public AppHandle {
 public:
  Impl(config::AppContext context, std::vector<std::unique_ptr<Plugin>> plugins, SetupHook setup_hook,
       CommandHandler command_handler, std::string launch_key, AppExtras extras);
  // The web context with the built-in scheme and the bridge, and the loop.
  base::Result<void> start_engine();
  [[noreturn]] void run(RunEventCallback callback);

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
  const AppExtras& extras() const { return extras_; }
  std::shared_ptr<Webview> find_webview(WebKitWebView* view) const;
  // The router of the bridge's calls.
  const Router& router() const { return router_; }

 private:
  static void on_builtin_request(WebKitURISchemeRequest* request, gpointer data) noexcept;
  void serve_builtin(WebKitURISchemeRequest* request);
  void emit(const RunEvent& event);
  void on_ready();
  void handle_exit_request(std::optional<int> code);
  void cleanup();
  [[noreturn]] void finish_after_loop();
  base::Result<void> create_window(const config::WindowConfig& window);
  std::shared_ptr<Webview> find_webview_by_label(std::string_view label) const;

  config::AppContext context_;
  std::optional<AssetServer> asset_server_;  // of the context's assets and policy, when it has assets
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_hook_;
  AppExtras extras_;
  RunEventCallback callback_;
  StateRegistry registry_;
  Router router_;  // over plugins_ and registry_
  std::optional<std::filesystem::path> exe_;
  std::vector<std::string> args_;
  Bridge bridge_;

  GMainLoopPtr loop_;
  GObjectPtr<WebKitWebContext> web_context_;
  std::vector<std::shared_ptr<Webview>> webviews_;
  bool exit_requested_ = false;
  int exit_code_ = 0;
  bool restart_requested_ = false;
  bool cleaned_up_ = false;
};

}  // namespace platform
