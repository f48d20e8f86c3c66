// The sandbox's own start-up program (see platform/sandbox.h). It runs in
// two places:
//
//   reridav-sandbox front -- PROGRAM ARGS...
//     In front of bwrap: ignores the stop signals and becomes PROGRAM, so a
//     SIGTERM to the sandbox's process group reaches the command inside but
//     never kills bwrap before the command has ended.
//
//   reridav-sandbox init [--pid1 | --exec] [--fence] [--write DIR]... -- COMMAND ARGS...
//     Inside the sandbox (or alone where namespaces are unavailable): closes
//     every descriptor above 2, starts COMMAND with default signals, the write
//     fence and the terminal filter, waits for it, then kills whatever it left
//     behind and exits with its status. With --pid1 it is the first process
//     of a PID namespace and kill(-1) reaches everything in it; otherwise it
//     is a child subreaper, so what the command leaves behind is re-parented
//     to it and found among its children. With --exec it becomes COMMAND
//     with the same rules, for a namespace that bwrap ends with the command.
//
// It uses nothing but the C library and the shared Landlock code, so it
// starts in a fraction of a millisecond.
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/landlock.h"

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

[[noreturn]] void die(const char* what, int err) {
  fprintf(stderr, "sandbox: %s: %s\n", what, strerror(err));
  _exit(126);
}

#if defined(__x86_64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_X86_64;
constexpr uint32_t kNativeIoctl = 16;
constexpr uint32_t kAltIoctl = 0x40000000u | 514u;  // the x32 entry
constexpr uint32_t kCompatArch = AUDIT_ARCH_I386;
constexpr uint32_t kCompatIoctl = 54;
#elif defined(__aarch64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
constexpr uint32_t kNativeIoctl = 29;
constexpr uint32_t kAltIoctl = 29;
constexpr uint32_t kCompatArch = AUDIT_ARCH_ARM;
constexpr uint32_t kCompatIoctl = 54;
#else
#error "the terminal filter knows no system call numbers for this processor"
#endif

// Refuses ioctl(TIOCSTI) and ioctl(TIOCLINUX) with EPERM, on the native and
// the 32-bit entry alike: pushing bytes into a terminal's input is how a
// command would type into a shell that outlives it.
int installTerminalFilter() {
  const uint32_t arg1 = offsetof(seccomp_data, args) + sizeof(uint64_t);  // low half on little-endian
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),           // 0
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 1, 0),                     // 1 -> 3 : 2
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kCompatArch, 3, 8),                     // 2 -> 6 : 11
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),             // 3
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeIoctl, 3, 0),                    // 4 -> 8 : 5
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAltIoctl, 2, 5),                       // 5 -> 8 : 11
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),             // 6
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kCompatIoctl, 0, 3),                    // 7 -> 8 : 11
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg1),                                   // 8
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIOCSTI, 2, 0),                         // 9 -> 12 : 10
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIOCLINUX, 1, 0),                       // 10 -> 12 : 11
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),                               // 11
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),  // 12
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) return errno;
  return 0;
}

int front(char** argv) {
  for (int sig : kStopSignals) signal(sig, SIG_IGN);
  execv(argv[0], argv);
  die(argv[0], errno);
}

void noop(int) {}

// Every process the sandbox still holds gets SIGKILL, and every child is
// reaped; orphans re-parented to us meanwhile are found on the next round.
void sweep(bool pid1) {
  for (;;) {
    if (pid1) {
      kill(-1, SIGKILL);
    } else {
      char path[64];
      snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(getpid()));
      if (FILE* f = fopen(path, "re")) {
        int pid = 0;
        while (fscanf(f, "%d", &pid) == 1) kill(pid, SIGKILL);
        fclose(f);
      }
    }
    int status = 0;
    if (waitpid(-1, &status, 0) < 0 && errno == ECHILD) return;
  }
}

int init(int argc, char** argv) {
  bool pid1 = false;
  bool become = false;
  bool fence = false;
  std::vector<std::string> writable;
  int i = 0;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--pid1") {
      pid1 = true;
    } else if (a == "--exec") {
      become = true;
    } else if (a == "--fence") {
      fence = true;
    } else if (a == "--write" && i + 1 < argc) {
      writable.emplace_back(argv[++i]);
    } else {
      fprintf(stderr, "sandbox: unknown option %s\n", argv[i]);
      return 126;
    }
  }
  if (i >= argc) {
    fprintf(stderr, "sandbox: no command given\n");
    return 126;
  }
  char** command = argv + i;

  // Nothing the program had open reaches the command.
  if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    for (int fd = 3; fd < 1024; ++fd) close(fd);
  }
  if (!pid1 && !become) prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

  struct sigaction sa {};
  sa.sa_handler = noop;
  sigemptyset(&sa.sa_mask);
  for (int sig : kStopSignals) sigaction(sig, &sa, nullptr);
  sigset_t wait_set;
  sigemptyset(&wait_set);
  sigaddset(&wait_set, SIGCHLD);
  for (int sig : kStopSignals) sigaddset(&wait_set, sig);
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &wait_set, &previous);

  // Built before the fork, so a failure is reported once and nothing runs.
  int ruleset = -1;
  if (fence) {
    ruleset = brevon::platform::landlock::MakeWriteFence(writable, /*scoped=*/true);
    if (ruleset < 0) die("landlock", -ruleset);
  }

  const pid_t main_pid = become ? 0 : fork();
  if (main_pid < 0) die("fork", errno);
  if (main_pid == 0) {
    if (!become) prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (!become && !pid1 && getppid() == 1) _exit(126);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (ruleset >= 0) {
      if (int err = brevon::platform::landlock::RestrictSelf(ruleset); err != 0) die("landlock", err);
      close(ruleset);
    }
    if (int err = installTerminalFilter(); err != 0) die("seccomp", err);
    execvp(command[0], command);
    const int err = errno;
    fprintf(stderr, "sandbox: %s: %s\n", command[0], strerror(err));
    _exit(err == ENOENT ? 127 : 126);
  }
  if (ruleset >= 0) close(ruleset);

  int main_status = 0;
  for (;;) {
    siginfo_t info{};
    const int sig = sigwaitinfo(&wait_set, &info);
    if (sig != SIGCHLD) continue;  // stop signals went to the whole group already
    bool main_done = false;
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(-1, &status, WNOHANG);
      if (r <= 0) break;
      if (r == main_pid) {
        main_status = status;
        main_done = true;
      }
    }
    if (main_done) break;
  }
  // The command has ended: so has everything it started.
  sweep(pid1);
  if (WIFEXITED(main_status)) return WEXITSTATUS(main_status);
  const int sig = WTERMSIG(main_status);
  if (!pid1) {
    signal(sig, SIG_DFL);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
  }
  return 128 + sig;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "front") == 0 && strcmp(argv[2], "--") == 0 && argc >= 4) return front(argv + 3);
  if (argc >= 2 && strcmp(argv[1], "init") == 0) return init(argc - 2, argv + 2);
  fprintf(stderr, "usage: reridav-sandbox front -- PROGRAM ARGS... | init [OPTIONS] -- COMMAND ARGS...\n");
  return 126;
}
