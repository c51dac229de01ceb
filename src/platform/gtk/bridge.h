#pragma once
// The page bridge of the application's web views: the ipc scheme, and per
// web view its two scripts and the message handler of the bridge's world.
// Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "platform/app.h"
#include "platform/gtk/gobject_ptr.h"

namespace platform {

class Webview;

class Bridge {
 public:
  // `app` outlives the bridge; it finds the web views and takes the calls.
  Bridge(App::Impl& app, std::string launch_key);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  const std::string& launch_key() const { return launch_key_; }
  // Registers the ipc scheme in `context`, once.
  void install(WebKitWebContext* context);
  // A content manager with the bridge's scripts and handler. Each web view
  // has one of its own, so that the handler knows whose call it got.
  GObjectPtr<WebKitUserContentManager> new_content_manager();
  // Names the web view whose calls the manager's handler gets.
  void bind(WebKitUserContentManager* manager, const std::shared_ptr<Webview>& webview);
  // True when the access tables grant the page at `url` in `webview` any
  // command: only such documents get the launch key.
  bool grants_anything(const Webview& webview, const std::string& url) const;

 private:
  struct Site;
  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) noexcept;
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer data) noexcept;
  void take_ipc_request(WebKitURISchemeRequest* request, bool& taken);
  void take_message(Site& site, JSCValue* message, WebKitScriptMessageReply* reply);
  std::string hello_reply(Webview& webview, std::string_view href);

  App::Impl& app_;
  const std::string launch_key_;
};

}  // namespace platform
