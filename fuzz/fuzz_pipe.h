#pragma once
// A stream handed to a reader through a pipe in pieces of chosen sizes. A
// writer thread writes one piece, then waits until the reader has taken all
// of it before it writes the next, so each read(2) returns at most one
// piece and the reader meets every boundary the input asks for. The writer
// stops when the reader closes its end early.

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_check.h"
#include "platform/process.h"

namespace fuzz {

// Piece sizes that cover `total` bytes: `first` for the first piece, then
// `rest`, but never more than `most_pieces` pieces (the last takes what is
// left). Sizes of 0 are read as "all that is left".
inline std::vector<std::size_t> piece_sizes(std::size_t total, std::size_t first, std::size_t rest,
                                            std::size_t most_pieces = 256) {
  std::vector<std::size_t> sizes;
  std::size_t left = total;
  while (left > 0) {
    std::size_t n = sizes.empty() ? first : rest;
    if (n == 0 || sizes.size() + 1 == most_pieces) n = left;
    n = std::min(n, left);
    sizes.push_back(n);
    left -= n;
  }
  return sizes;
}

class PipeFeed {
 public:
  // Starts writing `stream` in `pieces` (their sum is the stream's size).
  PipeFeed(std::string_view stream, std::vector<std::size_t> pieces)
      : stream_(stream), pieces_(std::move(pieces)) {
    static const bool ignored = [] {
      ::signal(SIGPIPE, SIG_IGN);
      return true;
    }();
    (void)ignored;
    auto pipe = platform::make_pipe();
    FUZZ_CHECK(pipe.ok());
    read_end_ = std::move(pipe->first);
    write_end_ = std::move(pipe->second);
    writer_ = std::thread([this] { write_all(); });
  }
  PipeFeed(const PipeFeed&) = delete;
  PipeFeed& operator=(const PipeFeed&) = delete;
  ~PipeFeed() { finish(); }

  // The read end, for the reader to take over.
  platform::UniqueFd take_read_end() { return std::move(read_end_); }

  // Waits for the writer; true when it wrote the whole stream.
  bool finish() {
    if (writer_.joinable()) writer_.join();
    read_end_.reset();
    return wrote_all_;
  }

 private:
  // Whether the reader still holds its end, and has left nothing unread.
  bool reader_gone() const {
    pollfd p{write_end_.get(), POLLOUT, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLERR) != 0;
  }
  bool wait_drained() const {
    for (;;) {
      int queued = 0;
      if (::ioctl(write_end_.get(), FIONREAD, &queued) != 0) return false;
      if (queued == 0) return true;
      if (reader_gone()) return false;
      std::this_thread::yield();
    }
  }
  void write_all() {
    std::size_t offset = 0;
    for (std::size_t size : pieces_) {
      if (!wait_drained()) break;
      std::size_t done = 0;
      while (done < size) {
        const ssize_t n = ::write(write_end_.get(), stream_.data() + offset + done, size - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      offset += done;
      if (done < size) break;
    }
    wrote_all_ = offset == stream_.size();
    write_end_.reset();
  }

  std::string_view stream_;
  std::vector<std::size_t> pieces_;
  platform::UniqueFd read_end_, write_end_;
  bool wrote_all_ = false;
  std::thread writer_;
};

}  // namespace fuzz
