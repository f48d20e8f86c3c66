#include "engine/safety/audit/paths.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/safety/audit/test_support.h"
#include "platform/fs/confined.h"

namespace brevon::audit {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> libcRealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// The memo must give realpath(3)'s answer on every shape of path, whether
// it starts empty or has already read the same folders (by the kernel's
// link-refusing open or name by name, or only name by name where the kernel
// lacks that open), and whatever path it read just before.
TEST(PathMemo, ResolvesAsRealpathDoes) {
  testing::ScratchWorkspace scratch("memo");
  const fs::path root = scratch.root();
  fs::create_directories(root / "ws" / "src" / "deep");
  std::ofstream(root / "ws" / "src" / "file.txt") << "x";
  fs::create_symlink("src", root / "ws" / "rel");        // relative, same folder
  fs::create_symlink("../outside", root / "ws" / "up");  // relative, climbing
  fs::create_symlink(root / "ws" / "src" / "file.txt", root / "ws" / "tofile");
  fs::create_symlink("missing", root / "ws" / "dangling");
  fs::create_symlink("loop2", root / "ws" / "loop1");
  fs::create_symlink("loop1", root / "ws" / "loop2");
  fs::create_symlink("rel/deep", root / "ws" / "chain");  // a link through a link
  fs::create_symlink("/", root / "ws" / "slash");
  const std::string ws = scratch.ws();
  const std::vector<std::string> paths = {
      "/",
      "//",
      "/tmp/",
      ws,
      ws + "/",
      ws + "//src/./deep/",
      ws + "/src/file.txt",
      ws + "/src/deep/",
      ws + "/src/deep/..",
      ws + "/src/deep/../..",
      ws + "/src/file.txt/",
      ws + "/src/file.txt/.",
      ws + "/src/file.txt/..",
      ws + "/src/file.txt/x",
      ws + "/src/missing",
      ws + "/src/missing/..",
      ws + "/rel",
      ws + "/rel/deep/../file.txt",
      ws + "/up",
      ws + "/up/../ws/src",
      ws + "/link/..",
      ws + "/tofile",
      ws + "/tofile/",
      ws + "/tofile/..",
      ws + "/dangling",
      ws + "/dangling/..",
      ws + "/loop1",
      ws + "/loop1/x",
      ws + "/chain",
      ws + "/chain/../../up",
      ws + "/slash/tmp",
      ws + "/slash/../../..",
      ws + "/src/../../ws/rel/./deep",
      "relative/elsewhere",
      ".",
      "",
  };
  for (bool name_by_name : {false, true}) {
    platform::confined::DisableOpenat2ForTesting(name_by_name);
    PathMemo shared;
    for (const std::string& p : paths) {
      PathMemo fresh;
      EXPECT_EQ(fresh.real(p), libcRealPath(p)) << "fresh memo: " << p;
      EXPECT_EQ(shared.real(p), libcRealPath(p)) << "shared memo: " << p;
      for (const std::string& before : paths) {
        PathMemo after;
        after.real(before);
        EXPECT_EQ(after.real(p), libcRealPath(p)) << p << " after " << before << ", name by name " << name_by_name;
      }
    }
  }
  platform::confined::DisableOpenat2ForTesting(false);
}

// Nothing is remembered from one judgement to the next: a folder replaced by
// a link that leads out is seen by the very next call.
TEST(PathMemo, EachCallSeesTheFileSystemAfresh) {
  testing::ScratchWorkspace scratch("afresh");
  const fs::path root = scratch.root();
  fs::create_directories(root / "ws" / "gen");
  const std::string ws = scratch.ws();
  EXPECT_TRUE(pathWithinWorkspace("gen/out.txt", ws));
  fs::remove_all(root / "ws" / "gen");
  fs::create_directory_symlink(root / "outside", root / "ws" / "gen");
  EXPECT_FALSE(pathWithinWorkspace("gen/out.txt", ws));
}

}  // namespace
}  // namespace brevon::audit
