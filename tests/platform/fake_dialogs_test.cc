/*
 * Checks a fake dialog service that answers from a script. A test pushes answers, then makes
 * calls; each call is recorded and takes the next step, whatever kind of dialog that step was
 * meant for. The later tests cover calls the script does not fit, a hook that runs while a dialog
 * is open, and calls from many threads.
 */
#include "fakes/fake_dialogs.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::FileDialog;
using platform::FolderDialog;
using platform::MessageAnswer;
using platform::MessageDialog;

MessageDialog consent(std::string title) {
  MessageDialog d;
  d.title = std::move(title);
  d.body = "允许此操作吗？";
  d.yes_label = "允许";
  d.cancel_label = "取消";
  return d;
}

TEST(FakeDialogs, AnswersInScriptOrderAndRecordsEachKind) {
  fakes::FakeDialogs dialogs;
  // All kinds of answer share one queue, so the calls below have to come in the order of these
  // pushes.
  dialogs.push_folder("/home/u/ws");
  dialogs.push_message(MessageAnswer::kNo);
  // A scripted closed dialog: the caller gets nullopt, yet the call does not count as unscripted.
  dialogs.push_file(std::nullopt);
  dialogs.push_message(MessageAnswer::kYes);

  EXPECT_EQ(dialogs.pick_folder(FolderDialog{"选择目录", nullptr}), "/home/u/ws");
  EXPECT_EQ(dialogs.message(consent("一")), MessageAnswer::kNo);
  EXPECT_EQ(dialogs.pick_file(FileDialog{"选择文件", {"JSON 配置", {"json"}}, nullptr}), std::nullopt);
  EXPECT_EQ(dialogs.message(consent("二")), MessageAnswer::kYes);

  ASSERT_EQ(dialogs.messages().size(), 2U);
  EXPECT_EQ(dialogs.messages()[0].title, "一");
  EXPECT_EQ(dialogs.messages()[1].title, "二");
  ASSERT_EQ(dialogs.files().size(), 1U);
  EXPECT_EQ(dialogs.files()[0].filter.name, "JSON 配置");
  ASSERT_EQ(dialogs.folders().size(), 1U);
  EXPECT_EQ(dialogs.folders()[0].title, "选择目录");
  EXPECT_EQ(dialogs.calls(), 4U);
  EXPECT_EQ(dialogs.unscripted_calls(), 0U);
  EXPECT_EQ(dialogs.steps_left(), 0U);
}

TEST(FakeDialogs, UnscriptedOrMismatchedCallsAnswerAsClosed) {
  fakes::FakeDialogs dialogs;
  dialogs.push_folder("/home/u/ws");  // a folder answer, asked for as a message
  EXPECT_EQ(dialogs.message(consent("错")), MessageAnswer::kCancel);
  EXPECT_EQ(dialogs.message(consent("空")), MessageAnswer::kCancel);
  // The mismatched message call has already used up the folder step, so nothing is left here and
  // all four calls count as unscripted.
  EXPECT_EQ(dialogs.pick_folder(FolderDialog{"t", nullptr}), std::nullopt);
  EXPECT_EQ(dialogs.pick_file(FileDialog{"t", {}, nullptr}), std::nullopt);
  EXPECT_EQ(dialogs.unscripted_calls(), 4U);
  EXPECT_EQ(dialogs.calls(), 4U);
}

TEST(FakeDialogs, WhileOpenRunsBeforeTheAnswerWithoutTheLock) {
  fakes::FakeDialogs dialogs;
  size_t seen_during = 0;
  // The hook reads the same fake that is running it, which could deadlock if the lock were still
  // held.
  dialogs.push_message(MessageAnswer::kYes, [&] { seen_during = dialogs.messages().size(); });
  EXPECT_EQ(dialogs.message(consent("一")), MessageAnswer::kYes);
  EXPECT_EQ(seen_during, 1U);  // recorded before the hook, and the hook could read it
}

TEST(FakeDialogs, ManyThreadsEachTakeOneStep) {
  constexpr int kThreads = 16;
  constexpr int kEach = 50;
  fakes::FakeDialogs dialogs;
  for (int i = 0; i < kThreads * kEach; ++i) dialogs.push_folder("/f/" + std::to_string(i));
  // One vector for each thread, sized up front, so that threads append without a lock.
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // An unanswered call becomes an empty string, which the count of "" below would reveal.
      for (int i = 0; i < kEach; ++i) got[t].push_back(dialogs.pick_folder(FolderDialog{"t", nullptr}).value_or(""));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  // 16 threads with 50 calls each must yield 800 different paths; a step handed out twice would
  // make the set smaller.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(all.count(""), 0U);
  EXPECT_EQ(dialogs.folders().size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(dialogs.steps_left(), 0U);
}

}  // namespace
