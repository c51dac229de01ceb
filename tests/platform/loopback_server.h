/*
 * Accepts connections on one thread and serves each on a thread of its own: accept_loop passes the
 * socket to serve, which reads one request, records its head, runs the handler and closes the
 * socket. A handler that keeps the connection has to read further requests itself, and these do
 * not show in heads(). The destructor sets stopping_ and joins every thread, so a handler must
 * return once the flag is set or its peer has gone. mu_ guards the thread list and the heads.
 */
#pragma once
// A loopback TCP server for HTTP client tests: listens on 127.0.0.1 on a
// free port and answers each connection from a handler given the request
// head (and the body its Content-Length announces). The handler writes what
// it likes on the socket; returning keeps nothing open unless it waits.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

class LoopbackServer {
 public:
  // Called on the connection's own thread with the request head and body.
  // `stopping` turns true when the server is being destroyed.
  using Handler = std::function<void(int fd, const std::string& head, const std::string& body,
                                     const std::atomic<bool>& stopping)>;

  // The handler runs until the destructor has joined the connection threads, so whatever it
  // captures by reference must be declared before the server.
  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 64) != 0) {
      std::abort();
    }
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is listening and port_ is set; port() can then read it without
    // a lock, as it does not change again.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackServer() {
    stopping_ = true;
    // The accept thread is joined first because it alone adds to threads_; after that the list is
    // final, and the descriptor it polled can be closed.
    accept_thread_.join();
    close(listen_fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Taken out under the lock but joined outside it: serve needs mu_ to record a head, so
      // joining while holding it could deadlock.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  std::vector<std::string> heads() const {
    std::lock_guard<std::mutex> l(mu_);
    return heads_;
  }

  static void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the test process. Clients here often hang up early, so a failed send just
      // returns.
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // "HTTP/1.1 <status> X", Content-Length, then `body`.
  static std::string response(int status, std::string_view body, std::string_view extra_headers = "") {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n";
    // Each extra header must bring its own line end, as in "Location: /200\r\n"; the next line
    // adds the blank line that ends the head.
    r += extra_headers;
    r += "\r\n";
    r += body;
    return r;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 20 ms wait bounds how long a quiet listener takes to notice stopping_.
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard<std::mutex> l(mu_);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string data;
    char buf[4096];
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      // Leaving here keeps head_end at npos, so the handler is skipped and the socket just closed.
      if (stopping_) break;
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    if (head_end != std::string::npos) {
      std::string head = data.substr(0, head_end + 4);
      std::string body = data.substr(head_end + 4);
      size_t length = 0;
      for (std::string_view key : {"Content-Length: ", "content-length: "}) {
        if (auto at = head.find(key); at != std::string::npos) length = std::strtoul(head.c_str() + at + key.size(), nullptr, 10);
      }
      while (body.size() < length && !stopping_) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        body.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> l(mu_);
        // Recorded before the handler runs, so a client that has its answer finds its request in
        // heads(). The lock is released first, as a handler may run for long.
        heads_.push_back(head);
      }
      handler_(fd, head, body, stopping_);
    }
    close(fd);
  }

  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<std::string> heads_;
};

// Waits until `stopping` or `limit`, in short sleeps.
inline void hold_open(const std::atomic<bool>& stopping, std::chrono::milliseconds limit) {
  // The deadline is fixed once, so the short sleeps do not add up past the limit by more than
  // about one step.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!stopping && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace test_support
