#include "platform/gtk/dialogs_gtk.h"

#include <gtest/gtest.h>

#include "platform/main_thread.h"

namespace {

// A dialog waits for the user, so asking on the main thread would stop the
// loop that must show it. No display is needed: the call aborts first.
TEST(GtkDialogServiceDeathTest, AbortsWhenCalledOnTheMainThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto service = platform::make_gtk_dialog_service();
  platform::MessageDialog dialog;
  dialog.title = "确认";
  dialog.yes_label = "允许";
  dialog.cancel_label = "取消";
  EXPECT_DEATH(
      {
        platform::mark_main_thread();
        (void)service->message(dialog);
      },
      "DialogService::message called on the main thread");
  EXPECT_DEATH(
      {
        platform::mark_main_thread();
        (void)service->pick_folder(platform::FolderDialog{"选择", nullptr});
      },
      "DialogService::pick_folder called on the main thread");
  EXPECT_DEATH(
      {
        platform::mark_main_thread();
        (void)service->pick_file(platform::FileDialog{"选择", {"JSON 配置", {"json"}}, nullptr});
      },
      "DialogService::pick_file called on the main thread");
}

}  // namespace
