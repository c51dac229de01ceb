/*
 * Drives https_get_body against local servers that the whole suite shares: a TLS file server with
 * a test certificate, a plain HTTP one, and a TLS one whose certificate is for another host.
 * SetUpTestSuite makes the certificates, writes the served files and starts the servers once; the
 * tests then vary the URL and the HttpsOptions. Those options start from trusting(), which names
 * the test CA. The time limit test talks to a bare listening socket of its own instead.
 */
#include "platform/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/temp_folder.h"
#include "updater/test_support.h"

namespace platform::http {
namespace {

class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = folder_.emplace("morvane-updater-test").path().string();
    pki_ = updater_test::make_test_pki(dir_);
    root_ = dir_ + "/www";
    mkdir(root_.c_str(), 0700);
    // 100,003 bytes: far over the 1000-byte cap in CapsTheBody, with an ending unlike the filler,
    // so a body cut short fails the comparison.
    body_ = std::string(100'000, 'b') + "end";
    updater_test::write_file(root_ + "/file.bin", body_);
    updater_test::write_file(root_ + "/chunked.bin", body_);
    // Started before the TLS options are filled in, because the /to-http redirect below needs this
    // server's address.
    plain_ = std::make_unique<updater_test::FileServer>(updater_test::FileServer::Options{.root = root_, .plain = true},
                                                        dir_);
    updater_test::FileServer::Options tls{.root = root_, .cert = pki_.cert, .key = pki_.key};
    // /loop points at itself, so a client that follows it never reaches a file and has to give up
    // by its own rule.
    tls.redirects = {{"/to-https", "/file.bin"},
                     {"/to-http", plain_->url("/file.bin")},
                     {"/loop", "/loop"}};
    tls.chunked = {"/chunked.bin"};
    server_ = std::make_unique<updater_test::FileServer>(tls, dir_);
    other_host_ = std::make_unique<updater_test::FileServer>(
        updater_test::FileServer::Options{.root = root_, .cert = pki_.other_host_cert, .key = pki_.other_host_key},
        dir_);
  }
  static void TearDownTestSuite() {
    // The servers go before folder_, since they were started on files inside it.
    server_.reset();
    other_host_.reset();
    plain_.reset();
    folder_.reset();
  }
  void SetUp() override {
    // A refusal test would also pass against a server that is down, so every test first requires
    // all three to run and prints the log if one does not.
    ASSERT_TRUE(server_->running() && plain_->running() && other_host_->running())
        << updater_test::read_file(dir_ + "/server.log");
  }

  static HttpsOptions trusting() {
    HttpsOptions o;
    o.ca_file = pki_.ca_file;
    // A busy machine's TLS set-up is slow.
    o.connect_timeout = std::chrono::seconds(120);
    o.total_timeout = std::chrono::seconds(120);
    return o;
  }

  static inline std::optional<fakes::TempFolder> folder_;
  static inline std::string dir_, root_, body_;
  static inline updater_test::TestPki pki_;
  static inline std::unique_ptr<updater_test::FileServer> server_, plain_, other_host_;
};

TEST_F(HttpsTest, FetchesOverVerifiedHttps) {
  auto r = https_get_body(server_->url("/file.bin"), trusting());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, body_);
  auto chunked = https_get_body(server_->url("/chunked.bin"), trusting());
  ASSERT_TRUE(chunked.ok()) << chunked.error();
  EXPECT_EQ(chunked->body, body_);

  // A 404 is an answer, not an error: ok() says that the exchange completed, and the caller has to
  // look at status.
  auto missing = https_get_body(server_->url("/nothing"), trusting());
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_EQ(missing->status, 404);

  auto redirected = https_get_body(server_->url("/to-https"), trusting());
  ASSERT_TRUE(redirected.ok()) << redirected.error();
  EXPECT_EQ(redirected->body, body_);
}

TEST_F(HttpsTest, RefusesWhatIsNotVerifiedHttps) {
  HttpsOptions system_store = trusting();
  // With no CA file named, verification falls back to the system store, which does not know the
  // test CA.
  system_store.ca_file.clear();
  struct Case {
    const char* name;
    std::string url;
    HttpsOptions options;
  };
  const Case kCases[] = {
      {.name = "plain http address", .url = plain_->url("/file.bin"), .options = trusting()},
      {.name = "redirect to http", .url = server_->url("/to-http"), .options = trusting()},
      {.name = "redirect loop", .url = server_->url("/loop"), .options = trusting()},
      {.name = "certificate for another host", .url = other_host_->url("/file.bin"), .options = trusting()},
      {.name = "test CA not in the system store", .url = server_->url("/file.bin"), .options = system_store},
      {.name = "not a URL", .url = "file.bin", .options = trusting()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = https_get_body(c.url, c.options);
    EXPECT_FALSE(r.ok());
  }
  // The loop only asks that each case fails. Here the text is pinned as well, which shows that the
  // scheme was refused and not that a connection broke.
  auto r = https_get_body(plain_->url("/file.bin"), trusting());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the address is not an https address");
}

TEST_F(HttpsTest, CapsTheBody) {
  HttpsOptions small = trusting();
  small.max_body_bytes = 1000;
  // Once with a Content-Length, once chunked without one.
  for (const char* path : {"/file.bin", "/chunked.bin"}) {
    SCOPED_TRACE(path);
    auto r = https_get_body(server_->url(path), small);
    EXPECT_FALSE(r.ok());
  }
  // The cap is inclusive: a body of exactly max_body_bytes, here 100,003, still passes with either
  // framing.
  small.max_body_bytes = body_.size();
  EXPECT_TRUE(https_get_body(server_->url("/file.bin"), small).ok());
  EXPECT_TRUE(https_get_body(server_->url("/chunked.bin"), small).ok());
}

TEST_F(HttpsTest, StopsAtTheTimeLimit) {
  // A listener that never accepts: the TLS handshake never answers.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes TCP connections into the backlog without an accept, so the client
  // connects and then waits for a TLS answer.
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  // The port was left at 0 for the kernel to choose, so the real one is read back for the URL.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The limit is seen between the steps of the set-up, which alone takes
  // seconds on a busy machine: long enough that the set-up fits in it.
  HttpsOptions quick = trusting();
  quick.total_timeout = std::chrono::seconds(3);
  const auto start = std::chrono::steady_clock::now();
  auto r = https_get_body("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", quick);
  const auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  EXPECT_FALSE(r.ok());
  // Ten times the limit, 30 s, leaves room for a slow machine yet stays far below the 120 s
  // connect_timeout, so a pass means that total_timeout ended the call.
  EXPECT_LT(took, 10 * quick.total_timeout);
}

TEST_F(HttpsTest, ServesManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  // int and not bool: vector<bool> packs its elements into shared words, and threads writing
  // neighbouring ones would race.
  std::vector<int> ok(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto r = https_get_body(server_->url("/file.bin"), trusting());
      ok[i] = r.ok() && r->body == body_;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(ok[i]) << i;
}

}  // namespace
}  // namespace platform::http
