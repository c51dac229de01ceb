#pragma once
// A scripted dialog service for tests: answers come from a queue, and every
// dialog asked for is recorded.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/dialogs.h"

namespace fakes {

// Thread-safe. Each call takes the next scripted step; the step must be of the
// same kind as the call (message, folder or file). A call with no step left,
// or with a step of another kind (which it uses up), answers as a user who closed the dialog
// (kCancel or nullopt) and is counted in unscripted_calls(). A step's
// `while_open` runs on the calling thread before the answer is returned, with
// no lock held: a test uses it to navigate the page or to hold the dialog open.
class FakeDialogs final : public platform::DialogService {
 public:
  using Hook = std::function<void()>;

  void push_message(platform::MessageAnswer answer, Hook while_open = {}) {
    push(Step{answer, std::move(while_open)});
  }
  void push_folder(std::optional<std::string> folder, Hook while_open = {}) {
    push(Step{FolderAnswer{std::move(folder)}, std::move(while_open)});
  }
  void push_file(std::optional<std::string> file, Hook while_open = {}) {
    push(Step{FileAnswer{std::move(file)}, std::move(while_open)});
  }

  platform::MessageAnswer message(const platform::MessageDialog& dialog) override {
    auto step = take([&] { messages_.push_back(dialog); });
    if (step && step->while_open) step->while_open();
    if (step) {
      if (auto* a = std::get_if<platform::MessageAnswer>(&step->answer)) return *a;
    }
    count_unscripted();
    return platform::MessageAnswer::kCancel;
  }

  std::optional<std::string> pick_folder(const platform::FolderDialog& dialog) override {
    auto step = take([&] { folders_.push_back(dialog); });
    if (step && step->while_open) step->while_open();
    if (step) {
      if (auto* a = std::get_if<FolderAnswer>(&step->answer)) return a->path;
    }
    count_unscripted();
    return std::nullopt;
  }

  std::optional<std::string> pick_file(const platform::FileDialog& dialog) override {
    auto step = take([&] { files_.push_back(dialog); });
    if (step && step->while_open) step->while_open();
    if (step) {
      if (auto* a = std::get_if<FileAnswer>(&step->answer)) return a->path;
    }
    count_unscripted();
    return std::nullopt;
  }

  std::vector<platform::MessageDialog> messages() const {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }
  std::vector<platform::FolderDialog> folders() const {
    std::lock_guard<std::mutex> lock(mu_);
    return folders_;
  }
  std::vector<platform::FileDialog> files() const {
    std::lock_guard<std::mutex> lock(mu_);
    return files_;
  }
  // All dialogs asked for so far, of every kind.
  size_t calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_.size() + folders_.size() + files_.size();
  }
  size_t unscripted_calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return unscripted_;
  }
  size_t steps_left() const {
    std::lock_guard<std::mutex> lock(mu_);
    return steps_.size();
  }

 private:
  struct FolderAnswer {
    std::optional<std::string> path;
  };
  struct FileAnswer {
    std::optional<std::string> path;
  };
  struct Step {
    std::variant<platform::MessageAnswer, FolderAnswer, FileAnswer> answer;
    Hook while_open;
  };

  void push(Step step) {
    std::lock_guard<std::mutex> lock(mu_);
    steps_.push_back(std::move(step));
  }
  template <class Record>
  std::optional<Step> take(Record record) {
    std::lock_guard<std::mutex> lock(mu_);
    record();
    if (steps_.empty()) return std::nullopt;
    Step step = std::move(steps_.front());
    steps_.pop_front();
    return step;
  }
  void count_unscripted() {
    std::lock_guard<std::mutex> lock(mu_);
    ++unscripted_;
  }

  mutable std::mutex mu_;
  std::deque<Step> steps_;
  std::vector<platform::MessageDialog> messages_;
  std::vector<platform::FolderDialog> folders_;
  std::vector<platform::FileDialog> files_;
  size_t unscripted_ = 0;
};

}  // namespace fakes
