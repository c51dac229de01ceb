/* morvane-client: the program the user starts. A dynamically linked program
 * spends its first tens of milliseconds in the dynamic loader, where a
 * SIGTERM, SIGINT or SIGHUP would end it before any code of ours could run.
 * This small static program blocks the three signals with its very first
 * instructions and then executes the client proper, morvane-client-gtk
 * beside it, with the same arguments and environment. The signal mask and
 * any signal already pending carry over the exec; the client takes them over
 * once its event loop exists and ends through its exit road with code 0.
 *
 * No C library: it makes four system calls (rt_sigprocmask, readlink,
 * execve, write) and exits, so it is built freestanding (x86-64 Linux) and
 * stays a few kilobytes. No sanitizer runtime. */

typedef unsigned long size_t;
typedef long ssize_t;

enum { kSysWrite = 1, kSysExecve = 59, kSysExit = 60, kSysReadlink = 89 };
enum { kPathMax = 4096 };

static long sys3(long n, long a, long b, long c) {
  long ret;
  __asm__ volatile("syscall" : "=a"(ret) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  return ret;
}

/* The kernel's stack at entry: argc, argv[0..argc-1], NULL, envp..., NULL.
 * rt_sigprocmask(SIG_BLOCK, {SIGHUP, SIGINT, SIGTERM}, NULL, 8) comes first,
 * then the stack pointer goes to launcher_main. */
__asm__(
    ".text\n"
    ".globl morvane_launcher_entry\n"
    ".type morvane_launcher_entry, @function\n"
    "morvane_launcher_entry:\n"
    "  mov $14, %eax\n"                       /* SYS_rt_sigprocmask */
    "  xor %edi, %edi\n"                      /* SIG_BLOCK */
    "  lea morvane_launcher_mask(%rip), %rsi\n"
    "  xor %edx, %edx\n"
    "  mov $8, %r10d\n"
    "  syscall\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call launcher_main\n"
    "  hlt\n"
    ".size morvane_launcher_entry, .-morvane_launcher_entry\n"
    ".section .rodata\n"
    ".balign 8\n"
    "morvane_launcher_mask:\n"
    "  .quad 0x4003\n"                        /* bits of SIGHUP (1), SIGINT (2), SIGTERM (15) */
    ".text\n");

static size_t length(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') n++;
  return n;
}

static void put(const char* s) {
  size_t n = length(s);
  while (n > 0) {
    long w = sys3(kSysWrite, 2, (long)s, (long)n);
    if (w == -4) continue; /* EINTR */
    if (w <= 0) return;
    s += w;
    n -= (size_t)w;
  }
}

/* The C library's texts of the errors readlink and execve give. */
static const char* error_text(long e) {
  switch (e) {
    case 1: return "Operation not permitted";
    case 2: return "No such file or directory";
    case 5: return "Input/output error";
    case 7: return "Argument list too long";
    case 8: return "Exec format error";
    case 12: return "Cannot allocate memory";
    case 13: return "Permission denied";
    case 14: return "Bad address";
    case 20: return "Not a directory";
    case 21: return "Is a directory";
    case 22: return "Invalid argument";
    case 23: return "Too many open files in system";
    case 24: return "Too many open files";
    case 26: return "Text file busy";
    case 36: return "File name too long";
    case 40: return "Too many levels of symbolic links";
    case 80: return "Accessing a corrupted shared library";
    default: return 0;
  }
}

static void put_error(long e) {
  const char* text = error_text(e);
  if (text != 0) {
    put(text);
    return;
  }
  char digits[24];
  int i = (int)sizeof digits - 1;
  digits[i] = '\0';
  unsigned long v = (unsigned long)e;
  do {
    digits[--i] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0 && i > 0);
  put("Unknown error ");
  put(digits + i);
}

static __attribute__((noreturn)) void exit_with(int code) {
  for (;;) sys3(kSysExit, code, 0, 0);
}

static const char kClientName[] = "morvane-client-gtk";

__attribute__((noreturn, used)) void launcher_main(long* stack) {
  const long argc = stack[0];
  char** argv = (char**)(stack + 1);
  char** envp = argv + argc + 1;
  static char path[kPathMax];
  const long n = sys3(kSysReadlink, (long)"/proc/self/exe", (long)path, kPathMax - 1);
  if (n <= 0) {
    put("failed to run Morvane: cannot find the client's folder: ");
    put_error(n < 0 ? -n : 2);
    put("\n");
    exit_with(101);
  }
  path[n] = '\0';
  long slash = n - 1;
  while (slash >= 0 && path[slash] != '/') slash--;
  if (slash < 0 || (size_t)slash + 1 + sizeof kClientName > sizeof path) {
    put("failed to run Morvane: the client's folder is not usable\n");
    exit_with(101);
  }
  for (size_t i = 0; i < sizeof kClientName; i++) path[slash + 1 + (long)i] = kClientName[i];
  const long e = sys3(kSysExecve, (long)path, (long)argv, (long)envp);
  put("failed to run Morvane: cannot start ");
  put(path);
  put(": ");
  put_error(-e);
  put("\n");
  exit_with(101);
}
