#pragma once
// A handle to the web view that made a call, and its window.
//
// Thread-safe: every method may be called from any thread. The handle stays
// valid after the window has closed; it then answers nullopt for url().

#include <optional>
#include <string>
#include <string_view>

namespace platform {

class WebviewRef {
 public:
  virtual ~WebviewRef() = default;
  // The web view's label.
  virtual std::string label() const = 0;
  // The label of the window that holds the web view.
  virtual std::string window_label() const = 0;
  // True when every web view of the window carries the window's own label.
  virtual bool window_is_single_webview() const = 0;
  // The committed URL of the page the web view shows, taken from the engine;
  // nullopt when it cannot be read (no page yet, or the window is gone).
  virtual std::optional<std::string> url() const = 0;
  // Delivers `json` to the page's listener `channel_id` (window.morvane.listen).
  // Posted to the main thread; dropped when the page or window is gone.
  virtual void emit_to_channel(uint64_t channel_id, std::string json) = 0;
  // An opaque native parent for dialogs: non-null while the window is open.
  // Read it on the main thread only.
  virtual void* native_window() const = 0;
};

}  // namespace platform
