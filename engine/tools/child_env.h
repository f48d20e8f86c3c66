// The environment that commands the model runs receive. The program's own
// credentials (its API key and any other key or token it reads from the
// environment) never reach them: a command could print or send them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brevon::tools {

// A variable that holds a key or token of this program.
bool IsProgramCredential(std::string_view name);
// `env` without the program's credentials.
std::vector<std::string> WithoutProgramCredentials(std::vector<std::string> env);
// This process's environment without the program's credentials.
std::vector<std::string> ChildEnvironment();

// Takes the program's credentials out of this process's environment once
// they have been read. The values are overwritten where the process received
// them: unsetting alone leaves them readable in /proc/<pid>/environ, which
// any command the model runs as the same user can read. Call it before any
// thread starts; returns how many variables were scrubbed.
int ScrubProgramCredentials();

}  // namespace brevon::tools
