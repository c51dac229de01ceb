// The capped readers of children's streams and of the trusted
// configuration file, each against its cap: a stream of n bytes, handed
// over in pieces of chosen sizes, is read whole when n is within the cap
// (the bytes kept are exactly the stream's) and refused with
// "workspace_cli_output_limit" when n is over it.
//
// The input's first byte picks the reader; the stream's length is the cap
// give or take two, or any length up to twice the cap; the piece sizes come
// next; the rest is a pattern the stream's bytes are made of (each repeat
// of it marked, so that bytes read twice, or out of order, show).

#include <sys/mman.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "fuzz_pipe.h"
#include "platform/child_io.h"
#include "workspace_cli/connector/connector.h"
#include "workspace_cli/import/convert.h"
#include "workspace_cli/import/file.h"
#include "workspace_cli/runner.h"

namespace {

enum class Reader {
  kCliStdout,         // read_pipe_limited with the standard-output cap
  kCliStderr,         // read_pipe_limited with the standard-error cap
  kConnectorStderr,   // drain_connector_stderr
  kImportFile,        // read_file_capped over a regular file (its size known)
  kImportStream,      // read_file_capped over a pipe (no size stated)
  kBounded,           // BoundedRead as the Docker runner reads: keep some, drop the rest
  kCount
};

std::size_t cap_of(Reader reader, FuzzedDataProvider& in) {
  switch (reader) {
    case Reader::kCliStdout: return workspace_cli::kMaxStdoutBytes;
    case Reader::kCliStderr: return workspace_cli::kMaxStderrBytes;
    case Reader::kConnectorStderr: return workspace_cli::kConnectorOutputLimit;
    case Reader::kImportFile:
    case Reader::kImportStream: return workspace_cli::kImportFileCap;
    default: {
      // The Docker runner's kept standard output, its dropped standard
      // error, and other sizes around the pieces.
      constexpr std::size_t kKeeps[] = {1u << 20, 0, 1, 4096, 65535, 65536, 65537};
      const uint8_t pick = in.ConsumeIntegral<uint8_t>();
      return pick < std::size(kKeeps) ? kKeeps[pick] : in.ConsumeIntegralInRange<std::size_t>(0, 70000);
    }
  }
}

// The pattern repeated, with the stream offset written over it every 509
// bytes (509 is prime to the pipe's and the readers' sizes), so that bytes
// lost, read twice or out of order show.
std::string make_stream(std::size_t size, std::string_view pattern) {
  if (pattern.empty()) pattern = "\x5a";
  std::string s;
  s.reserve(size + pattern.size());
  s.append(pattern);
  while (s.size() < size) s.append(s, 0, std::min(s.size(), size - s.size()));
  s.resize(size);
  for (std::size_t at = 0; at + 4 <= size; at += 509) {
    const uint32_t mark = static_cast<uint32_t>(at) * 2654435761u + 1;  // never all zero bytes
    std::memcpy(s.data() + at, &mark, sizeof mark);
  }
  return s;
}

platform::UniqueFd regular_file_with(std::string_view bytes) {
  platform::UniqueFd fd(::memfd_create("capped", MFD_CLOEXEC));
  FUZZ_CHECK(fd);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    FUZZ_CHECK(n > 0);
    done += static_cast<std::size_t>(n);
  }
  FUZZ_CHECK(::lseek(fd.get(), 0, SEEK_SET) == 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const auto reader = static_cast<Reader>(in.ConsumeIntegral<uint8_t>() % static_cast<int>(Reader::kCount));
  const std::size_t cap = cap_of(reader, in);
  // The Docker runner keeps a mebibyte; streams up to a little past it.
  const std::size_t reach = std::max<std::size_t>(cap, 4096);
  const std::size_t length = in.ConsumeBool() ? cap - std::min<std::size_t>(cap, 2) + in.ConsumeIntegralInRange(0, 4)
                                              : in.ConsumeIntegralInRange<std::size_t>(0, 2 * reach + 2);
  // Piece sizes: the first, then the others; large pieces fill the pipe.
  const std::size_t first = in.ConsumeIntegralInRange<std::size_t>(0, 70000);
  const std::size_t rest = in.ConsumeIntegralInRange<std::size_t>(0, 70000);
  const std::string pattern = in.ConsumeRemainingBytesAsString();
  const std::string stream = make_stream(length, pattern);
  const bool within = stream.size() <= cap;
  const auto pieces = fuzz::piece_sizes(stream.size(), first, rest, 64);

  switch (reader) {
    case Reader::kCliStdout:
    case Reader::kCliStderr: {
      fuzz::PipeFeed feed(stream, pieces);
      auto read = workspace_cli::read_pipe_limited(feed.take_read_end(), cap);
      const bool wrote_all = feed.finish();
      if (within) {
        FUZZ_CHECK(read.ok() && *read == stream);
        FUZZ_CHECK(wrote_all);
      } else {
        FUZZ_CHECK(!read.ok() && read.error() == workspace_cli::kOutputLimit);
      }
      break;
    }
    case Reader::kConnectorStderr: {
      fuzz::PipeFeed feed(stream, pieces);
      const std::optional<std::string> code = workspace_cli::drain_connector_stderr(feed.take_read_end());
      const bool wrote_all = feed.finish();
      if (within) {
        FUZZ_CHECK(!code && wrote_all);
      } else {
        FUZZ_CHECK(code == workspace_cli::kOutputLimit);
      }
      break;
    }
    case Reader::kImportFile:
    case Reader::kImportStream: {
      base::Result<workspace_cli::SecretText> read = base::err("not read");
      if (reader == Reader::kImportFile) {
        read = workspace_cli::read_file_capped(regular_file_with(stream), cap);
      } else {
        fuzz::PipeFeed feed(stream, pieces);
        read = workspace_cli::read_file_capped(feed.take_read_end(), cap);
        const bool wrote_all = feed.finish();
        if (within) FUZZ_CHECK(wrote_all);
      }
      if (within) {
        FUZZ_CHECK(read.ok() && read->view() == stream);
      } else {
        FUZZ_CHECK(!read.ok() && read.error() == workspace_cli::kImportOutputLimit);
      }
      break;
    }
    default: {
      // As the Docker runner drains a pipe: whole chunks asked, read until
      // the end; the first `keep` bytes kept, every byte counted.
      fuzz::PipeFeed feed(stream, pieces);
      platform::UniqueFd fd = feed.take_read_end();
      platform::BoundedRead read;
      read.keep = cap;
      // The runner's chunk, or a small one (not so small that a long
      // stream takes more than some thousand reads).
      read.chunk = pattern.size() % 2 == 0 ? platform::BoundedRead::kMaxChunk
                                           : std::max(1 + pattern.size() % 4099, stream.size() / 2048);
      platform::BoundedRead::Step step;
      do {
        step = read.read_once(fd.get());
      } while (step == platform::BoundedRead::Step::kData || step == platform::BoundedRead::Step::kAgain);
      fd.reset();
      FUZZ_CHECK(feed.finish());
      FUZZ_CHECK(step == platform::BoundedRead::Step::kEnd);
      FUZZ_CHECK(read.total == stream.size());
      FUZZ_CHECK(std::string_view(read.kept) == std::string_view(stream).substr(0, cap));
      break;
    }
  }
  return 0;
}
