#pragma once
// The framework's "app" plug-in and the process and dialog plug-ins.
// Main thread, as every plug-in call.

#include <memory>

#include "platform/plugin.h"

namespace platform {

class DialogService;

// "version": the package version as a JSON string.
class AppInfoPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "app"; }
  bool handle(AppHandle& app, std::string_view command, InvokeRequest& request) override;
};

// "restart" (the restart road, exit code 2147483647, then a new process)
// and "exit" {code}.
class ProcessPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  bool handle(AppHandle& app, std::string_view command, InvokeRequest& request) override;
};

// "message" {title?, message, kind?}: a message dialog with one button.
// The access tables grant no dialog command to any page.
class DialogPlugin final : public Plugin {
 public:
  explicit DialogPlugin(std::shared_ptr<DialogService> dialogs) : dialogs_(std::move(dialogs)) {}
  std::string_view name() const override { return "dialog"; }
  bool handle(AppHandle& app, std::string_view command, InvokeRequest& request) override;

 private:
  std::shared_ptr<DialogService> dialogs_;
};

}  // namespace platform
