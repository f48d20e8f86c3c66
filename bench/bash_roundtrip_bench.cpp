// Round trip of the bash tool for `true` against spawning `bash -c true`
// directly (posix_spawn and waitpid, nothing else). The ratio of the two is
// the tool's overhead: process group, pipes, output collection, status text.
// The sandboxed round trip against the Landlock-only one and bubblewrap's
// own start-up (all three in the same run) is the cost of the sandbox.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/tools/bash.h"
#include "engine/tools/call_context.h"
#include "engine/tools/child_env.h"
#include "platform/confine.h"
#include "platform/process.h"
#include "platform/sandbox.h"

extern char** environ;

namespace {

void BM_SpawnBashTrue(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("/bin/bash"), const_cast<char*>("-c"), const_cast<char*>("true"), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/bash", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn failed");
      return;
    }
    int st = 0;
    waitpid(pid, &st, 0);
  }
}
BENCHMARK(BM_SpawnBashTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

// The workspace of the tool benchmarks: a fresh folder under the temporary
// folder, removed at the end.
struct BenchWorkspace {
  std::string root;
  BenchWorkspace() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bash-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) root = tmpl;
  }
  ~BenchWorkspace() {
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
};

// `true` through the bash tool, unasked in the sandbox when `sandboxed`.
void bashToolTrue(benchmark::State& state, bool sandboxed) {
  BenchWorkspace dir;
  auto ws = brevon::tools::NewWorkspace(dir.root);
  if (dir.root.empty() || !ws) {
    state.SkipWithError("no workspace");
    return;
  }
  auto tool = brevon::tools::NewBashTool(*ws);
  auto ctx = brevon::platform::Context::Background();
  if (sandboxed) {
    auto sandbox = brevon::platform::sandbox::ForWorkspace(dir.root);
    if (sandbox->isolation() != brevon::platform::sandbox::Isolation::kNamespaces) {
      state.SkipWithError("no namespaces here: the reduced form runs");
      return;
    }
    tool->WithSandbox(sandbox);
    ctx = brevon::tools::WithUnasked(ctx);
  }
  for (auto _ : state) {
    auto r = tool->Execute(ctx, R"({"command":"true"})");
    if (!r || r->ExitCode != 0) {
      state.SkipWithError("bash tool failed");
      return;
    }
  }
}

void BM_BashToolTrue(benchmark::State& state) { bashToolTrue(state, false); }
BENCHMARK(BM_BashToolTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

// The call as unasked commands ran before the sandbox: the same spawn as
// the tool's (shell, options, environment, output drain) under the Landlock
// write fence alone.
void BM_BashTrueLandlockOnly(benchmark::State& state) {
  BenchWorkspace dir;
  auto rules = brevon::platform::confine::WriteRules::Make({dir.root});
  if (dir.root.empty() || !rules) {
    state.SkipWithError("no Landlock");
    return;
  }
  namespace process = brevon::platform::process;
  process::Options opts;
  opts.argv = {"/bin/bash", "-o", "pipefail", "-c", "true"};
  opts.dir = dir.root;
  opts.env = brevon::tools::ChildEnvironment();
  opts.confine = *rules;
  process::RunOptions run;
  run.drain = brevon::tools::BashTool::kPipeDrain;
  for (auto _ : state) {
    auto r = process::Run(brevon::platform::Context::Background(), opts, run, [](std::string_view) {});
    if (!r || !r->status.Success()) {
      state.SkipWithError("confined run failed");
      return;
    }
  }
}
BENCHMARK(BM_BashTrueLandlockOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// An unasked call in the sandbox: against BM_BashTrueLandlockOnly plus
// BM_BwrapTrue, the sandbox's own cost beyond bubblewrap's start-up.
void BM_BashToolTrueSandboxed(benchmark::State& state) { bashToolTrue(state, true); }
BENCHMARK(BM_BashToolTrueSandboxed)->Unit(benchmark::kMillisecond)->UseRealTime();

// bubblewrap alone with the sandbox's arguments, running /bin/true.
void BM_BwrapTrue(benchmark::State& state) {
  BenchWorkspace dir;
  auto sandbox = brevon::platform::sandbox::ForWorkspace(dir.root);
  if (dir.root.empty() || sandbox->isolation() != brevon::platform::sandbox::Isolation::kNamespaces) {
    state.SkipWithError("no namespaces here");
    return;
  }
  // The sandbox's command is bwrap and its arguments, "--", then the
  // sandbox's start-up program and the command: keep bwrap's part.
  std::vector<std::string> full = sandbox->Command({"true"}, dir.root, brevon::platform::sandbox::Lifetime::kCall);
  auto at = std::find_if(full.begin(), full.end(), [](const std::string& a) { return a.ends_with("/bwrap"); });
  std::vector<std::string> bwrap(at, full.end());
  auto inner = std::find(bwrap.begin(), bwrap.end(), std::string("--"));
  bwrap.erase(inner, bwrap.end());
  bwrap.insert(bwrap.end(), {"--", "/bin/true"});
  std::vector<char*> argv;
  for (auto& a : bwrap) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      state.SkipWithError("bwrap failed");
      break;
    }
  }
  posix_spawnattr_destroy(&attr);
}
BENCHMARK(BM_BwrapTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
