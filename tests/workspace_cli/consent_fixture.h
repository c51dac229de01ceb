#pragma once
// The calling page of the consent tests: a fake dialog service and a fake
// window on the hosted page (or another), with the hooks that move the page
// while a dialog is open.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "fakes/fake_dialogs.h"
#include "fakes/fake_webview.h"
#include "workspace_cli/consent.h"
#include "workspace_cli/dialog_values.h"
#include "workspace_cli/status.h"

namespace workspace_cli_test {

using workspace_cli::ConsentCaller;
using workspace_cli::WorkspaceStatus;

inline constexpr char kHostedPage[] = "https://morvane.example/workspace";
inline constexpr char kForeignPage[] = "https://elsewhere.example/";

inline std::string error_of(const base::Result<void>& r) { return r.ok() ? "ok" : r.error(); }
template <class T>
inline std::string error_of(const base::Result<T>& r) {
  return r.ok() ? "ok" : r.error();
}

struct Caller {
  std::shared_ptr<fakes::FakeDialogs> dialogs = std::make_shared<fakes::FakeDialogs>();
  std::shared_ptr<fakes::FakeWebview> webview;
  explicit Caller(std::optional<std::string> url = kHostedPage)
      : webview(std::make_shared<fakes::FakeWebview>("main", std::move(url))) {}
  ConsentCaller caller() const {
    ConsentCaller c;
    c.dialogs = dialogs;
    c.window = webview;
    return c;
  }
  fakes::FakeDialogs::Hook navigate_to(const char* url) const {
    return [w = webview, u = std::string(url)] { w->set_url(u); };
  }
};

inline WorkspaceStatus sample_status() {
  WorkspaceStatus s;
  s.version = 1;
  s.id = "ws-1";
  s.name = "家里的电脑";
  s.root = "/home/u/工作";
  return s;
}

}  // namespace workspace_cli_test
