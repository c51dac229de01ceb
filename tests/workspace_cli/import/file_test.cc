/*
 * Walks a file picker's answer to the bytes of the chosen file in four steps: the answer becomes a
 * path, the path is made canonical, the file is opened, and it is read under a byte cap. load()
 * chains the steps and stops at the first error, so a test can compare one code for the whole
 * road. Two tests give read_file_capped a descriptor they opened themselves, to reach cases that
 * an ordinary file in the temporary folder does not offer.
 */
#include "workspace_cli/import/file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "fakes/temp_folder.h"

namespace workspace_cli {
namespace {

namespace fs = std::filesystem;

class ImportFile : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before a test reads it.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // The whole road from the picker's answer to the bytes, as the import walks it.
  base::Result<SecretText> load(const std::string& answer, size_t cap = 65536) {
    TRY(auto path, import_path_from_answer(answer));
    TRY(auto canonical, canonical_import_path(path));
    TRY(auto fd, open_import_file(canonical));
    // The descriptor is handed over, so closing it is the reader's task from here on.
    return read_file_capped(std::move(fd), cap);
  }
  // load(), failing the test instead of hanging when it blocks.
  std::string load_code(const std::string& answer) {
    auto task = std::async(std::launch::async, [this, answer] {
      auto got = load(answer);
      return got.ok() ? std::string("<ok>") : got.error();
    });
    // A plain read-only open of a FIFO waits for a writer, and /dev/zero has no end; the time
    // limit turns either into a failure.
    if (task.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "reading " << answer << " blocked";
      // Returning would hang as well: the destructor of a future from std::async waits for its
      // task.
      std::abort();  // the reader thread cannot be stopped
    }
    return task.get();
  }
  fakes::TempFolder folder_{"import_file_test"};
  // Initialised from folder_, which must therefore stay declared above it.
  const fs::path dir_ = folder_.path();
};

TEST_F(ImportFile, PathFromAnswer) {
  struct Case {
    const char* answer;
    const char* want;  // the path, or the code
  };
  // Scheme and host are compared without regard to case, and the host must be empty or localhost.
  // %E6%96%87 decodes to the three UTF-8 bytes of 文.
  const Case cases[] = {
      {.answer = "/home/u/a.json", .want = "/home/u/a.json"},
      {.answer = "file:///home/u/a%20b.json", .want = "/home/u/a b.json"},
      {.answer = "FILE://localhost/home/u/%E6%96%87.json", .want = "/home/u/文.json"},
      {.answer = "file://LocalHost/x", .want = "/x"},
      {.answer = "file://server/x", .want = "workspace_cli_invalid_import"},
      {.answer = "file://localhostx/x", .want = "workspace_cli_invalid_import"},
      {.answer = "file:/x", .want = "workspace_cli_invalid_import"},
      {.answer = "file:///x?y", .want = "workspace_cli_invalid_import"},
      {.answer = "file:///x#y", .want = "workspace_cli_invalid_import"},
      {.answer = "file:///x%00.json", .want = "workspace_cli_invalid_import"},
      {.answer = "https://example.com/a.json", .want = "workspace_cli_invalid_import"},
      {.answer = "smb://server/share/a.json", .want = "workspace_cli_invalid_import"},
      {.answer = "relative/a.json", .want = "workspace_cli_invalid_import"},
      {.answer = "", .want = "workspace_cli_invalid_import"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto got = import_path_from_answer(c.answer);
    EXPECT_EQ(got.ok() ? got.value() : got.error(), c.want);
  }
  // The length of 4 keeps the NUL and the b; as a plain literal the text would end at "/a", a good
  // path.
  EXPECT_EQ(import_path_from_answer(std::string("/a\0b", 4)).error(), "workspace_cli_invalid_import");
}

TEST_F(ImportFile, ReadsUpToTheCap) {
  const std::string at_cap = write("at.json", std::string(65536, 'x'));
  // One byte above load()'s default cap fails the whole read; no shortened text comes back.
  const std::string over = write("over.json", std::string(65537, 'x'));
  auto got = load(at_cap);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->size(), 65536u);
  EXPECT_EQ(load(over).error(), "workspace_cli_output_limit");
  EXPECT_EQ(load(write("empty.json", "")).value().size(), 0u);
  EXPECT_EQ(load("file://" + at_cap).value().size(), 65536u);
}

// A file may hold more than fstat says (procfs states no size at all): all
// of it is read, under the same cap.
TEST_F(ImportFile, ReadsPastTheStatedSize) {
  const auto read_status = [](size_t cap) {
    // Opened anew for each call, because read_file_capped closes what it is given.
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return read_file_capped(platform::UniqueFd(fd), cap);
  };
  auto whole = read_status(65536);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole->view().substr(0, 5), "Name:");
  EXPECT_EQ(whole->view().back(), '\n');
  // With a stated size of 0, a check of the size alone would pass; the cap must count the bytes
  // read.
  EXPECT_EQ(read_status(8).error(), "workspace_cli_output_limit");
}

TEST_F(ImportFile, RefusesWhatIsNotARegularFile) {
  const std::string fifo = (dir_ / "fifo.json").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder.json");
  EXPECT_EQ(load_code(fifo), "workspace_cli_invalid_import");
  EXPECT_EQ(load_code("/dev/zero"), "workspace_cli_invalid_import");
  // Reads as an empty file, which is accepted elsewhere, so the refusal must come from the file's
  // type.
  EXPECT_EQ(load_code("/dev/null"), "workspace_cli_invalid_import");
  EXPECT_EQ(load_code((dir_ / "folder.json").string()), "workspace_cli_invalid_import");
  EXPECT_EQ(load_code((dir_ / "missing.json").string()), "workspace_cli_invalid_import");
}

TEST_F(ImportFile, LinksAreResolvedBeforeTheOpenAndRefusedAtIt) {
  const std::string target = write("target.json", "{}");
  fs::create_symlink(target, dir_ / "link.json");
  // A chosen link names its target: the canonical path is the target's.
  auto canonical = canonical_import_path((dir_ / "link.json").string());
  ASSERT_TRUE(canonical.ok());
  // The temporary folder may itself lie behind a link, so the expected path is made canonical too.
  EXPECT_EQ(canonical.value(), fs::canonical(target).string());
  EXPECT_EQ(load((dir_ / "link.json").string()).value().view(), "{}");
  // A link put in place of the tested path is not followed.
  EXPECT_EQ(open_import_file((dir_ / "link.json").string()).error(), "workspace_cli_invalid_import");
}

TEST_F(ImportFile, RefusesNamesTheDialogCouldNotShowAsRead) {
  // The content is good in the three cases, so the name alone causes the refusal: a byte that
  // UTF-8 does not use, a right-to-left override, a tab.
  write("\xff.json", "{}");
  EXPECT_EQ(load((dir_ / "\xff.json").string()).error(), "workspace_cli_invalid_import");
  write("a\u202e.json", "{}");
  EXPECT_EQ(load((dir_ / "a\u202e.json").string()).error(), "workspace_cli_invalid_import");
  write("a\tb.json", "{}");
  EXPECT_EQ(load((dir_ / "a\tb.json").string()).error(), "workspace_cli_invalid_import");
}

TEST_F(ImportFile, ReadErrorIsOutputFailed) {
  // A folder can be opened for reading, but read() on it fails, which gives a true read error.
  const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_file_capped(platform::UniqueFd(fd), 16).error(), "workspace_cli_output_failed");
  // The descriptor was closed.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

}  // namespace
}  // namespace workspace_cli
