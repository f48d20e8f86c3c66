// The kernel's Landlock interface, kept to plain system calls and errno so
// that the sandbox's own start-up program (platform/sandbox_init) can use it
// without the rest of the platform layer. confine.h and sandbox.h are the
// interfaces the program uses; this is the shared mechanism under both.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brevon::platform::landlock {

// The Landlock ABI version the kernel offers; 0 when it offers none.
int Abi();

// Every right that changes the file system, plus device ioctls where the
// kernel can refuse them (ABI 5): reading and running stay free.
uint64_t WriteRights(int abi);

// A ruleset for a write fence: writes allowed below `folders` and to the
// devices a command writes to in the ordinary course of things, everything
// else refused; with `scoped` (and ABI 6) signals to processes outside the
// fence and abstract Unix sockets made outside it are refused too. Folders
// that cannot be opened are skipped; the ones kept are added to `kept` when
// given. The descriptor, or -errno.
int MakeWriteFence(const std::vector<std::string>& folders, bool scoped, std::vector<std::string>* kept = nullptr);

// Sets no_new_privs and confines the calling thread (and what it starts
// from then on) with `ruleset`. 0, or the errno of the failing call.
int RestrictSelf(int ruleset);

}  // namespace brevon::platform::landlock
