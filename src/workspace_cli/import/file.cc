#include "workspace_cli/import/file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "base/utf8.h"
#include "workspace_cli/import/convert.h"
#include "workspace_cli/picked_path.h"
#include "workspace_cli/predicates.h"

namespace workspace_cli {

namespace {

constexpr size_t kMaxPathBytes = 4096;

// Reads into `buffer` from `total` on until it is full or the file ends;
// false on a read error.
bool fill_from(int fd, std::string& buffer, size_t& total) {
  while (total < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + total, buffer.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

base::Result<std::string> import_path_from_answer(std::string_view answer) {
  std::optional<std::string> path = local_path_from_answer(answer);
  if (!path) return base::err(kInvalidImport);
  return std::move(*path);
}

base::Result<std::string> canonical_import_path(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return base::err(kInvalidImport);
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  if (!resolved) return base::err(kInvalidImport);
  std::string canonical(resolved.get());
  // The consent dialog must name exactly the file read, so a name that is
  // not valid UTF-8 is refused rather than shown altered.
  if (!base::is_valid_utf8(canonical)) return base::err(kInvalidImport);
  if (!is_bounded_text(canonical, kMaxPathBytes) || has_bidi_control(canonical)) return base::err(kInvalidImport);
  return canonical;
}

base::Result<platform::UniqueFd> open_import_file(const std::string& canonical) {
  platform::UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd) return base::err(kInvalidImport);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return base::err(kInvalidImport);
  return fd;
}

base::Result<SecretText> read_file_capped(platform::UniqueFd fd, size_t cap) {
  // One byte more than the file says it holds, so that its end is seen in
  // the same buffer. A file that holds more than it said (one that grew, or
  // one that states no size) is read on into a fresh buffer of cap + 1
  // bytes, and the first is wiped as it is let go.
  size_t expected = cap;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size >= 0 && static_cast<uintmax_t>(st.st_size) < cap) {
    expected = static_cast<size_t>(st.st_size);
  }
  SecretText bytes;
  bytes.buffer().resize(expected + 1);
  size_t total = 0;
  bool failed = !fill_from(fd.get(), bytes.buffer(), total);
  if (!failed && total == bytes.size() && total <= cap) {
    SecretText whole;
    whole.buffer().resize(cap + 1);
    std::memcpy(whole.buffer().data(), bytes.buffer().data(), total);
    bytes = std::move(whole);
    failed = !fill_from(fd.get(), bytes.buffer(), total);
  }
  fd.reset();
  if (failed) return base::err(kImportOutputFailed);
  if (total > cap) return base::err(kImportOutputLimit);
  bytes.buffer().resize(total);  // shrinking keeps the buffer
  return bytes;
}

}  // namespace workspace_cli
