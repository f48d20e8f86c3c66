// Test helper: a fresh folder that is not below a temporary folder, so that
// workspace writes are told apart from temporary-folder writes even when the
// checkout (and so the test's working folder) lives under /tmp.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace brevon::tools::testing {

// "<base>/<prefix>-XXXXXX" made with mkdtemp; base is the working folder,
// or $HOME when the working folder is temporary. Empty on failure.
inline std::string MakeNonTempDir(const std::string& prefix) {
  char cwd[4096];
  std::string base = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
  auto under = [&](const std::string& root) { return base == root || base.rfind(root + "/", 0) == 0; };
  const char* tmpdir = ::getenv("TMPDIR");
  if (under("/tmp") || under("/var/tmp") || (tmpdir != nullptr && *tmpdir != '\0' && under(tmpdir))) {
    const char* home = ::getenv("HOME");
    base = home != nullptr && *home != '\0' ? home : "/";
  }
  std::string tmpl = base + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

// Makes `dir` the working folder for its lifetime: the temporary-folder
// rule judges relative paths against the working folder, which must not be
// temporary itself.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::string& dir) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) saved_ = buf;
    ok_ = ::chdir(dir.c_str()) == 0;
  }
  ~WorkingFolder() {
    if (!saved_.empty()) (void)::chdir(saved_.c_str());
  }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_ = false;
};

}  // namespace brevon::tools::testing
