/*
 * Drives the updater plugin through its commands as a page would, against real local servers, real
 * signatures and real installer scripts. A test publishes a release, calls check to get an rid,
 * and passes that rid to download and install. Answers arrive through a future, progress events
 * through the fake webview, and the final exit through a fake main loop that runs a posted closure
 * when the test asks. The fake application records its calls, which shows their order, and throws
 * in place of ending the process. Servers and keys are shared by the suite, while work folders and
 * the application are made anew for each test.
 */
#include "updater/updater.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/updater_settings.h"
#include "fakes/fake_webview.h"
#include "fakes/temp_folder.h"
#include "test_support.h"

namespace platform {
namespace {

using namespace ::updater;

using updater_test::read_file;
using updater_test::write_file;

// The HTTP limits set in options() are 120 seconds, so a stalled request gives its own error well
// before a test stops waiting.
constexpr auto kWait = std::chrono::seconds(300);  // beyond the HTTP limits below

// Thrown by the fake's exit_process in place of ending the test program.
struct ExitCalled {
  int code;
};

// Stands in for the running client at version 0.1.10. Calls can come from a worker thread while
// the test reads the list, so the list is guarded by a mutex.
class FakeApp : public AppHandle {
 public:
  explicit FakeApp(std::string prepared_marker) : prepared_marker_(std::move(prepared_marker)) {
    context_.config.plugins.emplace("updater", config::updater_plugin_settings("releases.morvane.example", "unused"));
    // This is the version that offers are compared with: 0.1.11 is newer, 0.1.9 is older.
    context_.package_info.version = *config::parse_semver("0.1.10");
  }
  const config::AppContext& context() const override { return context_; }
  StateRegistry& state() override { return state_; }
  void request_exit(int code) override { record("request_exit:" + std::to_string(code)); }
  void request_restart() override { record("request_restart"); }
  void prepare_for_external_exit() override {
    record("prepare");
    // The marker lets the installer script, a separate process, tell whether preparation came
    // before its start.
    write_file(prepared_marker_, "prepared");
  }
  [[noreturn]] void exit_process(int code) override {
    record("exit_process:" + std::to_string(code));
    // The function must not return, and the exception meets that while the test goes on. It has to
    // be thrown within run_one, which catches it.
    throw ExitCalled{code};
  }
  // Returns a copy made under the lock, so a test can compare it while another thread records more
  // calls.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(std::move(call));
  }
  config::AppContext context_;
  StateRegistry state_;
  std::string prepared_marker_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Keeps a request together with the future of its answer. The future can be read once, after which
// it is no longer valid.
struct Call {
  InvokeRequest request;
  std::future<InvokeAnswer> answer;
};

// The main loop of the tests: posted closures wait until the test runs them.
class FakeMainLoop {
 public:
  // The closure keeps a plain pointer to this loop, so the loop must outlive whatever may still
  // post to it.
  MainPoster poster() {
    return [this](std::function<void()> fn) {
      std::lock_guard<std::mutex> l(mu_);
      queue_.push_back(std::move(fn));
      cv_.notify_all();
    };
  }
  // Runs the one closure the call posts. A call that posts nothing answers
  // instead, so that answer ends the wait at once, as a failure.
  ::testing::AssertionResult run_one(std::optional<int>* exit_code, Call& call) {
    std::function<void()> fn;
    {
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      std::unique_lock<std::mutex> l(mu_);
      // The queue is looked at first, so a closure that is already posted wins over an answer that
      // is ready as well.
      while (queue_.empty()) {
        if (call.answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
          return ::testing::AssertionFailure() << "nothing was posted; the call was answered " << call.answer.get().json;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
          return ::testing::AssertionFailure() << "nothing was posted and the call was not answered";
        }
        // Posting wakes this wait but an answer does not, so it is cut into steps of 10 ms and the
        // answer is looked at between them.
        cv_.wait_for(l, std::chrono::milliseconds(10));
      }
      // The closure is taken out under the lock and run after its release. Running it with the
      // lock held would deadlock if it posted again.
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      fn();
    } catch (const ExitCalled& e) {
      *exit_code = e.code;
    }
    return ::testing::AssertionSuccess();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

Call make_call(std::shared_ptr<WebviewRef> webview, nlohmann::json args) {
  // The responder is stored in a copyable function object and a promise cannot be copied, so it is
  // shared by pointer. That also keeps it alive if the Call goes away before the answer arrives.
  auto promise = std::make_shared<std::promise<InvokeAnswer>>();
  Call call;
  call.answer = promise->get_future();
  call.request.message.webview = webview;
  call.request.message.payload = platform::Payload(std::move(args));
  call.request.resolver.webview = webview;
  call.request.resolver.slot = std::make_shared<AnswerSlot>();
  // A promise accepts one value; a second answer to the same request would throw here.
  call.request.resolver.slot->responder = [promise](InvokeAnswer a) { promise->set_value(std::move(a)); };
  return call;
}

// Sets up what an update needs: a CA, two signing keys, an https server and a plain http server
// over the same folder, and a fresh application and webview for each test.
class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = folder_.emplace("morvane-updater-test").path().string();
    pki_ = updater_test::make_test_pki(dir_);
    key_ = updater_test::make_signing_key(dir_, "release");
    other_key_ = updater_test::make_signing_key(dir_, "other");
    root_ = dir_ + "/www";
    mkdir(root_.c_str(), 0700);
    // The plain server starts first because the redirects of the https server contain its address,
    // and its port is known only once it runs.
    plain_ = std::make_unique<updater_test::FileServer>(updater_test::FileServer::Options{.root = root_, .plain = true},
                                                        dir_);
    updater_test::FileServer::Options tls{.root = root_, .cert = pki_.cert, .key = pki_.key};
    tls.redirects = {{"/redirected/client/latest.json", plain_->url("/plainly/client/latest.json")},
                     {"/redirected/installer.run", plain_->url("/plainly/installer.run")}};
    // This path is sent without a Content-Length; publishing under the folder name "chunked" is
    // what selects it.
    tls.chunked = {"/chunked/installer.run"};
    server_ = std::make_unique<updater_test::FileServer>(tls, dir_);
  }
  static void TearDownTestSuite() {
    // The servers go first, since they serve from the folder that is removed last.
    server_.reset();
    plain_.reset();
    folder_.reset();
  }

  void SetUp() override {
    // Without both servers the tests would fail on puzzling network errors, so setup stops here
    // and shows the server log.
    ASSERT_TRUE(server_->running() && plain_->running()) << read_file(dir_ + "/server.log");
    downloads_ = work_ + "/downloads";
    mkdir(downloads_.c_str(), 0700);
    app_ = std::make_unique<FakeApp>(work_ + "/prepared");
    webview_ = std::make_shared<fakes::FakeWebview>("main", "https://morvane.example/workspace");
  }

  UpdaterOptions options(const std::string& endpoint) {
    UpdaterOptions o = default_updater_options();
    // Replaces the address and the key with those of the test servers, so the made-up host in the
    // application's settings is not contacted.
    o.endpoints = std::vector<std::string>{endpoint};
    o.pubkey = key_.public_base64;
    // The test certificates are signed by the suite's own CA, so both kinds of request must be
    // told to accept it.
    o.manifest_http.ca_file = pki_.ca_file;
    o.download_http.ca_file = pki_.ca_file;
    // Limits a busy machine keeps; the large installer is slow there.
    o.manifest_http.connect_timeout = std::chrono::seconds(120);
    o.manifest_http.total_timeout = std::chrono::seconds(120);
    o.download_http.connect_timeout = std::chrono::seconds(120);
    o.download_http.total_timeout = std::chrono::seconds(120);
    o.download_parent = downloads_;
    // The installer gets this list as its environment, which the recording script confirms by
    // printing PATH and a variable that must be unset.
    o.installer_env = {"PATH=/usr/bin:/bin"};
    return o;
  }

  // Describes one release to publish. The defaults give a good 0.1.11 signed with the release key,
  // so a test names just the part it wants to differ.
  struct Release {
    std::string version = "0.1.11";
    std::string served{};        // the installer bytes the server sends
    std::string signed_bytes{};  // what the signature covers; `served` when empty
    const updater_test::SigningKey* key = nullptr;  // the release key when null
    // What the signature's trusted comment says; "morvane <version>", as the
    // release signing writes it, when empty.
    std::string trusted_comment{};
    bool tamper_trusted_comment = false;
    std::string installer_url{};  // the folder's own installer when empty
    bool legacy = false;          // signed over the bytes themselves rather than their digest
    size_t large_size = 0;        // when set: `served` is ignored, a file of this size is written piecewise
  };

  // Publishes `release` under /<folder>/ and answers the manifest address.
  std::string publish(const std::string& folder, const Release& release) {
    const std::string base = root_ + "/" + folder;
    // A folder that exists already is fine: tests publish under the same name again, and the files
    // are then overwritten.
    mkdir(base.c_str(), 0700);
    mkdir((base + "/client").c_str(), 0700);
    // The signed copy lies outside the served folder, so the signature can cover other bytes than
    // those the server sends. A large file is signed in place, which avoids a second copy.
    std::string signed_file = work_ + "/" + folder + ".signed";
    if (release.large_size > 0) {
      write_large_file(base + "/installer.run", release.large_size);
      signed_file = base + "/installer.run";
    } else {
      write_file(base + "/installer.run", release.served);
      write_file(signed_file, release.signed_bytes.empty() ? release.served : release.signed_bytes);
    }
    std::string sig = updater_test::sign_file(release.key ? *release.key : key_, signed_file, release.legacy,
                                              release.trusted_comment.empty() ? "morvane " + release.version
                                                                              : release.trusted_comment);
    if (release.tamper_trusted_comment) {
      // The searched text is 18 characters long, so the insertion lands on the first character of
      // the comment. Its leading newline keeps the search from matching inside "untrusted comment:
      // " on the first line.
      const size_t at = sig.find("\ntrusted comment: ") + 18;
      sig.insert(at, "x");
    }
    nlohmann::json manifest = {
        {"version", release.version},
        {"notes", "Release notes."},
        {"pub_date", "2026-03-01T10:00:00Z"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", release.installer_url.empty() ? server_->url("/" + folder + "/installer.run")
                                                  : release.installer_url},
            {"signature", updater_test::base64(sig)}}}}}};
    write_file(base + "/client/latest.json", manifest.dump());
    return server_->url("/" + folder + "/client/latest.json");
  }

  // A shell script followed by `size` bytes of filler, written a piece at a
  // time so that the test itself never holds it.
  static void write_large_file(const std::string& path, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // The first piece is the script head padded to 1 MiB with #, which the shell would read as a
    // comment.
    std::string piece = "#!/bin/sh\nexit 0\n";
    piece.resize(1 << 20, '#');
    size_t done = 0;
    while (done < size) {
      // The last piece may be shorter than 1 MiB, so that the file gets exactly `size` bytes.
      const size_t n = std::min(piece.size(), size - done);
      ASSERT_EQ(::write(fd, piece.data(), n), static_cast<ssize_t>(n));
      done += n;
      // After the first piece the script head is overwritten, and the remaining pieces are filler
      // alone.
      piece.assign(piece.size(), '#');
    }
    close(fd);
  }

  // A script that records how it was started: whether the client had been
  // prepared, its argument count, session, PATH, a variable it must not
  // see, and whether descriptor `leaky_fd` reached it.
  std::string recording_installer(int leaky_fd) {
    // The script writes to a .tmp name and renames it at the end, so a reader sees no half-written
    // record. It saves the argument count before `set --` replaces the arguments with the fields
    // of /proc/$$/stat, the sixth of which is the session id.
    const std::string out = work_ + "/ran";
    return "#!/bin/sh\n"
           "argc=$#\n"
           "if [ -e '" + work_ + "/prepared' ]; then prepared=yes; else prepared=no; fi\n"
           "if [ -e /proc/$$/fd/" + std::to_string(leaky_fd) + " ]; then leaked=yes; else leaked=no; fi\n"
           "read -r stat < /proc/$$/stat\n"
           "set -- $stat\n"
           "echo \"prepared=$prepared argc=$argc sid=$6 leaked=$leaked path=$PATH "
           "secret=${MORVANE_TEST_SECRET:-unset} cwd=$(pwd)\" > '" + out + ".tmp'\n"
           "mv '" + out + ".tmp' '" + out + "'\n";
  }

  std::string wait_for_installer_record() {
    // The installer is not a child the test can wait for, so the file is polled. Empty text means
    // that it did not appear within kWait.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = read_file(work_ + "/ran");
      if (!text.empty()) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }

  static InvokeAnswer wait(Call& call) {
    if (call.answer.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return InvokeAnswer{InvokeAnswer::Kind::kError, "\"no answer\""};
    }
    return call.answer.get();
  }

  // Runs one command and waits for its answer.
  InvokeAnswer run(UpdaterPlugin& plugin, std::string_view command, nlohmann::json args) {
    Call call = make_call(webview_, std::move(args));
    // A true result means that the plugin took the command; the outcome itself comes through the
    // future.
    EXPECT_TRUE(plugin.handle(*app_, command, call.request));
    return wait(call);
  }

  // Checks and answers the offered rid.
  uint32_t check_offers_update(UpdaterPlugin& plugin) {
    InvokeAnswer a = run(plugin, "check", nlohmann::json::object());
    EXPECT_EQ(a.kind, InvokeAnswer::Kind::kOk) << a.json;
    // A check that finds no newer release succeeds with the JSON null, so the kind alone does not
    // prove an offer. In that case the failure is recorded and 0 is returned.
    if (a.kind != InvokeAnswer::Kind::kOk || a.json == "null") {
      ADD_FAILURE() << "no update offered: " << a.json;
      return 0;
    }
    return nlohmann::json::parse(a.json)["rid"].get<uint32_t>();
  }

  static std::string error_of(const InvokeAnswer& a) {
    // An error is sent as a JSON string. Parsing it removes the quotes and escapes, so tests can
    // compare plain text.
    EXPECT_EQ(a.kind, InvokeAnswer::Kind::kError) << a.json;
    return a.kind == InvokeAnswer::Kind::kError ? nlohmann::json::parse(a.json).get<std::string>() : "";
  }

  static inline std::optional<fakes::TempFolder> folder_;
  static inline std::string dir_, root_;
  static inline updater_test::TestPki pki_;
  static inline updater_test::SigningKey key_, other_key_;
  static inline std::unique_ptr<updater_test::FileServer> server_, plain_;

  // Members are initialised in the order they are declared, so the folder must stand above work_,
  // which reads its path.
  fakes::TempFolder work_folder_{"morvane-updater-test"};
  const std::string work_ = work_folder_.path().string();
  std::string downloads_;
  std::unique_ptr<FakeApp> app_;
  std::shared_ptr<fakes::FakeWebview> webview_;
  FakeMainLoop main_loop_;
};

TEST_F(UpdaterTest, OffersANewerReleaseAndDownloadsItWithProgress) {
  // With a Content-Length, and chunked without one.
  for (const char* folder : {"sized", "chunked"}) {
    SCOPED_TRACE(folder);
    // 150,000 bytes of filler give the download a body of some size. The sum of the progress steps
    // is compared with the length of this string later.
    const std::string installer = "#!/bin/sh\nexit 0\n" + std::string(150'000, '#');
    const std::string endpoint = publish(folder, Release{.served = installer});
    UpdaterPlugin plugin(main_loop_.poster(), options(endpoint));

    InvokeAnswer checked = run(plugin, "check", nlohmann::json::object());
    ASSERT_EQ(checked.kind, InvokeAnswer::Kind::kOk) << checked.json;
    const nlohmann::json offer = nlohmann::json::parse(checked.json);
    // The start of the answer is compared as text because that also fixes the order of its
    // members. The rid is taken from the answer itself, since its value is not part of the
    // contract tested here.
    EXPECT_EQ(checked.json.substr(0, checked.json.find("\"rawJson\"")),
              "{\"rid\":" + std::to_string(offer["rid"].get<uint32_t>()) +
                  ",\"currentVersion\":\"0.1.10\",\"version\":\"0.1.11\",\"date\":\"2026-03-01T10:00:00Z\","
                  "\"body\":\"Release notes.\",");
    EXPECT_EQ(offer["rawJson"], nlohmann::json::parse(read_file(root_ + "/" + folder + "/client/latest.json")));

    // The webview is shared by both passes, so the events of the first must be skipped in the
    // second.
    const size_t events_before = webview_->emitted().size();
    InvokeAnswer downloaded = run(plugin, "download", {{"rid", offer["rid"]}, {"onEvent", 7}});
    ASSERT_EQ(downloaded.kind, InvokeAnswer::Kind::kOk) << downloaded.json;
    EXPECT_EQ(downloaded.json, "null");

    const auto emitted = webview_->emitted();
    std::vector<nlohmann::json> events;
    for (size_t i = events_before; i < emitted.size(); ++i) {
      // The events must go to channel 7, the id given as onEvent.
      EXPECT_EQ(emitted[i].first, 7u);
      events.push_back(nlohmann::json::parse(emitted[i].second));
    }
    // The least possible sequence is Started, one Progress and Finished.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front()["event"], "Started");
    if (std::string(folder) == "sized") {
      EXPECT_EQ(events.front()["data"]["contentLength"], installer.size());
    } else {
      EXPECT_TRUE(events.front()["data"]["contentLength"].is_null());
    }
    EXPECT_EQ(events.back().dump(), R"({"event":"Finished"})");
    uint64_t sum = 0;
    // Leaves out the first and the last event. Those between must be Progress, and their chunk
    // lengths must add up to the whole installer, with nothing counted twice or missed.
    for (size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i]["event"], "Progress");
      sum += events[i]["data"]["chunkLength"].get<uint64_t>();
    }
    EXPECT_EQ(sum, installer.size());

    // The verified bytes, executable, in a private folder.
    const auto folders = updater_test::list_dir(downloads_);
    ASSERT_EQ(folders.size(), 1u);
    const std::string folder_path = downloads_ + "/" + folders[0];
    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of the folder or the file would
    // fail the type checks.
    ASSERT_EQ(lstat(folder_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const auto files = updater_test::list_dir(folder_path);
    ASSERT_EQ(files.size(), 1u);
    ASSERT_EQ(lstat((folder_path + "/" + files[0]).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(read_file(folder_path + "/" + files[0]), installer);
    std::error_code ec;
    // Both passes use the same downloads folder, and the next one expects to find a single entry
    // in it.
    std::filesystem::remove_all(folder_path, ec);
  }
}

// GCC names its sanitizers with macros; clang 14 answers __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UPDATER_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define UPDATER_TEST_SANITIZED 1
#endif
#endif

// Kilobytes of a line of /proc/self/status ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
  const std::string status = read_file("/proc/self/status");
  const size_t at = status.find(field + ":");
  // A missing field gives -1, which the caller rejects before it measures. Otherwise strtol skips
  // the blanks after the colon and stops at the unit.
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + field.size() + 1, nullptr, 10);
}

TEST_F(UpdaterTest, LargeInstallerIsStreamedToItsFileWithFlatMemory) {
#ifdef UPDATER_TEST_SANITIZED
  // These builds do not measure the memory (below), and are many times
  // slower: a smaller file still shows the streaming to its file.
  constexpr size_t kSize = size_t(32) << 20;
#else
  // This is 200 MiB, ten times the growth allowed below, so holding the file in memory would show
  // clearly.
  constexpr size_t kSize = size_t(200) << 20;
#endif
  const std::string endpoint = publish("large", Release{.large_size = kSize});
  // No main loop is given, since check and download are expected to answer without posting
  // anything to it.
  UpdaterPlugin plugin(nullptr, options(endpoint));
  const uint32_t rid = check_offers_update(plugin);
  // The peak is measured from here on.
  {
    std::ofstream clear("/proc/self/clear_refs");
    // Writing 5 resets the peak resident size of this process on Linux. Without that, an earlier
    // and higher peak would hide what the download adds.
    clear << "5";
    // The write is buffered, so it must be closed before the stream state can tell whether the
    // kernel accepted it.
    clear.close();
    ASSERT_TRUE(clear) << "the peak resident size cannot be reset here";
  }
  // Read after the reset, so that the baseline and the peak cover the same stretch of work.
  const long before = status_kib("VmRSS");
  ASSERT_GT(before, 0);
  InvokeAnswer downloaded = run(plugin, "download", {{"rid", rid}, {"onEvent", 3}});
  ASSERT_EQ(downloaded.kind, InvokeAnswer::Kind::kOk) << downloaded.json;
  const long peak = status_kib("VmHWM");
#ifdef UPDATER_TEST_SANITIZED
  // A sanitizer keeps freed memory in quarantine, so the resident size says
  // nothing about what the download holds; the plain build checks it.
  (void)peak;
#else
  // Both values are in KiB, so the limit is 20 MiB for a download of 200 MiB.
  EXPECT_LT(peak - before, 20 * 1024) << "resident memory grew from " << before << " KiB to " << peak << " KiB";
#endif

  const auto folders = updater_test::list_dir(downloads_);
  ASSERT_EQ(folders.size(), 1u);
  const auto files = updater_test::list_dir(downloads_ + "/" + folders[0]);
  ASSERT_EQ(files.size(), 1u);
  struct stat st {};
  ASSERT_EQ(stat((downloads_ + "/" + folders[0] + "/" + files[0]).c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), kSize);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(UpdaterTest, LegacySignatureIsCheckedOverTheWrittenFile) {
  const std::string installer = "#!/bin/sh\nexit 0\n" + std::string(70'000, '#');
  // The tampered pass comes first because it requires an empty downloads folder; the intact pass
  // leaves its installer there.
  for (bool tampered : {true, false}) {
    SCOPED_TRACE(tampered ? "tampered" : "intact");
    const std::string folder = tampered ? "legacy-tampered" : "legacy";
    const std::string endpoint = publish(
        folder, Release{.served = installer, .signed_bytes = tampered ? installer + "x" : "", .legacy = true});
    UpdaterPlugin plugin(nullptr, options(endpoint));
    const uint32_t rid = check_offers_update(plugin);
    InvokeAnswer a = run(plugin, "download", {{"rid", rid}, {"onEvent", 4}});
    if (tampered) {
      // Searching backwards from position 0 can match at the start alone, so a result of 0 means
      // that the error begins with this text.
      EXPECT_EQ(error_of(a).rfind("the installer's signature was refused: ", 0), 0u);
      EXPECT_TRUE(updater_test::list_dir(downloads_).empty());
    } else {
      EXPECT_EQ(a.kind, InvokeAnswer::Kind::kOk) << a.json;
      EXPECT_EQ(updater_test::list_dir(downloads_).size(), 1u);
    }
  }
}

TEST_F(UpdaterTest, EqualOrOlderReleaseIsNoUpdate) {
  // The client runs 0.1.10. Build metadata does not make a version newer, a pre-release ranks
  // below its release, and numbers compare as numbers: 0.1.9 is older although 9 sorts after 1 as
  // text.
  for (const char* version : {"0.1.10", "0.1.10+rebuild", "0.1.9", "0.1.10-rc.1", "0.0.99"}) {
    SCOPED_TRACE(version);
    const std::string endpoint = publish("older", Release{.version = version, .served = "x"});
    UpdaterPlugin plugin(main_loop_.poster(), options(endpoint));
    InvokeAnswer a = run(plugin, "check", nlohmann::json::object());
    EXPECT_EQ(a.kind, InvokeAnswer::Kind::kOk);
    EXPECT_EQ(a.json, "null");
  }
}

TEST_F(UpdaterTest, RefusedSignatureLeavesNothingRunnable) {
  const std::string installer = "#!/bin/sh\necho evil\n";
  struct Case {
    const char* name;
    Release release;
  };
  // The first three cases break a signature or its key. In the others both signatures are valid,
  // and the signed version text alone fails to match the offered 0.1.11, down to a single trailing
  // space.
  const Case kCases[] = {
      {.name = "signed by another key", .release = Release{.served = installer, .key = &other_key_}},
      {.name = "served bytes differ from the signed ones",
       .release = Release{.served = installer, .signed_bytes = "#!/bin/sh\n"}},
      {.name = "trusted comment altered", .release = Release{.served = installer, .tamper_trusted_comment = true}},
      // An old signed installer offered under a newer number.
      {.name = "signed for 0.1.5, offered as 0.1.11",
       .release = Release{.served = installer, .trusted_comment = "morvane 0.1.5"}},
      {.name = "version with a trailing space",
       .release = Release{.served = installer, .trusted_comment = "morvane 0.1.11 "}},
      {.name = "version without the product", .release = Release{.served = installer, .trusted_comment = "0.1.11"}},
      {.name = "minisign's own comment",
       .release = Release{.served = installer, .trusted_comment = "timestamp:1\tfile:installer.run"}},
      {.name = "version with build metadata",
       .release = Release{.served = installer, .trusted_comment = "morvane 0.1.11+b1"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    UpdaterPlugin plugin(main_loop_.poster(), options(publish("refused", c.release)));
    // The check still offers these releases; the refusal comes with the download, once there are
    // bytes to verify.
    const uint32_t rid = check_offers_update(plugin);
    const std::string error = error_of(run(plugin, "download", {{"rid", rid}, {"onEvent", 1}}));
    EXPECT_EQ(error.rfind("the installer's signature was refused: ", 0), 0u) << error;
    // The refused file and its folder must both be gone.
    EXPECT_TRUE(updater_test::list_dir(downloads_).empty());
    // Nothing was downloaded, so nothing can be installed.
    EXPECT_EQ(error_of(run(plugin, "install", {{"rid", rid}})), "the update has not been downloaded");
    // Not even the preparation for an exit may have begun.
    EXPECT_TRUE(app_->calls().empty());
  }
}

TEST_F(UpdaterTest, RefusesInsecureTransport) {
  write_file(root_ + "/plain-manifest.json", "{}");
  {
    UpdaterPlugin plugin(main_loop_.poster(), options(plain_->url("/plain-manifest.json")));
    // The plain address is refused as a setting, and the message is the one that reading the
    // settings gives.
    EXPECT_EQ(error_of(run(plugin, "check", nlohmann::json::object())),
              "the updater setting \"endpoints\" holds an address that is not https");
  }
  {
    // The plain server would offer an update; the redirect to it is refused.
    publish("plainly", Release{.served = "x"});
    UpdaterPlugin plugin(main_loop_.poster(), options(server_->url("/redirected/client/latest.json")));
    const std::string error = error_of(run(plugin, "check", nlohmann::json::object()));
    // Just the start is compared, as the remainder describes the transport error.
    EXPECT_EQ(error.rfind("the release manifest could not be fetched: ", 0), 0u) << error;
  }
  {
    const std::string installer = "#!/bin/sh\nexit 0\n";
    // The plain server would send exactly the bytes that were signed, so the signature could not
    // be the reason for a refusal. That leaves the redirect from https to http.
    publish("plainly", Release{.served = installer});
    const std::string endpoint =
        publish("redirected-installer",
                Release{.served = installer, .installer_url = server_->url("/redirected/installer.run")});
    UpdaterPlugin plugin(main_loop_.poster(), options(endpoint));
    const uint32_t rid = check_offers_update(plugin);
    const std::string error = error_of(run(plugin, "download", {{"rid", rid}, {"onEvent", 1}}));
    EXPECT_EQ(error.rfind("the request failed: ", 0), 0u) << error;
    // A download that fails in transport leaves no folder behind either.
    EXPECT_TRUE(updater_test::list_dir(downloads_).empty());
  }
}

TEST_F(UpdaterTest, InstallStartsTheVerifiedInstallerAfterPreparingAndEnds) {
  // A descriptor the client left inheritable must not reach the installer.
  const int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // Set in the test's own environment, so a child that simply inherited it would print "visible"
  // where the record must say unset.
  setenv("MORVANE_TEST_SECRET", "visible", 1);
  const std::string endpoint = publish("install", Release{.served = recording_installer(leaky)});
  UpdaterPlugin plugin(main_loop_.poster(), options(endpoint));
  const uint32_t rid = check_offers_update(plugin);
  ASSERT_EQ(run(plugin, "download", {{"rid", rid}, {"onEvent", 1}}).json, "null");

  Call call = make_call(webview_, {{"rid", rid}});
  std::optional<int> exit_code;
  // The sequence runs on the blocking pool and posts the exit to the main
  // loop.
  ASSERT_TRUE(plugin.handle(*app_, "install", call.request));
  // Runs the posted exit. ExitCalled carries the code out of the closure, and exit_code would stay
  // empty if the closure returned normally.
  ASSERT_TRUE(main_loop_.run_one(&exit_code, call));
  close(leaky);
  unsetenv("MORVANE_TEST_SECRET");
  EXPECT_EQ(exit_code, 0);
  // Preparation comes first and the exit last. The record read below adds that the installer
  // started after the preparation.
  EXPECT_EQ(app_->calls(), (std::vector<std::string>{"prepare", "exit_process:0"}));

  const std::string record = wait_for_installer_record();
  ASSERT_FALSE(record.empty());
  // The session id is not known beforehand, so it is cut out of the record and put into the
  // expected line. The other fields can then be compared exactly.
  const size_t sid_at = record.find("sid=") + 4;
  const std::string sid = record.substr(sid_at, record.find(' ', sid_at) - sid_at);
  EXPECT_EQ(record, "prepared=yes argc=0 sid=" + sid + " leaked=no path=/usr/bin:/bin secret=unset cwd=/\n");
  EXPECT_NE(std::stol(sid), static_cast<long>(getsid(0)));  // a session of its own
}

TEST_F(UpdaterTest, DownloadAndInstallInstallsOnTheMainThread) {
  // The descriptor number is of no interest here, as this test compares just the first two fields
  // of the record.
  const std::string endpoint = publish("both", Release{.served = recording_installer(1000)});
  UpdaterPlugin plugin(main_loop_.poster(), options(endpoint));
  const uint32_t rid = check_offers_update(plugin);

  Call call = make_call(webview_, {{"rid", rid}, {"onEvent", 3}});
  ASSERT_TRUE(plugin.handle(*app_, "download_and_install", call.request));
  std::optional<int> exit_code;
  ASSERT_TRUE(main_loop_.run_one(&exit_code, call));
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(app_->calls(), (std::vector<std::string>{"prepare", "exit_process:0"}));
  EXPECT_EQ(wait_for_installer_record().rfind("prepared=yes argc=0 ", 0), 0u);
  const auto emitted = webview_->emitted();
  ASSERT_FALSE(emitted.empty());
  // The Finished event must reach the page's channel 3, and no event may follow it.
  EXPECT_EQ(emitted.back(), (std::pair<uint64_t, std::string>{3, R"({"event":"Finished"})"}));
}

TEST_F(UpdaterTest, InstallRunsOffTheMainThreadAndStartsOneInstallerOnly) {
  const std::string endpoint = publish("install-once", Release{.served = "#!/bin/sh\nexit 0\n"});
  UpdaterPlugin plugin(main_loop_.poster(), options(endpoint));
  const uint32_t rid = check_offers_update(plugin);
  ASSERT_EQ(run(plugin, "download", {{"rid", rid}, {"onEvent", 1}}).json, "null");

  Call first = make_call(webview_, {{"rid", rid}});
  ASSERT_TRUE(plugin.handle(*app_, "install", first.request));
  const auto prepared_by = std::chrono::steady_clock::now() + kWait;
  // The first install works on another thread, so the test waits for its "prepare" before it sends
  // the second. Otherwise the second could arrive before the first had begun.
  while (app_->calls().empty() && std::chrono::steady_clock::now() < prepared_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(app_->calls(), std::vector<std::string>{"prepare"});
  // The first sequence posts its exit to the (not yet running) main loop; a
  // second install meanwhile starts nothing.
  EXPECT_EQ(error_of(run(plugin, "install", {{"rid", rid}})), "an update is already being installed");
  std::optional<int> exit_code;
  // The exit has stayed in the queue until now, which is what kept the first install unfinished
  // during the second call.
  ASSERT_TRUE(main_loop_.run_one(&exit_code, first));
  EXPECT_EQ(exit_code, 0);
  // One "prepare" in total shows that the refused call stopped before that step.
  EXPECT_EQ(app_->calls(), (std::vector<std::string>{"prepare", "exit_process:0"}));
}

TEST_F(UpdaterTest, InstallerThatCannotStartRejectsAndTheClientStaysUp) {
  UpdaterPlugin plugin(main_loop_.poster(), options(publish("unstartable", Release{.served = "#!/bin/sh\n"})));
  const uint32_t rid = check_offers_update(plugin);
  ASSERT_EQ(run(plugin, "download", {{"rid", rid}, {"onEvent", 1}}).json, "null");
  const auto folders = updater_test::list_dir(downloads_);
  ASSERT_EQ(folders.size(), 1u);
  const std::string folder = downloads_ + "/" + folders[0];
  const std::string installer = folder + "/" + updater_test::list_dir(folder)[0];
  // Permission is taken away after the download was verified, so the failure happens at the start
  // of the program and not in an earlier check.
  chmod(installer.c_str(), 0600);  // no longer executable

  // Only the rejection: no exit is asked for and nothing goes to the main
  // loop.
  EXPECT_EQ(error_of(run(plugin, "install", {{"rid", rid}})), "the installer could not be started: Permission denied");
  // Preparation has already happened when the start fails, so it is recorded while no exit
  // follows.
  EXPECT_EQ(app_->calls(), std::vector<std::string>{"prepare"});

  // The client went on (the page may have started the connector again): a
  // later install stops it again before its installer starts, and ends the
  // process once that one runs.
  chmod(installer.c_str(), 0700);
  Call again = make_call(webview_, {{"rid", rid}});
  ASSERT_TRUE(plugin.handle(*app_, "install", again.request));
  std::optional<int> exit_code;
  // The failed attempt must have cleared the mark of a running install, or this call would be
  // answered with an error and post nothing.
  ASSERT_TRUE(main_loop_.run_one(&exit_code, again));
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(app_->calls(), (std::vector<std::string>{"prepare", "prepare", "exit_process:0"}));
}

TEST_F(UpdaterTest, RejectsBadArguments) {
  UpdaterPlugin plugin(main_loop_.poster(), options(server_->url("/none/client/latest.json")));
  struct Case {
    const char* command;
    nlohmann::json args;
    const char* want;
  };
  // The cases also show the order of the checks: rid before onEvent, and the form of both before
  // the lookup of the rid. The value 4294967296 is 2^32, one more than a u32 can hold. No check
  // has run in this plugin, so no rid is pending.
  const Case kCases[] = {
      {.command = "download", .args = {{"onEvent", 1}},
       .want = "invalid args `rid` for command `download`: command download missing required key rid"},
      {.command = "download", .args = {{"rid", "1"}, {"onEvent", 1}},
       .want = "invalid args `rid` for command `download`: invalid type: string, expected u32"},
      {.command = "download", .args = {{"rid", -1}, {"onEvent", 1}},
       .want = "invalid args `rid` for command `download`: invalid type: number, expected u32"},
      {.command = "download", .args = {{"rid", 4294967296}, {"onEvent", 1}},
       .want = "invalid args `rid` for command `download`: invalid type: number, expected u32"},
      {.command = "download", .args = {{"rid", 1}},
       .want = "invalid args `onEvent` for command `download`: command download missing required key onEvent"},
      {.command = "download_and_install", .args = {{"rid", 1}, {"onEvent", nullptr}},
       .want = "invalid args `onEvent` for command `download_and_install`: invalid type: null, expected a channel id"},
      {.command = "download", .args = {{"rid", 99}, {"onEvent", 1}}, .want = "no pending update has the rid 99"},
      {.command = "install", .args = nlohmann::json::array(),
       .want = "invalid args `rid` for command `install`: command install missing required key rid"},
      {.command = "install", .args = {{"rid", 1.5}},
       .want = "invalid args `rid` for command `install`: invalid type: number, expected u32"},
      {.command = "install", .args = {{"rid", 99}}, .want = "no pending update has the rid 99"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    EXPECT_EQ(error_of(run(plugin, c.command, c.args)), c.want);
  }
  Call bytes = make_call(webview_, nullptr);
  // A bytes payload has no named members, so the request must fail with a message of its own, even
  // when the payload is empty.
  bytes.request.message.payload = platform::Payload::of_bytes("");
  ASSERT_TRUE(plugin.handle(*app_, "install", bytes.request));
  EXPECT_EQ(error_of(wait(bytes)),
            "invalid args `rid` for command `install`: command install expected a value for key rid but the IPC call "
            "used a bytes payload");

  Call unknown = make_call(webview_, nlohmann::json::object());
  // For a command it does not know, the plugin returns false and leaves the application untouched.
  EXPECT_FALSE(plugin.handle(*app_, "restart", unknown.request));
  EXPECT_TRUE(app_->calls().empty());
}

TEST_F(UpdaterTest, UnreachableOrMissingManifestRejects) {
  // Nothing is published under this folder, so the server itself answers with 404 and the
  // connection succeeds.
  UpdaterPlugin missing(main_loop_.poster(), options(server_->url("/none/client/latest.json")));
  EXPECT_EQ(error_of(run(missing, "check", nlohmann::json::object())),
            "the release manifest answered with HTTP status 404");

  // Well-formed JSON with a newer version but no entry for this platform; it must be reported as
  // an error and not as "no update".
  write_file(root_ + "/broken.json", R"({"version":"0.2.0","platforms":{}})");
  UpdaterPlugin broken(main_loop_.poster(), options(server_->url("/broken.json")));
  EXPECT_EQ(error_of(run(broken, "check", nlohmann::json::object())),
            "the release manifest offers no release for linux-x86_64");

  UpdaterOptions no_endpoints = options("https://unused.example/");
  // The list is set but empty, which replaces the address given the line before.
  no_endpoints.endpoints = std::vector<std::string>{};
  UpdaterPlugin none(main_loop_.poster(), no_endpoints);
  EXPECT_EQ(error_of(run(none, "check", nlohmann::json::object())), "Updater does not have any endpoints set.");
}

TEST(StartDetached, ReportsAProgramThatCannotStart) {
  // Needs neither servers nor keys, so it stands outside the fixture. The failure to execute the
  // program must come back to the caller with the system's reason, although the installer is
  // started detached.
  auto r = updater::start_detached("/nonexistent/installer", {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the installer could not be started: No such file or directory");
}

}  // namespace
}  // namespace platform
