// The dialog plug-in reads its arguments with the command layer's readers
// and keeps its own answers.

#include "platform/core_plugins.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fakes/bare_app.h"
#include "fakes/fake_dialogs.h"

namespace {

using platform::InvokeAnswer;

using NoApp = fakes::BareApp;

// Calls plugin:dialog|message with `payload` and waits for its one answer.
std::string call_message(platform::DialogPlugin& plugin, nlohmann::json payload, bool is_bytes = false) {
  // The responder below refers to these three, so they live in this frame until the answer is in.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<InvokeAnswer> got;
  platform::InvokeRequest request;
  request.message.command = "plugin:dialog|message";
  request.message.payload = platform::Payload(std::move(payload));
  // Replaces the JSON payload, which is then ignored, with a byte payload.
  if (is_bytes) request.message.payload = platform::Payload::of_bytes("");
  request.resolver.slot = std::make_shared<platform::AnswerSlot>();
  request.resolver.slot->responder = [&](InvokeAnswer a) {
    std::lock_guard<std::mutex> l(mu);
    got = std::move(a);
    cv.notify_all();
  };
  request.resolver.command = request.message.command;
  NoApp app;
  // The plug-in gets the bare command name, while the request carries the full one. `mu` must not
  // be held here: an answer given inside handle() would lock it again on the same thread.
  if (!plugin.handle(app, "message", request)) return "not handled";
  std::unique_lock<std::mutex> l(mu);
  // The predicate is checked before sleeping, so an answer that came during handle() is not
  // missed.
  if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return got.has_value(); })) return "no answer";
  return (got->kind == InvokeAnswer::Kind::kOk ? "ok:" : "err:") + got->json;
}

TEST(DialogPlugin, ArgumentsAreReadByTheSharedReaders) {
  auto dialogs = std::make_shared<fakes::FakeDialogs>();
  platform::DialogPlugin plugin(dialogs);
  // Missing, a number, null, an array and raw bytes all give this same error, which names the
  // command without its plug-in prefix.
  const std::string refused = R"(err:"invalid args `message` for command `message`")";
  EXPECT_EQ(call_message(plugin, nlohmann::json::object()), refused);
  EXPECT_EQ(call_message(plugin, {{"message", 5}}), refused);
  EXPECT_EQ(call_message(plugin, {{"message", nullptr}}), refused);
  EXPECT_EQ(call_message(plugin, nlohmann::json::array({"message"})), refused);
  EXPECT_EQ(call_message(plugin, nullptr, /*is_bytes=*/true), refused);
  // Refused arguments must not have opened a dialog.
  EXPECT_TRUE(dialogs->messages().empty());

  // The answer is queued before the call that consumes it. kYes comes back as true and kCancel as
  // false, both as successful answers and not as errors.
  dialogs->push_message(platform::MessageAnswer::kYes);
  EXPECT_EQ(call_message(plugin, {{"message", "Proceed?"}, {"title", "Morvane"}}), "ok:true");
  dialogs->push_message(platform::MessageAnswer::kCancel);
  EXPECT_EQ(call_message(plugin, {{"message", "Again?"}, {"title", 7}}), "ok:false");
  auto shown = dialogs->messages();
  // Two entries for two accepted calls; ASSERT guards the indexing below.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].body, "Proceed?");
  EXPECT_EQ(shown[0].title, "Morvane");
  EXPECT_EQ(shown[1].body, "Again?");
  EXPECT_EQ(shown[1].title, platform::MessageDialog{}.title);  // a title that is not a text is left out
}

}  // namespace
