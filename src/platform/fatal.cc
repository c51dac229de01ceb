/*
 * Builds one line, writes it, and flushes the stdio streams itself because _exit would discard
 * their buffered output.
 */
#include "platform/fatal.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace platform {

void fatal_error(std::string_view message, std::string_view detail) {
  std::string line;
  line.append(message).append(": ").append(detail).push_back('\n');
  std::fputs(line.c_str(), stderr);
  std::fflush(nullptr);
  _exit(101);
}

}  // namespace platform
