/*
 * Starts real programs, mostly short bash scripts, and checks what comes back through the pipes,
 * the exit status and /proc. The helpers wrap a run and keep its output, result and duration, so
 * that a test only states a script and what it expects. Tests that signal a script with a trap
 * first wait for a sign that the trap is set, a "ready" line or file, because an earlier signal
 * would meet the default disposition. Time limits on the passing side are generous for busy
 * machines. The last tests need no child: they check the environment helpers, the path search and
 * the head-and-tail buffer, the latter against a plain model.
 */
#include "platform/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/text/utf8.h"

namespace brevon::platform::process {
namespace {

using namespace std::chrono_literals;

// A process that is gone or only a zombie no longer runs anything.
bool Alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return false;
  std::string line;
  std::getline(f, line);
  // The second field is the program's name in parentheses and may itself hold spaces or a ')', so
  // the last ')' is the one that ends it. In "12 (a) b) S 1" the state S stands two places after
  // that one.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

bool GoneWithin(pid_t pid, Clock::duration d) {
  auto until = Clock::now() + d;
  while (Clock::now() < until) {
    if (!Alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the deadline counts a process that ended during the last sleep, and makes
  // a zero duration a single check.
  return !Alive(pid);
}

struct Ran {
  std::string output;
  RunResult result;
  Clock::duration took{};
};

Ran RunOpts(const Context& ctx, const Options& o, RunOptions run = {}) {
  Ran r;
  auto start = Clock::now();
  auto res = process::Run(ctx, o, run, [&](std::string_view b) { r.output.append(b); });
  r.took = Clock::now() - start;
  EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().message());
  // A failed run marks the test failed but does not stop it; the result then keeps its defaults,
  // whose ExitCode() is -1.
  if (res) r.result = *res;
  return r;
}

Ran RunBash(const Context& ctx, const std::string& script, RunOptions run = {}) {
  Options o;
  o.argv = {"/bin/bash", "-c", script};
  o.env = Environ();
  return RunOpts(ctx, o, run);
}

TEST(Process, RunCollectsCombinedOutputAndExitStatus) {
  struct Case {
    std::string script;
    std::string output;
    int code;
  };
  // The first case gets its order only because both streams share one pipe. The last dies of a
  // signal, so it has no exit status and gives -1.
  const Case cases[] = {
      {"echo out; echo err >&2; echo out2", "out\nerr\nout2\n", 0},
      {"printf x; exit 3", "x", 3},
      {"cat; echo read-nothing", "read-nothing\n", 0},  // standard input is the null device
      {"kill -KILL $$", "", -1},
  };
  for (const auto& c : cases) {
    Ran r = RunBash(Context::Background(), c.script);
    EXPECT_EQ(r.output, c.output) << c.script;
    EXPECT_EQ(r.result.status.ExitCode(), c.code) << c.script;
    EXPECT_TRUE(r.result.output_closed) << c.script;
    EXPECT_FALSE(r.result.killed) << c.script;
  }
}

TEST(Process, RunCapturedKeepsStreamsApartAndFeedsInput) {
  Options o;
  o.argv = {"/bin/bash", "-c", "cat; echo err >&2; exit 4"};
  o.env = Environ();
  // Larger than a default pipe, so the pipe has to be enlarged before the child starts.
  std::string big(200 * 1024, 'x');
  // 7 + 204800 = 204807 bytes, above the usual 64 KiB of a Linux pipe and below the 1 MiB limit.
  o.input = "secret " + big;
  auto r = RunCaptured(Context::Background(), o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, *o.input);
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->status.ExitCode(), 4);

  o.argv = {"/bin/bash", "-c", "cat"};
  // 2 MiB is twice the limit, so the start itself fails and there is no exit status to look at.
  o.input = std::string(2 << 20, 'y');
  auto too_big = RunCaptured(Context::Background(), o);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().message(), "process: standard input larger than a pipe holds");

  // The same options are used again, and the oversized input would fail this start too.
  o.input.reset();
  o.argv = {"/bin/bash", "-c", "printf 0123456789"};
  // Ten bytes are written and four kept; reaching the limit shortens the text but is not an error.
  auto cut = RunCaptured(Context::Background(), o, 4);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->out, "0123");
}

TEST(Process, RunCapturedEndsWithTheContext) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  Options o;
  o.argv = {"/bin/bash", "-c", "sleep 30"};
  o.env = Environ();
  auto r = RunCaptured(ctx, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded()));
}

TEST(Process, RunCapturedGivesAGraceBeforeTheKill) {
  char tmpl[] = "/tmp/process-grace-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // The script says it is ready only once its trap is in place.
  for (auto grace : {Clock::duration::zero(), Clock::duration(10s)}) {
    ::unlink((dir + "/ready").c_str());
    ::unlink((dir + "/cleaned").c_str());
    // Each pass needs a new context, since a cancelled one stays done.
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller([&, cancel = cancel] {
      struct stat st {};
      while (::stat((dir + "/ready").c_str(), &st) != 0) std::this_thread::sleep_for(5ms);
      cancel();
    });
    Options o;
    // Bash runs a trap only after its foreground command ends, but the wait builtin returns at
    // once for a trapped signal, so the sleep goes to the background. The relative file names land
    // in the temporary folder through Options::dir.
    o.argv = {"/bin/bash", "-c", "trap 'touch cleaned; exit 143' TERM; touch ready; sleep 30 & wait"};
    o.dir = dir;
    o.env = Environ();
    auto r = RunCaptured(ctx, o, 1 << 20, grace);
    // Joined before any ASSERT can return, because destroying a joinable std::thread terminates
    // the program.
    canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrCanceled()));
    struct stat st {};
    // With no grace SIGKILL comes at once and the trap cannot run, so the file is missing; with 10
    // s SIGTERM lets the trap create it.
    EXPECT_EQ(::stat((dir + "/cleaned").c_str(), &st) == 0, grace > Clock::duration::zero());
  }
  ::unlink((dir + "/ready").c_str());
  ::unlink((dir + "/cleaned").c_str());
  ::rmdir(dir.c_str());
}

TEST(Process, EnvironmentIsExactlyTheGivenList) {
  Options o;
  // Run directly, because a shell would add variables of its own to the list.
  o.argv = {"/usr/bin/env"};
  o.env = {"ONLY=1", "SECOND=two words"};
  EXPECT_EQ(RunOpts(Context::Background(), o).output, "ONLY=1\nSECOND=two words\n");
  o.env = {};
  EXPECT_EQ(RunOpts(Context::Background(), o).output, "");
}

TEST(Process, RunsInTheGivenFolder) {
  Options o;
  o.argv = {"/bin/pwd"};
  o.dir = "/usr/share";
  EXPECT_EQ(RunOpts(Context::Background(), o).output, "/usr/share\n");
}

TEST(Process, StartFailuresNameTheirCause) {
  Options o;
  o.argv = {"/bin/true"};
  o.dir = "/no/such/folder";
  auto r = Process::Start(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "chdir /no/such/folder: no such file or directory");

  // Cleared so that the missing folder does not hide the failure under test.
  o.dir.clear();
  o.argv = {"no-such-program-here"};
  r = Process::Start(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "exec: \"no-such-program-here\": executable file not found in $PATH");

  // A name with a slash is not searched for on PATH, so the error speaks of the file itself.
  o.argv = {"/no/such/program"};
  r = Process::Start(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "exec: \"/no/such/program\": no such file or directory");
}

TEST(Process, ChildGetsDefaultSigpipeEvenWhenTheProgramIgnoresIt) {
  struct sigaction old {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  // With SIGPIPE ignored, yes would see EPIPE and exit 1; with the default
  // disposition it dies of the signal (128 + 13).
  Ran r = RunBash(Context::Background(), "yes | head -c 1 >/dev/null; echo ${PIPESTATUS[0]}");
  // The disposition belongs to the whole test program, so it is put back before later tests run.
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(r.output, "141\n");
}

TEST(Process, PipesDoNotLeakIntoLaterChildren) {
  Options o;
  o.argv = {"/bin/sleep", "30"};
  auto holder = Process::Start(o);
  ASSERT_TRUE(holder.has_value());
  UniqueFd held = (*holder)->TakeOutput();
  struct stat st {};
  // The inode number identifies the pipe: /proc/self/fd shows each pipe as "pipe:[inode]".
  ASSERT_EQ(::fstat(held.get(), &st), 0);
  Ran r = RunBash(Context::Background(), "ls -l /proc/self/fd");
  // Without this check an empty or failed listing would let the next one pass.
  EXPECT_NE(r.output.find("pipe:["), std::string::npos) << r.output;  // its own output
  EXPECT_EQ(r.output.find("pipe:[" + std::to_string(st.st_ino) + "]"), std::string::npos) << r.output;
  pid_t pid = (*holder)->pid();
  holder->reset();  // kills the group
  EXPECT_TRUE(GoneWithin(pid, 5s));
}

TEST(Process, CancelKillsTheWholeGroupEvenWhenTermIsIgnored) {
  // The deadline leaves a busy machine time to start the child first.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
  // An ignored signal stays ignored across fork and exec, so the sleep ignores SIGTERM as well.
  // Its pid is printed for the check that the kill reached beyond the shell.
  Ran r = RunBash(ctx, "trap '' TERM; sleep 600 & echo $!; wait");
  EXPECT_TRUE(r.result.killed);
  EXPECT_EQ(r.result.status.ExitCode(), -1);
  EXPECT_EQ(r.result.status.signal, SIGKILL);
  EXPECT_LT(r.took, 5min);  // not held until the sleep ends
  const pid_t bg = std::atoi(r.output.c_str());
  ASSERT_GT(bg, 0) << r.output;
  EXPECT_TRUE(GoneWithin(bg, 1min));
}

// Cancels once the script says it is ready, so its traps are in place.
Ran RunUntilReady(const std::string& script, RunOptions run) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Ran r;
  Options o;
  o.argv = {"/bin/bash", "-c", script};
  o.env = Environ();
  // The search covers all output so far, so a "ready" split over two pieces is still found. It
  // also matches again on each later piece, so cancel has to tolerate repeated calls.
  auto res = process::Run(ctx, o, run, [&, cancel = cancel](std::string_view b) {
    r.output.append(b);
    if (r.output.find("ready\n") != std::string::npos) cancel();
  });
  EXPECT_TRUE(res.has_value());
  if (res) r.result = *res;
  return r;
}

TEST(Process, GraceSendsTermBeforeKill) {
  RunOptions run;
  run.kill_grace = 10s;
  Ran r = RunUntilReady("trap 'echo got-term; exit 143' TERM; echo ready; sleep 30 & wait", run);
  // The second line is written after the cancellation, so Run has to keep reading during the
  // grace.
  EXPECT_EQ(r.output, "ready\ngot-term\n");
  EXPECT_EQ(r.result.status.ExitCode(), 143);
  EXPECT_TRUE(r.result.killed);

  // A child that ignores TERM is killed once the grace has passed.
  run.kill_grace = 200ms;
  r = RunUntilReady("trap '' TERM; echo ready; sleep 30 & wait", run);
  EXPECT_EQ(r.result.status.signal, SIGKILL);
}

TEST(Process, DoneContextStartsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Options o;
  o.argv = {"/bin/true"};
  auto r = process::Run(ctx, o, {}, [](std::string_view) {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));
}

TEST(Process, NormalExitLeavesBackgroundWorkRunningAndDrainsBriefly) {
  // The sleep inherits standard output, so end-of-file does not come when bash exits and Run
  // returns after its drain, 200 ms by default.
  Ran r = RunBash(Context::Background(), "sleep 600 & echo $!");
  EXPECT_EQ(r.result.status.ExitCode(), 0);
  EXPECT_FALSE(r.result.output_closed);  // the sleep still holds the pipe
  EXPECT_FALSE(r.result.killed);
  EXPECT_LT(r.took, 5min);  // not held until the sleep ends
  pid_t bg = std::stoi(r.output);
  EXPECT_TRUE(Alive(bg));
  ::kill(bg, SIGKILL);
}

TEST(Process, WaitForAndTerminate) {
  Options o;
  // The short sleeps bound how long bash can put off the trap: about 0.05 s, far below the grace
  // given later.
  o.argv = {"/bin/bash", "-c", "trap 'exit 143' TERM; echo ready; while :; do sleep 0.05; done"};
  auto p = Process::Start(o);
  ASSERT_TRUE(p.has_value());
  // Terminate only once the trap is in place; a loaded machine can take
  // longer than any fixed pause to start bash.
  UniqueFd out = (*p)->TakeOutput();
  std::string seen;
  char buf[64];
  while (seen.find("ready") == std::string::npos) {
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    // End-of-file or a read error stops the test here instead of looping forever.
    ASSERT_GT(n, 0);
    seen.append(buf, static_cast<size_t>(n));
  }
  EXPECT_FALSE((*p)->WaitFor(50ms).has_value());
  EXPECT_FALSE((*p)->Status().has_value());
  auto st = (*p)->Terminate(10s, 1s);
  ASSERT_TRUE(st.has_value());
  // 143 is the trap's own status, which shows that SIGTERM was enough; a SIGKILL would have given
  // -1.
  EXPECT_EQ(st->ExitCode(), 143);
  // Once reaped, further signals are not sent anywhere.
  (*p)->SignalGroup(SIGKILL);
  EXPECT_EQ((*p)->Wait().ExitCode(), 143);
}

TEST(ProcessEnv, SetGetRemove) {
  std::vector<std::string> env = {"A=1", "PWD=/old", "B=2", "PWD=/dup", "QUARNEL_API_KEY=k"};
  SetEnv(env, "PWD", "/new");
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "PWD=/new", "B=2", "QUARNEL_API_KEY=k"}));
  SetEnv(env, "C", "x=y");
  // The value starts after the first '=', so it may contain more of them.
  EXPECT_EQ(GetEnv(env, "C"), "x=y");
  // The whole name has to match; PW is only the start of PWD.
  EXPECT_EQ(GetEnv(env, "PW"), std::nullopt);
  RemoveEnv(env, [](std::string_view n) { return n == "QUARNEL_API_KEY"; });
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "PWD=/new", "B=2", "C=x=y"}));
}

TEST(ProcessEnv, LookPathSearchesTheGivenList) {
  EXPECT_EQ(LookPath("sh", "/nonexistent:/bin").value_or(""), "/bin/sh");
  EXPECT_FALSE(LookPath("sh", "/nonexistent").has_value());
  EXPECT_FALSE(LookPath("", "/bin").has_value());
}

// The cut of a whole text: the head stops before a continuation byte, the
// tail starts after one.
HeadTail::Cut CutWhole(std::string_view s, size_t head, size_t tail) {
  HeadTail::Cut c;
  // Nothing is left out when both parts cover the text: with 5 and 5, ten bytes stay whole and
  // eleven are cut. Past this test, s.size() - tail cannot wrap below zero.
  if (head + tail >= s.size()) {
    c.text = s;
    return c;
  }
  size_t he = utf8::RuneSafePrefix(s, head);
  size_t ts = utf8::RuneSafeSuffix(s, s.size() - tail);
  c.cut = true;
  // Counts the bytes given up at the edges too: if byte 3 continues a character begun at byte 2, a
  // head of 3 ends at 2 and the omitted part grows by one.
  c.omitted = ts - he;
  c.text = std::string(s.substr(0, he)) + std::string(kOmittedMarker) + std::string(s.substr(ts));
  return c;
}

TEST(HeadTail, MatchesCuttingTheWholeText) {
  // A fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Multi-byte characters make the rune-safe edges matter.
  const std::string alphabet[] = {"a", "\n", "é", "€", "😀", "\xff"};
  // 9 to 12 lie around the point where 5 + 5 starts to cut. A text can pass its length by up to
  // three bytes, when a four-byte character comes last.
  for (size_t len : {0, 1, 5, 9, 10, 11, 12, 40, 300, 5000}) {
    std::string text;
    while (text.size() < len) text += alphabet[rng() % 6];
    for (auto [head, tail] : {std::pair<size_t, size_t>{3, 3}, {5, 5}, {0, 4}, {4, 0}, {7, 2}, {32, 16}}) {
      // Pieces of one byte split every multi-byte character between calls, while 100000 hands over
      // the whole text at once; the cut must not depend on it.
      for (size_t chunk : {1, 3, 64, 100000}) {
        HeadTail ht(head, tail);
        for (size_t i = 0; i < text.size(); i += chunk) ht.Append(std::string_view(text).substr(i, chunk));
        auto got = ht.Bound();
        auto want = CutWhole(text, head, tail);
        ASSERT_EQ(got.text, want.text) << len << " " << head << "/" << tail << " chunk " << chunk;
        ASSERT_EQ(got.omitted, want.omitted);
        ASSERT_EQ(got.cut, want.cut);
        ASSERT_EQ(ht.total(), text.size());
      }
    }
  }
}

}  // namespace
}  // namespace brevon::platform::process
