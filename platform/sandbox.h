// The sandbox every command that runs without a person's approval starts
// in. One policy, in one place, for the bash tool, background terminals,
// verification commands, team workers and the runners' checks.
//
// Where the kernel lets an unprivileged user make namespaces, the command
// runs under bubblewrap (/usr/bin/bwrap) with:
//   - its own PID namespace: everything it starts ends when it ends (for a
//     background terminal, when the terminal's shell ends);
//   - its own network namespace: loopback only, so no internet and no
//     abstract Unix sockets of the desktop (X11, D-Bus);
//   - its own IPC, UTS and (where possible) cgroup namespaces;
//   - a read-only view of the system with a private /dev, /proc, /tmp and
//     /var/tmp, and empty /run (no agent, bus or container engine sockets);
//   - the workspace (and Policy::writable) writable, but the project's
//     control files (git settings and hooks, the team folder, direnv, npm,
//     yarn and editor task files; the home's start-up files when the
//     workspace holds the home folder) read-only;
//   - the program's store, the common credential stores and the folders
//     named in SetProgramFolders hidden behind empty read-only folders;
//   - private package caches per workspace instead of the user's;
//   - a new session (no controlling terminal), every descriptor above 2
//     closed, the desktop's and agents' variables removed from its
//     environment;
//   - inside, a Landlock write fence (writes only where the mounts allow,
//     no device ioctls outside terminals, no signals to or abstract sockets
//     of processes outside) and a seccomp filter that refuses TIOCSTI and
//     TIOCLINUX.
// Where namespaces are unavailable (a kernel setting, a locked-down
// distribution), the command runs with what remains: the Landlock fence, the
// seccomp filter, a session of its own whose processes are all killed when
// the command ends, and the environment and descriptor rules. Isolation()
// then says kReduced, and callers show it; they never run such a command
// silently with less.
//
// Thread-safety: a Sandbox is immutable once made and shared freely.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brevon::platform::sandbox {

enum class Isolation {
  kNamespaces,  // the full sandbox
  kReduced,     // no namespaces: Landlock, seccomp, session and environment rules only
};

// How long a sandbox lives.
enum class Lifetime {
  // Until the call that started it returns: the sandbox also dies with the
  // thread that started it.
  kCall,
  // As long as its command runs (a background terminal), whatever thread
  // started it.
  kBackground,
};

struct Policy {
  // The command's working folder, writable.
  std::string workspace;
  // Further writable folders.
  std::vector<std::string> writable;
  // Further folders or files to hide, besides the standard ones.
  std::vector<std::string> hidden;
  // Files or folders the command sees read-only even where the sandbox
  // covers them (below /tmp): the program the caller chose to run.
  std::vector<std::string> readable;
  // The user's home folder; empty means $HOME.
  std::string home;
  // Keeps the machine's network: only for a runner-owned command whose job
  // is to download. Nothing else is relaxed.
  bool network = false;
  // Gives the command private package caches kept per workspace; without
  // them it gets empty throwaway ones (a command that uses none: the
  // runner's git).
  bool private_caches = true;
  // Runs the reduced form even where namespaces work: for tests of that
  // form, and for a machine whose namespaces misbehave.
  bool without_namespaces = false;
};

// What the program registers once at start-up: its store folder (where the
// private package caches live, out of the sandbox's sight) and the folders
// and files no sandboxed command may read (the store, its configuration
// folder, the credential rules' own list). Thread-safe.
struct ProgramFolders {
  std::string store;
  std::vector<std::string> hidden;
};
void SetProgramFolders(ProgramFolders folders);

// Whether bubblewrap can make namespaces for this user here. Probed once.
bool NamespacesAvailable();

// The isolation that sandboxed commands get on this machine.
Isolation MachineIsolation();

// The sentence that tells a person isolation is reduced, shown on the
// settings screen and once per conversation.
std::string_view ReducedIsolationText();

// The home-relative credential stores hidden in every sandbox.
const std::vector<std::string>& StandardHidden();

// The control files of `workspace` (and of `home` when the workspace holds
// it) that stay read-only inside the sandbox, whether they exist or not.
std::vector<std::string> ControlPaths(const std::string& workspace, const std::string& home);

class Sandbox {
 public:
  static std::shared_ptr<const Sandbox> Make(Policy policy);

  Isolation isolation() const { return isolation_; }
  const Policy& policy() const { return policy_; }

  // The program and arguments that run `command` in `dir` inside the
  // sandbox. The spawn must give the result a session of its own. When the
  // sandbox's own start-up program cannot be found, the result names a
  // program that does not exist, so the spawn fails rather than run the
  // command unsandboxed.
  std::vector<std::string> Command(const std::vector<std::string>& command, const std::string& dir,
                                   Lifetime lifetime) const;
  // `env` as the command receives it: without the desktop's and agents'
  // variables, with the private caches and temporary folder.
  std::vector<std::string> Environment(std::vector<std::string> env) const;

  // The folder whose subfolders replace the user's package caches (empty
  // when the program registered no store: empty caches then).
  const std::string& private_caches() const { return private_caches_; }

 private:
  Sandbox() = default;
  std::vector<std::string> NamespaceArgs(const std::string& dir, Lifetime lifetime) const;
  std::vector<std::string> FenceArgs() const;

  Policy policy_;
  Isolation isolation_ = Isolation::kReduced;
  std::string helper_;
  std::string private_caches_;
  std::vector<std::string> hidden_;
};

// The sandbox for unasked commands in `workspace`, with the standard policy.
std::shared_ptr<const Sandbox> ForWorkspace(const std::string& workspace);

// One line to add to a failed command's output when the output shows a
// name lookup or connection to the outside failing; empty otherwise.
std::string NetworkNote(std::string_view output);

}  // namespace brevon::platform::sandbox
