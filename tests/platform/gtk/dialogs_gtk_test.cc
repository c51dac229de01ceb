#include "platform/gtk/dialogs_gtk.h"

#include <gtest/gtest.h>

#include "platform/main_thread.h"

namespace {

// A dialog waits for the user, so asking on the main thread would stop the
// loop that must show it: a broken invariant, which ends the process on the
// fatal road. No display is needed: the call ends it first.
TEST(GtkDialogServiceDeathTest, ExitsWhenCalledOnTheMainThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto service = platform::make_gtk_dialog_service();
  platform::MessageDialog dialog;
  dialog.title = "确认";
  dialog.yes_label = "允许";
  dialog.cancel_label = "取消";
  const auto fatal = ::testing::ExitedWithCode(101);
  EXPECT_EXIT(
      {
        platform::mark_main_thread();
        (void)service->message(dialog);
      },
      fatal, "DialogService::message called on the main thread");
  EXPECT_EXIT(
      {
        platform::mark_main_thread();
        (void)service->pick_folder(platform::FolderDialog{"选择", nullptr});
      },
      fatal, "DialogService::pick_folder called on the main thread");
  EXPECT_EXIT(
      {
        platform::mark_main_thread();
        (void)service->pick_file(platform::FileDialog{"选择", {"JSON 配置", {"json"}}, nullptr});
      },
      fatal, "DialogService::pick_file called on the main thread");
}

// call_on_main waits for the main loop to run its function; on the main
// thread it would wait for itself, and ends the process on the fatal road.
TEST(CallOnMainDeathTest, ExitsWhenCalledOnTheMainThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::mark_main_thread();
        platform::call_on_main([] {});
      },
      ::testing::ExitedWithCode(101), "^call_on_main called on the main thread: ");
}

}  // namespace
