#pragma once
// Finding, opening and reading the trusted configuration file the user
// chose. The file is opened once, tested as a regular file on the opened
// descriptor and read from it, so nothing swapped in at its path after the
// test is read, and a FIFO, terminal or device never blocks the import.
//
// Any thread; blocks only on reading a regular file.

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/process.h"
#include "workspace_cli/secret_text.h"

namespace workspace_cli {

inline constexpr char kImportOutputFailed[] = "workspace_cli_output_failed";
inline constexpr char kImportOutputLimit[] = "workspace_cli_output_limit";

// The picker's answer as a local path (local_path_from_answer, picked_path.h);
// an answer that names none: "workspace_cli_invalid_import".
base::Result<std::string> import_path_from_answer(std::string_view answer);

// The canonical form of `path` (links resolved), when it is valid UTF-8, at
// most 4,096 bytes, not blank, and free of control and bidirectional
// formatting characters; else "workspace_cli_invalid_import". Whether it is
// a regular file is tested on the opened descriptor (open_import_file).
base::Result<std::string> canonical_import_path(const std::string& path);

// Opens `canonical` read-only without following a link, without waiting
// and without becoming a controlling terminal, close-on-exec, and answers
// the descriptor when fstat on it shows a regular file. Anything else
// (including a folder, FIFO or device, or a link put in its place):
// "workspace_cli_invalid_import", with nothing left open.
base::Result<platform::UniqueFd> open_import_file(const std::string& canonical);

// Takes `fd` over and closes it on every outcome. Reads at most cap + 1
// bytes, into a buffer sized from the file's stated size (so no unwiped copy
// is left behind): the bytes, "workspace_cli_output_failed" on a read error,
// or "workspace_cli_output_limit" when the file holds more than `cap` bytes.
base::Result<SecretText> read_file_capped(platform::UniqueFd fd, size_t cap);

}  // namespace workspace_cli
