#include "workspace_cli/import/file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "base/utf8.h"
#include "workspace_cli/import/convert.h"
#include "workspace_cli/picked_path.h"
#include "workspace_cli/predicates.h"

namespace workspace_cli {

namespace {

constexpr size_t kMaxPathBytes = 4096;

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
  SecretText bytes;
  std::string& buffer = bytes.buffer();
  buffer.resize(cap + 1);
  size_t total = 0;
  bool failed = false;
  while (total < buffer.size()) {
    const ssize_t n = ::read(fd.get(), buffer.data() + total, buffer.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  fd.reset();
  if (failed) return base::err(kImportOutputFailed);
  if (total > cap) return base::err(kImportOutputLimit);
  buffer.resize(total);  // shrinking keeps the buffer
  return bytes;
}

}  // namespace workspace_cli
