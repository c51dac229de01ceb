/* morvane-client: the program the user starts. A dynamically linked program
 * spends its first tens of milliseconds in the dynamic loader, where a
 * SIGTERM, SIGINT or SIGHUP would end it before any code of ours could run.
 * This small static program blocks the three signals with its very first
 * instructions (the entry point below runs before the C library starts) and
 * then executes the client proper, morvane-client-gtk beside it, with the
 * same arguments and environment. The signal mask and any signal already
 * pending carry over the exec; the client takes them over once its event
 * loop exists and ends through its exit road with code 0.
 *
 * libc only, linked statically; no sanitizer runtime. */

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* rt_sigprocmask(SIG_BLOCK, {SIGHUP, SIGINT, SIGTERM}, NULL, 8), then the
 * C library's own entry, with %rsp and %rdx (the loader's finaliser, null
 * for a static program) as the kernel left them. */
__asm__(
    ".text\n"
    ".globl morvane_launcher_entry\n"
    ".type morvane_launcher_entry, @function\n"
    "morvane_launcher_entry:\n"
    "  mov %rdx, %r12\n"
    "  mov $14, %eax\n"                       /* SYS_rt_sigprocmask */
    "  xor %edi, %edi\n"                      /* SIG_BLOCK */
    "  lea morvane_launcher_mask(%rip), %rsi\n"
    "  xor %edx, %edx\n"
    "  mov $8, %r10d\n"
    "  syscall\n"
    "  mov %r12, %rdx\n"
    "  jmp _start\n"
    ".size morvane_launcher_entry, .-morvane_launcher_entry\n"
    ".section .rodata\n"
    ".balign 8\n"
    "morvane_launcher_mask:\n"
    "  .quad 0x4003\n"                        /* bits of SIGHUP (1), SIGINT (2), SIGTERM (15) */
    ".text\n");

static const char kClientName[] = "morvane-client-gtk";

int main(int argc, char** argv) {
  (void)argc;
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) {
    fprintf(stderr, "failed to run Morvane: cannot find the client's folder: %s\n", strerror(errno));
    return 101;
  }
  path[n] = '\0';
  char* slash = strrchr(path, '/');
  if (slash == NULL || (size_t)(slash - path) + 1 + sizeof kClientName > sizeof path) {
    fprintf(stderr, "failed to run Morvane: the client's folder is not usable\n");
    return 101;
  }
  memcpy(slash + 1, kClientName, sizeof kClientName);
  execv(path, argv);
  fprintf(stderr, "failed to run Morvane: cannot start %s: %s\n", path, strerror(errno));
  return 101;
}
