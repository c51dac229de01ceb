/*
 * Writes a status as one JSON object into the caller's writer and leaves finish() to the caller.
 */
#include "local_sandbox/status.h"

namespace local_sandbox {

void write_sandbox_status(base::JsonWriter& writer, const SandboxStatus& status) {
  writer.begin_object();
  writer.key("docker").boolean(status.docker);
  writer.key("images").boolean(status.images);
  writer.key("running").boolean(status.running);
  writer.end_object();
}

}  // namespace local_sandbox
