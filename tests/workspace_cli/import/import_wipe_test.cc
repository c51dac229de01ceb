// The model keys an import handles are never let go unwiped: the file's
// bytes, the converted keys, a session key an import replaces and one whose
// endpoint is gone. This test program allocates through the probe's own
// operator new and delete, which search every block freed during the
// imports for either key.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

#include "workspace_cli/import/import.h"
#include "workspace_cli/import/import_flow_fixture.h"
#include "workspace_cli/wipe_probe.h"

namespace workspace_cli {
namespace {

using platform::MessageAnswer;

// Long enough that no string keeps them inline, found nowhere else, and the
// second longer than the first, so that taking it in the first one's place
// lets the first one's buffer go.
constexpr char kKeyA[] = "sk-import-wipe-a-3e9b1c7d5f20846a";
constexpr char kKeyB[] = "sk-import-wipe-b-8d2f6a0c4e1b97355c7e0a9d2b4f6813e5c7a9b1d3f50624";

TEST(ImportKeys, NoBufferThatHeldAKeyIsFreedUnwiped) {
  // The probe itself: either key in a freed block is found.
  for (const char* key : {kKeyA, kKeyB}) {
    wipe_probe::watch({kKeyA, kKeyB});
    { const std::string dropped(key); }
    ASSERT_EQ(wipe_probe::stop(), 1);
  }

  workspace_cli_test::FlowFixture f;
  // Key A for endpoint "a", then key B for the same endpoint, then a file
  // without it. The files are written before the probe watches: the
  // test's own copies of the keys are not the import's.
  const std::string files[] = {
      std::string(R"({"endpoints":[["a","https://a.example","m",")") + kKeyA + R"("]]})",
      std::string(R"({"endpoints":[{"name":"a","base_url":"https://a.example","model":"m","api_key":")") + kKeyB +
          R"("}]})",
      std::string(R"({"endpoints":[{"name":"c","base_url":"https://c.example","model":"m","api_key_env":"C_KEY"}]})"),
  };
  for (std::size_t i = 0; i < std::size(files); ++i) {
    const auto path = f.folder.root() / ("import-" + std::to_string(i) + ".json");
    std::ofstream(path, std::ios::binary) << files[i];
    f.dialogs->push_file(path.string());
    f.dialogs->push_message(MessageAnswer::kYes);
  }

  // Each import on a thread of its own, as the command runs it, with a
  // watchdog; the keys held after each are compared in place.
  const auto import_once = [&]() -> std::string {
    auto task = std::async(std::launch::async, [&] {
      auto got = import_trusted_configuration(f.caller(), f.cli, f.guard(), ImportTiming{});
      return got.ok() ? std::string() : got.error();
    });
    if (task.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "the import blocked";
      std::abort();
    }
    return task.get();
  };
  const auto held = [&]() -> std::string_view {
    auto keys = f.cli.session_keys->lock();
    if (!keys || (*keys)->size() != 1 || !(*keys)->contains("a")) return {};
    return (*keys)->at("a");
  };

  wipe_probe::watch({kKeyA, kKeyB});
  const std::string first = import_once();
  const bool held_a = held() == kKeyA;
  const std::string second = import_once();
  const bool held_b = held() == kKeyB;
  const std::string third = import_once();
  const int unwiped = wipe_probe::stop();

  EXPECT_EQ(first, "");
  EXPECT_TRUE(held_a);
  EXPECT_EQ(second, "");
  EXPECT_TRUE(held_b);
  EXPECT_EQ(third, "");
  EXPECT_TRUE((*f.cli.session_keys->lock())->empty());
  EXPECT_EQ(unwiped, 0);
  EXPECT_EQ(f.operations().size(), 6u) << "each import read the status and configured";
}

}  // namespace
}  // namespace workspace_cli
