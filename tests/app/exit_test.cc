#include "app/exit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/one_shot.h"
#include "fakes/bare_app.h"
#include "workspace_cli/workspace_cli.h"

namespace {

using namespace std::chrono_literals;
using workspace_cli::ConnectorProcess;
using workspace_cli::ConnectorShared;
using workspace_cli::ConnectorState;

platform::RunEvent event(platform::RunEventKind kind) {
  platform::RunEvent e;
  e.kind = kind;
  return e;
}

// The exit road's connector stop gives up after 5 s however long the
// connector takes, so the exit goes on: with a running connector whose
// monitor never reports its end, and with a stop command holding the
// process lock (the bound covers the lock and the wait together). The
// exit's run is bounded from outside too, and released when it overstays,
// so a longer bound fails here instead of hanging the test.
TEST(ExitRoad, TheConnectorStopGivesUpAfterFiveSeconds) {
  constexpr auto kBound = 5000ms;
  constexpr auto kMargin = 25s;
  for (const bool lock_held : {false, true}) {
    SCOPED_TRACE(lock_held ? "a stop holds the process lock" : "the monitor never ends");
    fakes::BareApp app;
    auto cli = std::make_shared<workspace_cli::WorkspaceCli>();
    ASSERT_TRUE(app.state().manage(cli));
    const auto shared = std::make_shared<ConnectorShared>();
    **cli->connector->process.lock() = ConnectorProcess{shared};
    {
      auto status = cli->connector->status->lock();
      (*status)->state = ConnectorState::kConnected;
      (*status)->active = true;
      (*status)->connected = true;
    }

    base::OneShot lock_taken, let_go;
    std::thread holder;
    if (lock_held) {
      holder = std::thread([&] {
        auto process = cli->connector->process.lock();
        lock_taken.set();
        let_go.wait_for(2 * kMargin);
      });
      ASSERT_TRUE(lock_taken.wait_for(kMargin));
    }

    base::OneShot returned;
    std::chrono::steady_clock::duration took{};
    std::thread exit([&] {
      const auto t0 = std::chrono::steady_clock::now();
      app::on_run_event(app, event(platform::RunEventKind::kExit));
      took = std::chrono::steady_clock::now() - t0;
      returned.set();
    });
    const bool in_time = returned.wait_for(kBound + kMargin);
    // Whatever happened, the exit's thread and the holder end now.
    let_go.set();
    shared->finished.set();
    exit.join();
    if (holder.joinable()) holder.join();

    ASSERT_TRUE(in_time) << "the exit road waited past its bound";
    EXPECT_GE(took, kBound);
    EXPECT_LT(took, kBound + kMargin);
    // Without the lock the stop was asked for; with it, nothing was touched.
    EXPECT_EQ(shared->stop_requested.load(), !lock_held);
    EXPECT_EQ((*cli->connector->status->lock())->state,
              lock_held ? ConnectorState::kConnected : ConnectorState::kStopping);
  }
}

// Any other event, and an exit with no registered state, leave at once.
TEST(ExitRoad, OtherEventsAndNoStateDoNothing) {
  fakes::BareApp bare;
  app::on_run_event(bare, event(platform::RunEventKind::kExit));

  fakes::BareApp app;
  auto cli = std::make_shared<workspace_cli::WorkspaceCli>();
  ASSERT_TRUE(app.state().manage(cli));
  const auto shared = std::make_shared<ConnectorShared>();
  **cli->connector->process.lock() = ConnectorProcess{shared};
  for (const auto kind : {platform::RunEventKind::kReady, platform::RunEventKind::kExitRequested,
                          platform::RunEventKind::kWindowEvent, platform::RunEventKind::kWebviewEvent,
                          platform::RunEventKind::kOther}) {
    app::on_run_event(app, event(kind));
  }
  EXPECT_FALSE(shared->stop_requested.load());
  shared->finished.set();
}

}  // namespace
