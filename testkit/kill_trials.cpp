/*
 * Forks a writer, kills it at a random moment and returns the last progress it reported through a
 * pipe.
 */
#include "testkit/kill_trials.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

namespace brevon::testkit {

// Returns `before` if no report arrived. `write` must outlast the delay, since a writer that ends
// by itself is an error.
platform::Result<int64_t> KillTrials::Run(int64_t before, const Writer& write) {
  int fds[2];
  if (::pipe(fds) != 0) return platform::Fail(fmt::format("pipe: errno {}", errno));
  const pid_t pid = ::fork();
  if (pid < 0) return platform::Fail(fmt::format("fork: errno {}", errno));
  if (pid == 0) {
    ::close(fds[0]);
    const int out = fds[1];
    write([out](int64_t done) {
      if (::write(out, &done, sizeof done) != sizeof done) ::_exit(3);
    });
    ::_exit(2);
  }
  ::close(fds[1]);
  // Kill while it is busy: after its first report, at a random moment.
  int64_t reported = before, v = 0;
  // Blocks until the first report, or until the writer's end closes.
  if (::read(fds[0], &v, sizeof v) == sizeof v) reported = v;
  ::usleep(static_cast<useconds_t>(delay_us_(rng_)));
  ::kill(pid, SIGKILL);
  int status = 0;
  // Reaped before draining: reports outlive the writer in the pipe, and the read loop then ends at
  // end of file.
  const pid_t waited = ::waitpid(pid, &status, 0);
  while (::read(fds[0], &v, sizeof v) == sizeof v) reported = v;
  ::close(fds[0]);
  if (waited != pid) return platform::Fail(fmt::format("waitpid: errno {}", errno));
  if (!WIFSIGNALED(status)) return platform::Fail(fmt::format("writer ended on its own: {}", status));
  return reported;
}

// Creates a fresh directory, which the caller removes; empty if neither base works.
std::string InMemoryDir(const std::string& prefix) {
  for (std::string base : {std::string("/dev/shm"), std::filesystem::temp_directory_path().string()}) {
    std::string tmpl = base + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) return tmpl;
  }
  return "";
}

}  // namespace brevon::testkit
