#pragma once
// The application as a plug-in or the exit road sees it when nothing but
// its registry is used: an empty context, a state registry, and exits that
// do nothing (exit_process aborts: no test reaches it).

#include <cstdlib>

#include "config/app_context.h"
#include "platform/plugin.h"
#include "platform/state_registry.h"

namespace fakes {

class BareApp final : public platform::AppHandle {
 public:
  const config::AppContext& context() const override { return context_; }
  platform::StateRegistry& state() override { return state_; }
  void request_exit(int) override {}
  void request_restart() override {}
  void prepare_for_external_exit() override {}
  [[noreturn]] void exit_process(int) override { std::abort(); }

 private:
  config::AppContext context_;
  platform::StateRegistry state_;
};

}  // namespace fakes
