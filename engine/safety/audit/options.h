// Arguments that turn an otherwise read-only program into one that writes
// files or runs other programs (sed -i, find -exec, awk's system(), rg --pre,
// git -c ...).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/safety/audit/shell.h"

namespace brevon::audit {

// Why `program` (a read-only program, after wrappers and assignments) does
// more than read with these arguments, or nullopt. `args` are the part's
// words after the program; `part` is the whole simple command, read again
// with quotes removed so that quoting cannot hide a flag.
std::optional<std::string> readOnlyMisuse(std::string_view program, WordSpan args, std::string_view part);

// The same for git, whose reading subcommands have dangerous global options.
std::optional<std::string> gitMisuse(WordSpan args, std::string_view part);

// The same for go, whose reading subcommands take options that run other
// programs (-exec, -toolexec) or change later commands (go env -w).
std::optional<std::string> goMisuse(WordSpan args, std::string_view part);

// Why an option of docker or kubectl points it at another machine or reads
// another configuration (which can name credential programs to run), as
// DOCKER_HOST, DOCKER_CONFIG or KUBECONFIG would; nullopt for other programs.
std::optional<std::string> serverMisuse(std::string_view program, WordSpan args, std::string_view part);

// Why an option of a package manager, a build tool or a package runner
// (npm --script-shell, npx --package, cargo --config, go -toolexec) makes
// it run a program the command line does not show; `args` are the
// arguments after the program, quotes removed.
std::optional<std::string> runsThroughOption(std::string_view program, const std::vector<std::string>& args);

// Why `program` with these arguments runs another program that the command
// line does not show (rg --pre, fd -x, man -P, git --ext-diff, go -exec,
// npm --script-shell, ...), or nullopt; options that only write files or
// change settings do not count. Arguments as for readOnlyMisuse.
std::optional<std::string> runsUnshownProgram(std::string_view program, WordSpan args, std::string_view part);

// Why a git subcommand that lists things (branch, tag, remote) is being
// asked to change them, or nullopt.
std::optional<std::string> gitListingChanges(std::string_view subcommand, WordSpan args);

// True when a danger verdict from the awk or sed readers (exposed for tests).
enum class ScriptReading { kReadOnly, kDangerous, kUnreadable };
ScriptReading readAwkProgram(std::string_view program);
ScriptReading readSedScript(std::string_view script);

}  // namespace brevon::audit
