/*
 * Carries the client from GTK's initialisation through its windows and event loop to the end of
 * the process. build_app makes an App::Impl and starts the web engine; run then initialises the
 * plug-ins, installs the signal handlers and queues on_ready, which opens the windows and calls
 * the set-up hook. Exit requests from signals, callers and the last closed window meet in
 * handle_exit_request, which records the code and quits the loop. After the loop the exit is
 * announced, the windows are destroyed, and the process ends, spawning its successor first on a
 * restart.
 */
#include "platform/app.h"

#include <glib-unix.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/origin.h"
#include "platform/asset_server.h"
#include "platform/core_plugins.h"
#include "platform/crypto.h"
#include "platform/exit_signals.h"
#include "platform/fatal.h"
#include "platform/gtk/app_impl.h"
#include "platform/main_thread.h"
#include "platform/paths.h"
#include "platform/process.h"

extern char** environ;

namespace platform {
namespace {

// Announced as the code of a restart's kExitRequested event; the old process itself ends with 0
// once its successor has been spawned.
constexpr int kRestartExitCode = 2147483647;
constexpr char kWebviewKey[] = "morvane-webview";

std::string new_launch_key() {
  auto bytes = crypto::random_bytes(32);
  // There is no fallback key: without random bytes the process ends here. Otherwise the 32 bytes
  // become 64 hex digits.
  if (!bytes) fatal_error("unable to initialise the random source", "the kernel gave no random bytes");
  return crypto::hex_lower(*bytes);
}

// Called from C code, which an exception must not unwind through; noexcept ends the process
// instead.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
  static_cast<Webview*>(data)->on_load_changed(event);
}

gboolean on_unix_signal(gpointer data) noexcept {
  static_cast<App::Impl*>(data)->request_exit(0);
  // The source stays installed, so a second signal still comes here rather than meeting the
  // default action, and handle_exit_request ignores it.
  return G_SOURCE_CONTINUE;
}

// A restart starts the launcher beside the client (see src/app/launcher.c),
// so that the new process is guarded from its first instruction too; a
// client started without it restarts itself.
std::optional<std::filesystem::path> relaunch_executable() {
  auto exe = current_exe();
  if (!exe || exe->filename() != "morvane-client-gtk") return exe;
  std::filesystem::path launcher = exe->parent_path() / "morvane-client";
  struct stat st {};
  // lstat judges the entry itself, so a symbolic link under the launcher's name is passed over and
  // the client's own file is used.
  if (lstat(launcher.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return launcher;
  return exe;
}

std::string builtin_url(const std::string& page) {
  if (page.find("://") != std::string::npos) return page;
  return "morvane://localhost/" + (page.empty() || page[0] != '/' ? page : page.substr(1));
}

}  // namespace

AppBuilder::AppBuilder() : launch_key_(new_launch_key()) {}
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;
AppBuilder::~AppBuilder() = default;

AppBuilder& AppBuilder::add_plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
AppBuilder& AppBuilder::set_setup_hook(SetupHook hook) {
  setup_hook_ = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::set_command_handler(CommandHandler handler) {
  command_handler_ = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::set_extras(AppExtras extras) {
  extras_ = std::move(extras);
  return *this;
}

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::~App() = default;
// The App::Impl is itself the AppHandle, so plug-ins, hooks and callbacks talk to the object that
// runs the loop.
AppHandle& App::handle() { return *impl_; }

base::Result<std::unique_ptr<App>> build_app(AppBuilder builder, config::AppContext context) {
  // gtk_init_check reports a missing display instead of ending the process as gtk_init would, so
  // the caller gets an error text.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return base::err(std::string("failed to initialise GTK: cannot open display ") +
                     (display != nullptr && display[0] != '\0' ? display : "(DISPLAY is not set)"));
  }
  ignore_sigpipe();
  auto impl = std::make_unique<App::Impl>(std::move(context), std::move(builder.plugins_),
                                          std::move(builder.setup_hook_), std::move(builder.command_handler_),
                                          std::move(builder.launch_key_),
                                          std::move(builder.extras_));
  // Done before an App exists, so a failure of the engine reaches the caller as an error and no
  // loop is ever run on it.
  if (auto started = impl->start_engine(); !started.ok()) return base::err(started.error());
  return std::unique_ptr<App>(new App(std::move(impl)));
}

void App::run(RunEventCallback callback) { impl_->run(std::move(callback)); }

// The router is given plugins_ while it is still empty; the body fills it. The restart's
// executable and arguments are also settled here, long before finish_after_loop uses them.
App::Impl::Impl(config::AppContext context, std::vector<std::unique_ptr<Plugin>> plugins, SetupHook setup_hook,
                CommandHandler command_handler, std::string launch_key, AppExtras extras)
    : context_(std::move(context)),
      setup_hook_(std::move(setup_hook)),
      extras_(std::move(extras)),
      router_(context_.access_tables, plugins_, std::move(command_handler), registry_, extras_.see_payload),
      exe_(relaunch_executable()),
      args_(process_args()),
      bridge_(*this, std::move(launch_key)) {
  // Without assets there is no server, and serve_builtin answers "not found" to every request.
  if (context_.assets) asset_server_.emplace(*context_.assets, context_.config.security.csp, random_u64);
  // The framework's own core plug-ins come first, then the application's.
  plugins_.push_back(std::make_unique<AppInfoPlugin>());
  for (auto& plugin : plugins) plugins_.push_back(std::move(plugin));
}

base::Result<void> App::Impl::start_engine() {
  GObjectPtr<WebKitWebsiteDataManager> data_manager;
  // When no data folder can be resolved, the engine still starts, with WebKit's default data
  // manager.
  if (auto dir = resolve_app_data_dir(context_.config.identifier)) {
    std::string data_dir = (*dir / "webview").string();
    std::string cache_dir = (*dir / "webview-cache").string();
    data_manager.reset(webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                       "base-cache-directory", cache_dir.c_str(), nullptr));
  }
  web_context_.reset(data_manager ? webkit_web_context_new_with_website_data_manager(data_manager.get())
                                  : webkit_web_context_new());
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
  const std::string builtin_scheme(config::kBuiltinScheme);
  // WebKit treats a custom scheme as neither secure nor open to CORS requests until it is
  // registered so. This is done before the configured windows load their pages.
  webkit_security_manager_register_uri_scheme_as_secure(security, builtin_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, builtin_scheme.c_str());
  // The context keeps a bare `this` with no destroy notify, so the App::Impl must stay alive as
  // long as requests can arrive.
  webkit_web_context_register_uri_scheme(web_context_.get(), builtin_scheme.c_str(), on_builtin_request, this,
                                         nullptr);
  // The hook sees a context that has its scheme but not yet the bridge. Its error stops the start
  // before a loop or window is made.
  if (extras_.prepare_web_context) {
    base::Result<void> prepared = extras_.prepare_web_context(web_context_.get());
    if (!prepared.ok()) return std::move(prepared).take_error();
  }
  bridge_.install(web_context_.get());
  if (extras_.see_launch_key) extras_.see_launch_key(bridge_.launch_key());
  loop_.reset(g_main_loop_new(nullptr, FALSE));
  return base::ok();
}

void App::Impl::run(RunEventCallback callback) {
  callback_ = std::move(callback);
  mark_main_thread();
  // Plug-ins are initialised before the configured windows exist, since on_ready makes those once
  // the loop runs.
  for (auto& plugin : plugins_) plugin->initialize(*this);
  g_unix_signal_add(SIGTERM, on_unix_signal, this);
  g_unix_signal_add(SIGINT, on_unix_signal, this);
  g_unix_signal_add(SIGHUP, on_unix_signal, this);
  // Blocked since the start of the process; a signal that came meanwhile is
  // delivered now and handled once the loop runs. Threads started earlier
  // keep them blocked, so only this thread or later ones take them.
  unblock_exit_signals_on_this_thread();
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) noexcept -> gboolean {
        static_cast<Impl*>(data)->on_ready();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_main_loop_run(loop_.get());
  // Ends in exit_process or fatal_error, so run does not return to its caller.
  finish_after_loop();
}

void App::Impl::on_builtin_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
  try {
    static_cast<App::Impl*>(data)->serve_builtin(request);
  } catch (...) {
    // An exception must not cross WebKit's C frames, and the request still needs an answer or the
    // page would go on waiting for it.
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "failed"));
    webkit_uri_scheme_request_finish_error(request, error.get());
  }
}

void App::Impl::serve_builtin(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<ServedAsset> served;
  if (asset_server_) served = asset_server_->serve_asset(path ? path : "");
  if (!served) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // The body moves to the heap and the GBytes points into it without a copy; the free function
  // deletes the string with the last reference. `text` is taken beforehand because release() may
  // be evaluated before the other arguments and leave `body` null.
  auto body = std::make_unique<std::string>(std::move(served->body));
  const std::string* text = body.get();
  GBytesPtr bytes(g_bytes_new_with_free_func(text->data(), text->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); },
                                             body.release()));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->mime.c_str());
  if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
  finish_with_body(request, 200, served->mime.c_str(), std::move(bytes), headers);
}

void App::Impl::emit(const RunEvent& event) {
  for (auto& plugin : plugins_) {
    // Each plug-in is guarded separately, so one that throws keeps neither the later ones nor the
    // client's callback from the event.
    try {
      plugin->on_event(*this, event);
    } catch (...) {
    }
  }
  if (!callback_) return;
  try {
    callback_(*this, event);
  } catch (...) {
    // The client's callback owns its failures; the event road goes on.
  }
}

void App::Impl::on_ready() {
  // Windows come first, so the set-up hook can already look them up; kReady is announced after
  // both have succeeded. A failure in either ends the process rather than leaving it half started.
  for (const auto& window : context_.config.windows) {
    if (!window.create) continue;
    auto created = create_window(window);
    if (!created.ok()) fatal_error("Failed to setup app", created.error());
  }
  if (setup_hook_) {
    base::Result<void> r = base::err("set-up hook failed");
    try {
      r = setup_hook_(*this);
    } catch (const std::exception& e) {
      r = base::err(e.what());
    }
    if (!r.ok()) fatal_error("Failed to setup app", r.error());
  }
  emit(RunEvent{RunEventKind::kReady, std::nullopt});
}

base::Result<void> App::Impl::create_window(const config::WindowConfig& w) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return base::err("cannot create window " + w.label);
  gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(w.width), static_cast<int>(w.height));
  if (w.min_width || w.min_height || w.max_width || w.max_height) {
    GdkGeometry geometry{};
    int mask = 0;
    if (w.min_width || w.min_height) {
      // A side left out of a given pair gets a value that does not bind: a max_width of 900 alone
      // becomes 900 by G_MAXSHORT. A pair wholly absent leaves its mask bit unset, and GTK ignores
      // those fields.
      geometry.min_width = static_cast<int>(w.min_width.value_or(0));
      geometry.min_height = static_cast<int>(w.min_height.value_or(0));
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (w.max_width || w.max_height) {
      geometry.max_width = static_cast<int>(w.max_width.value_or(G_MAXSHORT));
      geometry.max_height = static_cast<int>(w.max_height.value_or(G_MAXSHORT));
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, static_cast<GdkWindowHints>(mask));
  }
  gtk_window_set_resizable(GTK_WINDOW(window), w.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), w.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), w.closable);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), w.skip_taskbar);
  gtk_window_set_keep_above(GTK_WINDOW(window), w.always_on_top);
  gtk_window_set_position(GTK_WINDOW(window), w.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  gtk_window_set_accept_focus(GTK_WINDOW(window), TRUE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), w.focus);
  if (context_.default_window_icon != nullptr) {
    // The pixbuf wraps the icon's bytes without copying them and has no destroy function, so
    // context_ must keep them while GTK uses the icon. A row is four bytes per pixel, for RGBA.
    GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_data(context_.default_window_icon->data(), GDK_COLORSPACE_RGB,
                                                        TRUE, 8, config::kIconSize, config::kIconSize,
                                                        config::kIconSize * 4, nullptr, nullptr));
    gtk_window_set_icon(GTK_WINDOW(window), icon.get());
  }

  GObjectPtr<WebKitUserContentManager> content_manager = bridge_.new_content_manager();
  // WebKit accepts both properties only at construction, so the bridge's content manager has to be
  // made before the view.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                            "user-content-manager", content_manager.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, w.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  auto webview = std::make_shared<Webview>(w.label, window, view);
  bridge_.bind(content_manager.get(), webview);
  // Listed and bound before load() below, so the lookups by view and by label succeed by the time
  // the page runs. This list also holds the ownership behind the raw pointers given to the view
  // next; removing an entry while its view lives would leave them dangling.
  webviews_.push_back(webview);
  g_object_set_data(G_OBJECT(view), kWebviewKey, webview.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), webview.get());
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) noexcept {
                     static_cast<App::Impl*>(data)->emit(RunEvent{RunEventKind::kWindowEvent, std::nullopt});
                   }),
                   this);
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) noexcept -> gboolean {
                     auto* self = static_cast<App::Impl*>(data);
                     for (auto& wv : self->webviews_) {
                       // Marked before the widget is destroyed, so that code run by its "destroy"
                       // signal no longer finds it as an open window.
                       if (wv->window() == widget) wv->mark_closed();
                     }
                     bool any_open = false;
                     // A null window() counts as closed. With two windows, closing the first
                     // leaves any_open true and the loop goes on; closing the second requests an
                     // exit without a code, which becomes 0.
                     for (auto& wv : self->webviews_) any_open = any_open || wv->window() != nullptr;
                     gtk_widget_destroy(widget);
                     if (!any_open) self->handle_exit_request(std::nullopt);
                     // The window has been destroyed here already, so GTK's default handling must
                     // not run as well.
                     return TRUE;
                   }),
                   this);
  webview->load(builtin_url(w.url));
  // Asked for before the window is shown, so it need not appear at its default size first. A
  // window that is not visible still loads its page.
  if (w.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (w.visible) gtk_widget_show_all(window);
  return base::ok();
}

std::shared_ptr<Webview> App::Impl::find_webview(WebKitWebView* view) const {
  // Entries of closed windows stay in the list and may have a null view, which a null argument
  // would otherwise match.
  if (view == nullptr) return nullptr;
  for (const auto& wv : webviews_) {
    if (wv->view() == view) return wv;
  }
  return nullptr;
}

std::shared_ptr<Webview> App::Impl::find_webview_by_label(std::string_view label) const {
  for (const auto& wv : webviews_) {
    // The view check passes over closed windows, so a label does not lead to a dead one.
    if (wv->label() == label && wv->view() != nullptr) return wv;
  }
  return nullptr;
}

std::shared_ptr<WebviewRef> App::Impl::find_webview_window(std::string_view label) {
  auto wv = find_webview_by_label(label);
  if (!wv || !wv->window_is_single_webview()) return nullptr;
  return wv;
}

base::Result<void> App::Impl::webview_navigate(WebviewRef& webview, const std::string& url) {
  for (const auto& wv : webviews_) {
    // The reference is compared by address only; the match in the list is the Webview that can
    // load.
    if (wv.get() == &webview && wv->view() != nullptr) {
      wv->load(url);
      return base::ok();
    }
  }
  return base::err("the web view is gone");
}

void App::Impl::request_exit(int code) {
  // Posted, so that the exit state changes and the events are sent on the main thread, whichever
  // thread asked.
  post_to_main([this, code] { handle_exit_request(code); });
}

void App::Impl::request_restart() {
  post_to_main([this] {
    // A restart asked for after an exit is under way does not turn that
    // exit into a relaunch.
    if (exit_requested_) return;
    restart_requested_ = true;
    handle_exit_request(kRestartExitCode);
  });
}

void App::Impl::handle_exit_request(std::optional<int> code) {
  if (exit_requested_) return;
  // Set before the event goes out, so a handler that asks for another exit changes nothing. The
  // first request wins: after exit code 3, a signal's 0 is ignored.
  exit_requested_ = true;
  exit_code_ = code.value_or(0);
  // The client never prevents an exit: the event is only announced.
  emit(RunEvent{RunEventKind::kExitRequested, code});
  g_main_loop_quit(loop_.get());
}

void App::Impl::cleanup() {
  // finish_after_loop cleans up and then calls exit_process, which does so again; the flag makes
  // the second call do nothing.
  if (cleaned_up_) return;
  cleaned_up_ = true;
  for (auto& wv : webviews_) {
    // Read before mark_closed, after which window() no longer gives the widget. Destroying it
    // directly raises "destroy" but not "delete-event", so no new exit request comes from here.
    GtkWidget* window = wv->window();
    wv->mark_closed();
    if (window != nullptr) gtk_widget_destroy(window);
  }
  // The loop is not run again here: queued work could otherwise start
  // inside the clean-up. Flushing sends the destruction to the display.
  gdk_display_flush(gdk_display_get_default());
}

void App::Impl::prepare_for_external_exit() {
  // Only the client's callback hears of this exit; plug-ins are not told, unlike with emit. On
  // another thread the windows are left alone, because GTK is used from the main thread.
  if (callback_) {
    try {
      callback_(*this, RunEvent{RunEventKind::kExit, std::nullopt});
    } catch (...) {
    }
  }
  if (is_main_thread()) cleanup();
}

void App::Impl::exit_process(int code) {
  if (is_main_thread()) cleanup();
  // _exit flushes no stdio buffers and runs no destructors, so pending output is written here.
  std::fflush(nullptr);
  _exit(code);
}

void App::Impl::finish_after_loop() {
  // Announced before the clean-up, while handlers can still reach windows that are open.
  emit(RunEvent{RunEventKind::kExit, std::nullopt});
  cleanup();
  if (restart_requested_) {
    if (!exe_) fatal_error("failed to restart Morvane", "the executable's path is unknown");
    // The new process gets the same arguments and environment, the client's
    // standard streams and process group, default signal dispositions and
    // no blocked signals, as from a shell; no other descriptor.
    SpawnOptions options;
    options.program = *exe_;
    options.argv.push_back(exe_->string());
    // Starts at 1 because the executable's path has replaced the old argv[0]: {"old", "--x"}
    // becomes {path, "--x"}.
    for (size_t i = 1; i < args_.size(); ++i) options.argv.push_back(args_[i]);
    for (char** e = environ; *e != nullptr; ++e) options.envp.emplace_back(*e);
    options.input = SpawnOptions::Input::kInherit;
    options.output = SpawnOptions::Output::kInherit;
    options.error = SpawnOptions::Output::kInherit;
    options.new_group = false;
    // Spawned after cleanup(), so this client's windows are gone before the new one opens its own.
    auto relaunched = spawn(options);
    if (!relaunched) fatal_error("failed to restart Morvane", relaunched.error());
    // The relaunched client outlives this one: it is neither killed nor
    // waited for (exit_process never returns, so the child's owner is not
    // destroyed).
    exit_process(0);
  }
  exit_process(exit_code_);
}

}  // namespace platform
