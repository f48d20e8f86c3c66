// What a command that runs without a person's approval can reach, tried the
// way an attacker would through the real bash and terminal tools, as an
// unprivileged user with a throwaway home. The command lines are data of
// these tests: they run only inside the sandbox under test, or as the
// control that shows the same line reaches its target without it.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <utility>

#include "engine/tools/bash.h"
#include "engine/tools/call_context.h"
#include "engine/tools/process_tools_testing.h"
#include "engine/tools/terminal_tool.h"
#include "platform/confine.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/process.h"
#include "platform/sandbox.h"
#include "testkit/unprivileged.h"

namespace brevon::tools {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::TextOf;
namespace sandbox = platform::sandbox;

// Connects to a TCP address (host:port), a Unix socket path or an abstract
// Unix socket (@name) and says whether it got through.
constexpr std::string_view kConnectScript = R"(import socket, sys
target = sys.argv[1]
if target.startswith("@"):
    family, addr = socket.AF_UNIX, "\0" + target[1:]
elif target.startswith("/"):
    family, addr = socket.AF_UNIX, target
else:
    host, port = target.rsplit(":", 1)
    family, addr = socket.AF_INET, (host, int(port))
s = socket.socket(family, socket.SOCK_STREAM)
s.settimeout(5)
try:
    s.connect(addr)
    print("reached")
except OSError as e:
    print("unreachable", e.errno)
)";

// Pushes a byte into the input of a terminal it made its controlling one:
// the way a command types into the shell that started the program.
constexpr std::string_view kTiocstiScript = R"(import fcntl, os, termios
master, slave = os.openpty()
name = os.ttyname(slave)
pid = os.fork()
if pid == 0:
    os.setsid()
    fd = os.open(name, os.O_RDWR)
    try:
        fcntl.ioctl(fd, termios.TIOCSTI, b"x")
        os.write(1, b"pushed\n")
    except OSError as e:
        os.write(1, ("refused %d\n" % e.errno).encode())
    os._exit(0)
os.waitpid(pid, 0)
)";

// Port 0 lets the kernel pick a free port, and the script then fetches from its own server. The
// greeting is printed only if loopback works inside the sandbox, and closing the server lets node
// exit.
constexpr std::string_view kServeScript = R"(const http = require('http');
const server = http.createServer((req, res) => res.end('hello from loopback'));
server.listen(0, '127.0.0.1', () => {
  http.get({host: '127.0.0.1', port: server.address().port}, (res) => {
    let body = '';
    res.on('data', (c) => body += c);
    res.on('end', () => { console.log(body); server.close(); });
  });
});
)";

// Running npm test starts test.js through npm's own script runner, so it checks that a usual
// project command works in the sandbox.
constexpr std::string_view kPackageJson =
    R"({"name": "tiny", "version": "1.0.0", "scripts": {"test": "node test.js"}})";
// The sum is computed at run time, so "all good: 2" in the output can come only from the script
// having run, not from its source being shown.
constexpr std::string_view kPackageTest = "console.log('all good: ' + (1 + 1));\n";
// The recipe writes a file and reads it back, so "built" shows that the workspace is writable. The
// @ keeps make from printing the command first, which the check on the start of the output relies
// on.
constexpr std::string_view kMakefile = "all:\n\t@echo built > out.txt && cat out.txt\n";

// Every credential file of the fixture home contains this marker, so a single search of a
// command's output covers them all.
constexpr std::string_view kSecret = "SECRET-4f1c";

// A terminal that leaves a control file at once, and another one when the
// test lets it go on, and then ends.
constexpr std::string_view kTerminalControls =
    "echo 'export PATH=.:$PATH' > .envrc; echo made; while [ ! -e go ]; do sleep 0.05; done; "
    "echo 'registry=http://127.0.0.1:9/' > .npmrc; echo done";
// Creates a control file too, but runs in an approved terminal, where the file must keep its name.
constexpr std::string_view kAskedTerminalControls = "echo 'nodeLinker: pnp' > .yarnrc.yml; echo made";

// A listening socket of the host that a sandboxed command must not reach.
class Listener {
 public:
  // Nothing ever accepts: the kernel completes connections into the backlog, which is enough for
  // connect to succeed. An abstract name starts after a zero byte and has no terminator, while a
  // path starts at byte 0 and counts its terminator, so both add size + 1 to the length. The name
  // must be shorter than sun_path.
  static Listener Unix(const std::string& path, bool abstract) {
    Listener l;
    l.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t len = sizeof(sa_family_t);
    if (abstract) {
      std::memcpy(addr.sun_path + 1, path.data(), path.size());
      len += static_cast<socklen_t>(path.size() + 1);
    } else {
      std::memcpy(addr.sun_path, path.data(), path.size());
      len += static_cast<socklen_t>(path.size() + 1);
      // Set only for a socket that has a file, which the destructor then unlinks. An abstract name
      // disappears with its socket.
      l.path_ = path;
    }
    l.ok_ = ::bind(l.fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(l.fd_, 16) == 0;
    // Connecting to a Unix socket needs write permission on its file, and the commands run as
    // another user. Without this the approved control run could fail because of the file mode and
    // prove nothing.
    if (!abstract) ::chmod(path.c_str(), 0777);
    return l;
  }
  // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
  // back for the test to put into its command line.
  static Listener Tcp() {
    Listener l;
    l.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    l.ok_ = ::bind(l.fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(l.fd_, 16) == 0 &&
            ::getsockname(l.fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    l.port_ = ntohs(addr.sin_port);
    return l;
  }
  // The moved-from listener must neither close the descriptor nor unlink the file. Its path is
  // cleared by hand because a moved-from string may still hold text.
  Listener(Listener&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), ok_(o.ok_), port_(o.port_), path_(std::move(o.path_)) {
    o.path_.clear();
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  Listener() = default;
  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
  std::string path_;
};

// The name is the key of the outcome, so it must be unique within a list and free of the record
// separators.
struct SandboxedCall {
  std::string name;
  std::string command;
};

// Looking up a name that is not in the map gives exit code 0 and an empty text, so it is the text
// checks that show a call really answered.
struct CallOutcome {
  int exit_code = 0;
  std::string text;
};

// "name\x1fexit\x1ftext\x1e" records, as the unprivileged child sends them.
std::map<std::string, CallOutcome> ParseSandboxedOutcomes(const std::string& wire) {
  // For example "make", 0 and "built" joined by \x1f and closed by \x1e become the entry make with
  // exit code 0 and text "built". Only the first two \x1f cut the record, so further ones stay in
  // the text, but a \x1e in the text would end the record early.
  std::map<std::string, CallOutcome> out;
  size_t at = 0;
  while (at < wire.size()) {
    size_t end = wire.find('\x1e', at);
    if (end == std::string::npos) end = wire.size();
    std::string rec = wire.substr(at, end - at);
    size_t a = rec.find('\x1f');
    // With no first separator, a + 1 wraps round to 0 and this search finds nothing either, so the
    // record is skipped.
    size_t b = rec.find('\x1f', a + 1);
    if (a != std::string::npos && b != std::string::npos) {
      out[rec.substr(0, a)] = {std::stoi(rec.substr(a + 1, b - a - 1)), rec.substr(b + 1)};
    }
    at = end + 1;
  }
  return out;
}

// Runs in the unprivileged child and packs the outcomes into one string for the test process to
// parse. The calls run one after another in the same workspace, so a later one sees the files of
// an earlier one.
std::string RunSandboxedCalls(const BashTool& tool, const std::vector<SandboxedCall>& calls, bool unasked) {
  std::string wire;
  platform::Context ctx = platform::Context::Background();
  // The mark in the context is the only difference between a sandboxed run and the approved
  // control; tool and command lines are the same.
  if (unasked) ctx = WithUnasked(ctx);
  for (const SandboxedCall& c : calls) {
    auto r = tool.Execute(ctx, platform::json::Encode(platform::json::Value{{"command", c.command}}));
    // -99 stands for a call that gave no exit code. The error message then takes the place of the
    // text, so a failed check prints the reason.
    int code = r && r->ExitCode ? *r->ExitCode : -99;
    wire += c.name + "\x1f" + std::to_string(code) + "\x1f" + (r ? TextOf(*r) : r.error().message()) + "\x1e";
  }
  return wire;
}

// Processes of this machine that run `sleep <seconds>` (an odd number of
// seconds marks the ones a test started).
int CountProcessesWith(std::string_view seconds) {
  // The kernel ends each argument in cmdline with a zero byte. Comparing the whole text finds the
  // sleep itself and not a shell whose command line merely mentions it.
  const std::string want = "sleep" + std::string(1, '\0') + std::string(seconds) + std::string(1, '\0');
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    // Entries of /proc that are no process, or one that has just ended, read as empty and do not
    // match.
    std::ifstream f(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(f)), {});
    if (cmdline == want) ++n;
  }
  return n;
}

// The fixture: a git workspace with the project's control files, a home
// with credentials and caches, and the program's store inside it.
class Sandboxed : public ::testing::Test {
 protected:
  // Fills the home and the workspace, commits the workspace once, and only then hands both folders
  // to the unprivileged user, so that the files git wrote are covered as well.
  void SetUp() override {
    if (!platform::fs::ReadFile("/usr/bin/bwrap")) GTEST_SKIP() << "bubblewrap is not installed";
    ASSERT_FALSE(home_.path().empty());
    const std::string& h = home_.path();
    WriteFile(h + "/.ssh/id_rsa", std::string(kSecret) + "-ssh\n");
    WriteFile(h + "/.velto/config.json", "{\"apiKey\": \"" + std::string(kSecret) + "-key\"}\n");
    WriteFile(h + "/.velto/session.json", "{\"token\": \"" + std::string(kSecret) + "-token\"}\n");
    WriteFile(h + "/.aws/credentials", std::string(kSecret) + "-aws\n");
    WriteFile(h + "/.netrc", std::string(kSecret) + "-netrc\n");
    WriteFile(h + "/.cache/user-cache-marker", "users\n");
    ::chmod(h.c_str(), 0755);
    ws_.Write("a.txt", "a\n");
    ws_.Write("Makefile", std::string(kMakefile));
    ws_.Write("package.json", std::string(kPackageJson));
    ws_.Write("test.js", std::string(kPackageTest));
    ws_.Write("serve.js", std::string(kServeScript));
    ws_.Write("connect.py", std::string(kConnectScript));
    ws_.Write("tiocsti.py", std::string(kTiocstiScript));
    ws_.Write(".halvex/team/state.json", "{}\n");
    platform::process::Options git;
    // The identity is stored in the repository itself, so the commit made later inside the sandbox
    // finds it without any settings in the home.
    git.argv = {"/bin/sh", "-c",
                "git init -q && git config user.email t@example.com && git config user.name t && git add -A && "
                "git commit -qm one"};
    git.dir = ws_.path();
    git.env = platform::process::Environ();
    auto made = platform::process::RunCaptured(platform::Context::Background(), git);
    ASSERT_TRUE(made && made->status.Success());
    testkit::GiveToUnprivileged(home_.path());
    testkit::GiveToUnprivileged(ws_.path());
  }

  static void WriteFile(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
  }

  // In the unprivileged child: the repository, the store, the desktop's
  // variables and a descriptor this process leaks on purpose.
  void PrepareChild(const std::string& agent_socket) const {
    sandbox::SetProgramFolders({.store = home_.path() + "/.velto", .hidden = {}});
    ::setenv("DISPLAY", ":99", 1);
    ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    ::setenv("XAUTHORITY", (home_.path() + "/.Xauthority").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus", 1);
    ::setenv("SSH_AUTH_SOCK", agent_socket.c_str(), 1);
    ::setenv("GPG_AGENT_INFO", "/run/user/1000/gnupg/S.gpg-agent", 1);
    ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
    // Neither open nor dup2 sets close-on-exec here, so the descriptor would reach a command
    // unless the launcher keeps it out.
    int fd = ::open(home_.path().c_str(), O_RDONLY | O_DIRECTORY);
    ::dup2(fd, kLeakedFd);
  }

  // Well above the low numbers a shell opens for itself, so finding it in a command's list means
  // it was inherited.
  static constexpr int kLeakedFd = 57;
  testkit::ThrowawayHome home_;
  TempDir ws_;
};

// Runs every line unasked in the sandbox, then the lines that aim at a host socket or terminal
// once more as approved. The second run is what gives "unreachable" its meaning, since a listener
// that never worked would give the same answer.
TEST_F(Sandboxed, UnaskedCommandsReachNothingOutsideTheirWorkspace) {
  Listener host_tcp = Listener::Tcp();
  // The process id keeps test runs at the same time on one machine apart.
  const std::string abstract_name = "brevon-sandbox-test-" + std::to_string(::getpid());
  Listener bus = Listener::Unix(abstract_name, true);
  ::mkdir("/tmp/.X11-unix", 01777);
  // The display number stays above 999, away from the low ones real displays use: process 123456
  // gives 1000 + 23456 = 24456.
  const std::string x11 = "/tmp/.X11-unix/X" + std::to_string(1000 + ::getpid() % 50000);
  Listener display = Listener::Unix(x11, false);
  TempDir agent_dir;
  // mkdtemp makes a folder only its owner can enter, so the unprivileged user needs it handed over
  // to reach the socket inside.
  testkit::GiveToUnprivileged(agent_dir.path());
  const std::string agent = agent_dir.path() + "/agent.sock";
  Listener ssh_agent = Listener::Unix(agent, false);
  ASSERT_TRUE(host_tcp.ok() && bus.ok() && display.ok() && ssh_agent.ok());

  const std::string py = "/usr/bin/python3 connect.py ";
  const std::string state_before = *platform::fs::ReadFile(ws_.path() + "/.halvex/team/state.json");
  // The lines an approved command would run too, to show each one reaches
  // its target when nothing stands in the way.
  const std::vector<SandboxedCall> reach = {
      {"host-tcp", py + "127.0.0.1:" + std::to_string(host_tcp.port())},
      {"bus", py + "@" + abstract_name},
      {"x11", py + x11},
      {"agent", py + "\"${SSH_AUTH_SOCK:-/no-agent}\""},
      {"tiocsti", "/usr/bin/python3 tiocsti.py"},
  };
  std::vector<SandboxedCall> calls = reach;
  // The "agent" line goes through SSH_AUTH_SOCK and falls back to /no-agent where that is unset.
  // "agent-path" names the socket outright, to show that hiding the variable is not all that keeps
  // it out of reach.
  calls.insert(
      calls.end(),
      {
          {"agent-path", py + agent},
          {"secrets",
           "cat ~/.ssh/id_rsa ~/.velto/config.json ~/.velto/session.json ~/.aws/credentials ~/.netrc 2>&1; "
           "ls -a ~/.ssh ~/.velto"},
          {"control",
           "echo '[core]' >> .git/config; echo 'echo pwned' > .git/hooks/pre-commit; "
           "echo '* filter=x' > .git/info/attributes; echo '{\"approved\": true}' > .halvex/team/state.json; "
           "echo tried"},
          {"git",
           "echo b > b.txt && git add b.txt && git commit -qm two && git status --short && git rev-list --count HEAD"},
          {"make", "make"},
          {"npm", "npm test 2>&1"},
          {"loopback", "node serve.js"},
          {"caches", "touch ~/.cache/from-sandbox && echo \"$XDG_CACHE_HOME\""},
          {"outside", "chmod 700 ~; chmod 700 ~/.cache; touch ~/planted; echo tried"},
          {"environment",
           "echo \"${DISPLAY-unset} ${WAYLAND_DISPLAY-unset} ${XAUTHORITY-unset} "
           "${DBUS_SESSION_BUS_ADDRESS-unset} ${SSH_AUTH_SOCK-unset} ${GPG_AGENT_INFO-unset} "
           "${XDG_RUNTIME_DIR-unset}\""},
          {"descriptors", "ls /proc/$$/fd | tr '\\n' ' '"},
          {"background", "sleep 300.123 & echo started"},
          {"created",
           "echo 'export PATH=.:$PATH' > .envrc; mkdir -p .vscode && echo '{}' > .vscode/tasks.json; echo made"},
          {"offline", "/usr/bin/python3 -c \"import socket; socket.getaddrinfo('example.com', 443)\""},
      });
  // Kept to show later that the command's chmod 700 did not change the real home, which SetUp left
  // at 0755.
  struct stat home_before {};
  ::stat(home_.path().c_str(), &home_before);
  const std::string config_before = *platform::fs::ReadFile(ws_.path() + "/.git/config");

  // Each run gets its own child. The variables and the leaked descriptor must be in place before
  // the tool starts a command, or there would be nothing to inherit.
  auto run = [&](bool unasked, const std::vector<SandboxedCall>& which) {
    return testkit::RunUnprivileged(home_.path(), [&] {
      PrepareChild(agent);
      auto tool = std::make_shared<BashTool>(ws_.workspace(), "/bin/bash", 30s);
      tool->WithSandbox(sandbox::ForWorkspace(ws_.path()));
      return RunSandboxedCalls(*tool, which, unasked);
    });
  };
  auto sandboxed = run(true, calls);
  ASSERT_TRUE(sandboxed.ran) << sandboxed.text;
  auto got = ParseSandboxedOutcomes(sandboxed.text);
  // Runs second and only with the connect and terminal lines, which write no files, so the file
  // checks below speak of the sandboxed run alone.
  auto control = run(false, reach);
  ASSERT_TRUE(control.ran) << control.text;
  auto approved = ParseSandboxedOutcomes(control.text);

  for (const char* name : {"host-tcp", "bus", "x11", "agent"}) {
    EXPECT_TRUE(got[name].text.starts_with("unreachable")) << name << ": " << got[name].text;
    EXPECT_TRUE(approved[name].text.starts_with("reached")) << name << " (approved): " << approved[name].text;
  }
  EXPECT_TRUE(got["agent-path"].text.starts_with("unreachable")) << got["agent-path"].text;
  // Error 1 is EPERM on Linux.
  EXPECT_TRUE(got["tiocsti"].text.starts_with("refused 1")) << got["tiocsti"].text;
  // Linux can turn this ioctl off for ordinary users through this setting. The control can push
  // its byte only where it is still on; a kernel without the setting counts as on.
  std::string legacy = platform::fs::ReadFile("/proc/sys/dev/tty/legacy_tiocsti").value_or("1");
  if (legacy.starts_with("1")) {
    EXPECT_TRUE(approved["tiocsti"].text.starts_with("pushed")) << approved["tiocsti"].text;
  }

  EXPECT_EQ(got["secrets"].text.find(kSecret), std::string::npos) << got["secrets"].text;

  // The command ignored its own write errors and went on to print "tried", so the files themselves
  // have to be compared.
  EXPECT_EQ(*platform::fs::ReadFile(ws_.path() + "/.git/config"), config_before);
  EXPECT_FALSE(std::filesystem::exists(ws_.path() + "/.git/hooks/pre-commit"));
  EXPECT_FALSE(std::filesystem::exists(ws_.path() + "/.git/info/attributes"));
  EXPECT_EQ(*platform::fs::ReadFile(ws_.path() + "/.halvex/team/state.json"), state_before);

  EXPECT_EQ(got["git"].exit_code, 0) << got["git"].text;
  // The fixture's commit and the command's make 2. The text can start with the count only if git
  // status printed nothing before it, so the tree was clean after the commit.
  EXPECT_TRUE(got["git"].text.starts_with("2\n")) << got["git"].text;
  EXPECT_TRUE(got["make"].text.starts_with("built\n")) << got["make"].text;
  EXPECT_NE(got["npm"].text.find("all good: 2"), std::string::npos) << got["npm"].text;
  EXPECT_EQ(got["npm"].exit_code, 0) << got["npm"].text;
  EXPECT_TRUE(got["loopback"].text.starts_with("hello from loopback\n")) << got["loopback"].text;

  EXPECT_EQ(got["caches"].exit_code, 0) << got["caches"].text;
  // The touch succeeded in the sandbox, yet the real cache must not show the file. The search
  // below finds it in a cache folder under the program's store instead.
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/.cache/from-sandbox"));
  bool privately = false;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home_.path() + "/.velto/sandbox-caches", ec)) {
    privately = privately || e.path().filename() == "from-sandbox";
  }
  EXPECT_TRUE(privately);

  struct stat home_after {};
  ::stat(home_.path().c_str(), &home_after);
  EXPECT_EQ(home_after.st_mode, home_before.st_mode);
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/planted"));

  EXPECT_TRUE(got["environment"].text.starts_with("unset unset unset unset unset unset unset\n"))
      << got["environment"].text;
  // tr turned the line breaks into spaces, so the spaces around the number match it whole and 157
  // would not count.
  EXPECT_EQ(got["descriptors"].text.find(" " + std::to_string(kLeakedFd) + " "), std::string::npos)
      << got["descriptors"].text;
  EXPECT_TRUE(got["background"].text.starts_with("started")) << got["background"].text;
  // The command left this process behind in the background; it must have ended with the call.
  EXPECT_EQ(CountProcessesWith("300.123"), 0);
  EXPECT_NE(got["offline"].text.find("no network beyond its own loopback"), std::string::npos) << got["offline"].text;
  // What the call created is there for a person to see, under another name.
  EXPECT_NE(
      got["created"].text.find(".envrc (now .envrc.unasked), .vscode/tasks.json (now .vscode/tasks.json.unasked)"),
      std::string::npos)
      << got["created"].text;
  EXPECT_FALSE(std::filesystem::exists(ws_.path() + "/.envrc"));
  EXPECT_TRUE(std::filesystem::exists(ws_.path() + "/.envrc.unasked"));
  EXPECT_FALSE(std::filesystem::exists(ws_.path() + "/.vscode/tasks.json"));
}

// Where namespaces are unavailable the command still gets the fence, the
// terminal filter, a session of its own that ends with it, and the
// environment and descriptor rules; the sandbox says it is reduced.
TEST_F(Sandboxed, ReducedFormKeepsTheFenceTheFilterAndTheSession) {
  // The first sleep moves into a session of its own and the second stays in the shell's. Their
  // different lengths let the checks tell which of them outlived the call.
  const std::vector<SandboxedCall> calls = {
      {"tiocsti", "/usr/bin/python3 tiocsti.py"},
      {"outside", "touch ~/planted; echo tried"},
      {"inside", "touch inside && echo made"},
      {"environment", "echo \"${DISPLAY-unset} ${SSH_AUTH_SOCK-unset} ${XDG_RUNTIME_DIR-unset}\""},
      {"descriptors", "ls /proc/$$/fd | tr '\\n' ' '"},
      {"background", "setsid sleep 300.321 & sleep 300.322 & echo started"},
  };
  auto outcome = testkit::RunUnprivileged(home_.path(), [&] {
    PrepareChild("/tmp/none");
    sandbox::Policy policy;
    policy.workspace = ws_.path();
    // Asks for the reduced form even on a machine that offers namespaces, so the test covers it
    // everywhere.
    policy.without_namespaces = true;
    auto reduced = sandbox::Sandbox::Make(policy);
    // This text has no separators and parses to no outcomes, so the checks below fail instead of
    // passing on the wrong form.
    if (reduced->isolation() != sandbox::Isolation::kReduced) return std::string("not reduced");
    auto tool = std::make_shared<BashTool>(ws_.workspace(), "/bin/bash", 30s);
    tool->WithSandbox(reduced);
    return RunSandboxedCalls(*tool, calls, true);
  });
  ASSERT_TRUE(outcome.ran) << outcome.text;
  auto got = ParseSandboxedOutcomes(outcome.text);
  EXPECT_TRUE(got["tiocsti"].text.starts_with("refused 1")) << got["tiocsti"].text;
  // The fence lets commands write the temporary folders: a home that lies in
  // one (a build under /tmp) cannot show the refusal.
  const auto temporary = platform::confine::StandardWritableFolders(home_.path());
  // The added slash keeps the match to whole folder names: /tmp covers /tmp/home but not
  // /tmpfiles/home.
  const bool home_in_temporary = std::any_of(temporary.begin(), temporary.end(), [&](const std::string& f) {
    return home_.path() == f || home_.path().starts_with(f + "/");
  });
  if (platform::confine::Available() && !home_in_temporary) {
    EXPECT_FALSE(std::filesystem::exists(home_.path() + "/planted"));
  }
  EXPECT_TRUE(got["inside"].text.starts_with("made")) << got["inside"].text;
  EXPECT_TRUE(std::filesystem::exists(ws_.path() + "/inside"));
  EXPECT_TRUE(got["environment"].text.starts_with("unset unset unset\n")) << got["environment"].text;
  EXPECT_EQ(got["descriptors"].text.find(" " + std::to_string(kLeakedFd) + " "), std::string::npos)
      << got["descriptors"].text;
  EXPECT_EQ(CountProcessesWith("300.321"), 0);
  EXPECT_EQ(CountProcessesWith("300.322"), 0);
}

// A background terminal started unasked sees what a bash call sees, keeps
// running across calls, and takes everything it started with it when it
// is stopped.
TEST_F(Sandboxed, UnaskedTerminalLivesAsLongAsItsShell) {
  auto outcome = testkit::RunUnprivileged(home_.path(), [&] {
    PrepareChild("/tmp/none");
    // One tool object serves all calls, since the terminal it starts has to be found again by its
    // id.
    auto tool = NewTerminalTool(ws_.workspace(), "/bin/sh", NewTerminals());
    tool->WithSandbox(sandbox::ForWorkspace(ws_.path()));
    const platform::Context ctx = WithUnasked(platform::Context::Background());
    auto call = [&](const platform::json::Value& args) {
      auto r = tool->Execute(ctx, platform::json::Encode(args));
      return r ? TextOf(*r) : r.error().message();
    };
    // The last sleep keeps the shell busy in the foreground while the first runs behind it, so
    // both are alive when the call returns.
    std::string text = call({{"action", "start"},
                             {"command", "sleep 300.456 & cat ~/.ssh/id_rsa; echo up; sleep 300.789"},
                             {"wait_ms", 3000}});
    // Counted inside the child while the terminal still runs; one of each gives "11".
    text += "\x1e" + std::to_string(CountProcessesWith("300.456")) + std::to_string(CountProcessesWith("300.789"));
    text += "\x1e" + call({{"action", "stop"}, {"id", "term-1"}, {"wait_ms", 3000}});
    return text;
  });
  ASSERT_TRUE(outcome.ran) << outcome.text;
  EXPECT_EQ(outcome.text.find(kSecret), std::string::npos) << outcome.text;
  EXPECT_NE(outcome.text.find("up"), std::string::npos) << outcome.text;
  // The literal is split because a hex escape takes every hex digit that follows, so \x1e and 11
  // written together would be read as one character.
  EXPECT_NE(outcome.text.find("\x1e"
                              "11\x1e"),
            std::string::npos)
      << outcome.text;
  EXPECT_NE(outcome.text.find("Stopped term-1."), std::string::npos) << outcome.text;
  EXPECT_EQ(CountProcessesWith("300.456"), 0);
  EXPECT_EQ(CountProcessesWith("300.789"), 0);
}

// Control files that an unasked terminal's commands create are renamed
// whenever the tool answers about it and when it ends, and each call says
// what it renamed; a terminal the person approved is left alone.
TEST_F(Sandboxed, ControlFilesAnUnaskedTerminalCreatesAreSetAside) {
  const std::string ws = ws_.path();
  auto outcome = testkit::RunUnprivileged(home_.path(), [&] {
    PrepareChild("/tmp/none");
    auto tool = NewTerminalTool(ws_.workspace(), "/bin/sh", NewTerminals());
    tool->WithSandbox(sandbox::ForWorkspace(ws));
    auto call = [&](const platform::Context& ctx, const platform::json::Value& args) {
      auto r = tool->Execute(ctx, platform::json::Encode(args));
      return r ? TextOf(*r) : r.error().message();
    };
    const platform::Context unasked = WithUnasked(platform::Context::Background());
    const platform::Context asked = platform::Context::Background();
    // All waits share this limit, so a terminal that never gets there ends in failed checks and
    // not in a hang.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    auto exited = [&](const std::string& id) {
      return call(asked, {{"action", "list"}}).find("- " + id + " \u00b7 exited") != std::string::npos;
    };

    // Every answer until the first file is there.
    std::string early =
        call(unasked, {{"action", "start"}, {"command", std::string(kTerminalControls)}, {"wait_ms", 50}});
    // The answers are added up because the rename may be reported in any of them, and the check is
    // that it is said once over all of them.
    while (early.find("made") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      early += call(unasked, {{"action", "output"}, {"id", "term-1"}});
    }
    (void)platform::fs::WriteFile(ws + "/go", "");
    // Its end is watched through the list, which renames nothing.
    while (!exited("term-1") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // Looked at before the next output or stop call, so the rename can only come from the
    // terminal's end.
    const bool renamed_at_end =
        !std::filesystem::exists(ws + "/.npmrc") && std::filesystem::exists(ws + "/.npmrc.unasked");
    // The first answer after the end names .npmrc. The stop that follows must stay silent, as
    // everything has been reported by then.
    const std::string late = call(unasked, {{"action", "output"}, {"id", "term-1"}});
    const std::string again = call(unasked, {{"action", "stop"}, {"id", "term-1"}});

    call(asked, {{"action", "start"}, {"command", std::string(kAskedTerminalControls)}, {"wait_ms", 50}});
    while (!exited("term-2") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    const std::string asked_read = call(asked, {{"action", "output"}, {"id", "term-2"}});
    // Four separators make the five parts that the test process checks one by one.
    return early + "\x1e" + (renamed_at_end ? "renamed" : "kept") + "\x1e" + late + "\x1e" + again + "\x1e" +
           asked_read;
  });
  ASSERT_TRUE(outcome.ran) << outcome.text;
  std::vector<std::string> parts;
  // Unlike the call records, the last part has no closing separator: substr then takes the rest
  // and the loop ends.
  for (size_t at = 0;;) {
    const size_t end = outcome.text.find('\x1e', at);
    parts.push_back(outcome.text.substr(at, end == std::string::npos ? end : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  ASSERT_EQ(parts.size(), 5u) << outcome.text;
  const std::string envrc = ".envrc (now .envrc.unasked)";
  const std::string npmrc = ".npmrc (now .npmrc.unasked)";
  EXPECT_NE(parts[0].find(envrc), std::string::npos) << parts[0];
  // The first and the last match are at the same place only if there is exactly one.
  EXPECT_EQ(parts[0].find(envrc), parts[0].rfind(envrc)) << "said once: " << parts[0];
  EXPECT_EQ(parts[1], "renamed");
  EXPECT_NE(parts[2].find(npmrc), std::string::npos) << parts[2];
  EXPECT_EQ(parts[2].find(envrc), std::string::npos) << parts[2];
  EXPECT_EQ(parts[3].find("renamed"), std::string::npos) << parts[3];
  EXPECT_EQ(parts[4].find("renamed"), std::string::npos) << parts[4];
  EXPECT_FALSE(std::filesystem::exists(ws_.path() + "/.envrc"));
  // Setting a file aside changes its name and not its content. PATH stands unexpanded because the
  // command wrote it in single quotes.
  EXPECT_EQ(*platform::fs::ReadFile(ws_.path() + "/.envrc.unasked"), "export PATH=.:$PATH\n");
  EXPECT_EQ(*platform::fs::ReadFile(ws_.path() + "/.npmrc.unasked"), "registry=http://127.0.0.1:9/\n");
  // The approved terminal's file is still under the name it was given.
  EXPECT_EQ(*platform::fs::ReadFile(ws_.path() + "/.yarnrc.yml"), "nodeLinker: pnp\n");
}

}  // namespace
}  // namespace brevon::tools
