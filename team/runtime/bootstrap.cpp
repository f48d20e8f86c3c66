/*
 * Creates a Laravel skeleton in a project folder that may already hold files. Runtime::bootstrap
 * checks the version and the marker, lets composer build into a scaffold folder below the team
 * folder, copies over what the project lacks, and then makes .env and the SQLite file. The marker
 * carries the state from one run to the next: it says "copying" before the first file is copied
 * and "complete" after the last step, so a run that stops in between is taken up again. The
 * helpers report failure by return value, and bootstrap turns the first failure into an error
 * result and goes no further.
 */
#include "team/runtime/bootstrap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>

#include "platform/crypto.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "platform/fs/walk.h"
#include "platform/json/json.h"
#include "platform/unique_fd.h"
#include "team/runtime/runtime.h"
#include "team/store.h"

namespace brevon::team {

namespace fs = platform::fs;
namespace json = platform::json;
namespace walk = platform::walk;
using platform::Fail;
using platform::Ok;

namespace {

constexpr std::string_view kBadVersion = "bootstrap requires a confirmed Laravel version, e.g. 13.*";
constexpr std::string_view kBadMarker = "invalid bootstrap marker";
constexpr std::string_view kOtherVersion =
    "bootstrap version differs from the existing workflow skeleton; revise the plan rather than replacing it";
constexpr std::string_view kExistingApplication =
    "bootstrap will not replace an existing application with composer.json";
constexpr std::string_view kIncompleteSkeleton =
    "Composer did not produce a complete Laravel skeleton (composer.json, artisan, bootstrap/app.php)";
constexpr std::string_view kAlreadyDone = "Laravel skeleton already created and verified by this workflow";

bool Digits(std::string_view s) {
  // Empty text has to fail here, because BootstrapVersionValid passes on empty pieces: ".*" leaves
  // "" and "13..*" leaves "13" and "".
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The marker is an object of texts; null members read as empty, as any
// other type makes the whole marker unreadable.
std::optional<std::map<std::string, std::string>> DecodeMarker(std::string_view text) {
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_null()) {
      out[it.key()] = "";
    } else if (it->is_string()) {
      out[it.key()] = it->get<std::string>();
    } else {
      return std::nullopt;
    }
  }
  return out;
}

platform::Status WriteMarker(const std::string& file, std::string_view status, std::string_view version) {
  json::Ordered m = json::Ordered::object();
  m["status"] = std::string(status);
  m["version"] = std::string(version);
  // A half-written marker would not decode, and bootstrap refuses to run on such a marker, so the
  // file is replaced in one step.
  return fs::WriteFileAtomic(file, json::Encode(m), 0600);
}

// Removes the scaffold however the bootstrap ends; a removal that fails
// leaves a folder that only costs space.
struct ScaffoldCleanup {
  std::string dir;
  ~ScaffoldCleanup() {
    std::error_code ec;
    // The error_code overload keeps a file system error from throwing out of the destructor, which
    // would end the process.
    std::filesystem::remove_all(dir, ec);
  }
};

// Copies until read returns 0. Calls interrupted by a signal are repeated, and a short write goes
// on from `done`: if 65536 bytes were read and write took 40000, the next call offers the
// remaining 25536.
platform::Status CopyBytes(int from, int to, const std::string& src, const std::string& dst) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fs::OsError("read", src, errno));
    }
    if (n == 0) return Ok();
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(fs::OsError("write", dst, errno));
      }
      done += w;
    }
  }
}

// A scaffold file the project lacks is created exclusively, so that a file
// appearing meanwhile is never overwritten; one the project has is kept.
platform::Status CopyScaffoldFile(const walk::Entry& e, const std::string& dest) {
  struct stat st {};
  // lstat looks at a link itself, so a symlink at the destination, even to a regular file, is
  // reported as an error instead of being taken for the project's own copy.
  if (::lstat(dest.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) return Ok();
    return Fail("bootstrap destination " + std::string(e.rel) + " is not a regular file");
  }
  if (errno != ENOENT) return Fail(fs::OsError("lstat", dest, errno));
  const std::string src(e.rel);
  // Opened relative to the walk's folder descriptor; O_NOFOLLOW makes the open fail if the name
  // has become a link since the walk looked at it.
  platform::UniqueFd in(::openat(e.dir_fd, std::string(e.name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return Fail(fs::OsError("open", src, errno));
  platform::UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) return Fail(fs::OsError("open", dest, errno));
  // The umask must not decide what a framework file may be read by.
  if (::fchmod(out.get(), 0644) != 0) return Fail(fs::OsError("chmod", dest, errno));
  if (auto copied = CopyBytes(in.get(), out.get(), src, dest); !copied) return copied;
  // close can still report a failed write, so its result counts. release() gives up ownership
  // first, or the destructor would close the same descriptor a second time.
  if (::close(out.release()) != 0) return Fail(fs::OsError("close", dest, errno));
  if (::close(in.release()) != 0) return Fail(fs::OsError("close", src, errno));
  return Ok();
}

bool SkippedName(std::string_view name) {
  // Only the bare name is compared, so this holds at every depth. A .halvex folder from the
  // scaffold must not mix with the project's own, where the marker lives.
  if (name == ".git" || name == ".halvex") return true;
  // Whatever composer put in an environment file is its own; the project's
  // .env is made below from .env.example with a key of its own.
  if (name == ".env.example") return false;
  // The second dot matters: ".env.testing" is left behind, while ".envrc" is copied.
  return name == ".env" || name.starts_with(".env.");
}

// Applies the copy step to one scaffold entry; an error stops the walk.
platform::Result<walk::Action> copyScaffoldEntry(const std::string& root, const walk::Entry& e) {
  // Links in the scaffold are passed over without an error and are not recreated in the project.
  if (e.type == walk::Type::kSymlink) return walk::Action::kContinue;
  if (SkippedName(e.name)) return walk::Action::kSkip;
  // Sockets, pipes and devices have no content to copy, and opening a pipe
  // would wait for a writer.
  if (e.type == walk::Type::kOther) return walk::Action::kContinue;
  auto dest = SafePath(root, e.rel);
  if (!dest) return Fail(dest.error());
  if (e.type == walk::Type::kDir) {
    // CopyScaffoldFile does not create parent folders, so this relies on the walk reporting a
    // folder before the files in it.
    if (auto made = fs::MkdirAll(*dest, 0755); !made) return Fail(made.error());
    return walk::Action::kContinue;
  }
  if (auto copied = CopyScaffoldFile(e, *dest); !copied) return Fail(copied.error());
  return walk::Action::kContinue;
}

platform::Status CopyScaffold(const std::string& scaffold, const std::string& root) {
  // The walk's callback can only answer with an action, so the error of a failed step is kept here
  // and returned once the walk has stopped.
  std::optional<platform::Error> failure;
  auto walked = walk::Walk(scaffold, [&](const walk::Entry& e) {
    auto step = copyScaffoldEntry(root, e);
    if (!step) {
      failure = step.error();
      return walk::Action::kStop;
    }
    return *step;
  });
  if (!walked) return walked;
  if (failure) return Fail(*failure);
  return Ok();
}

// The project's .env from its .env.example with a fresh application key.
// An existing .env is the person's and is never replaced.
platform::Status WriteEnvironmentFile(const std::string& root) {
  // Has to run after CopyScaffold, which may just have brought .env.example into the project. With
  // no example there is nothing to derive a .env from, and that counts as success.
  auto example_path = SafePath(root, ".env.example");
  if (!example_path) return Fail(example_path.error());
  auto example = fs::ReadFile(*example_path);
  if (!example) {
    if (fs::IsNotExist(example.error())) return Ok();
    return Fail(example.error());
  }
  auto key = platform::crypto::RandomBytes(32);
  if (!key) return Fail(key.error());
  const std::string text = WithApplicationKey(*example, "base64:" + platform::crypto::Base64Encode(*key));
  auto env_path = SafePath(root, ".env");
  if (!env_path) return Fail(env_path.error());
  // An existing file counts as success, so a resumed bootstrap keeps the key an earlier run
  // generated. Mode 0600 because the text contains that key.
  auto made = fs::CreateExclusive(*env_path, text, 0600);
  if (!made && !fs::IsExist(made.error())) return made;
  return Ok();
}

platform::Status CreateDatabaseFile(const std::string& root) {
  auto db = SafePath(root, "database/database.sqlite");
  if (!db) return Fail(db.error());
  auto made = fs::CreateExclusive(*db, "", 0600);
  // Two failures are accepted: the database is already there, or the project has no database
  // folder to put it in.
  if (!made && !fs::IsExist(made.error()) && !fs::IsNotExist(made.error())) return made;
  return Ok();
}

}  // namespace

bool BootstrapVersionValid(std::string_view version) {
  if (!version.ends_with(".*")) return false;
  // For "11.2.*" this leaves "11.2", split at the first dot into "11" and "2". "1.2.3.*" leaves
  // "1" and "2.3", and the dot in the second piece makes it fail.
  std::string_view numbers = version.substr(0, version.size() - 2);
  const size_t dot = numbers.find('.');
  if (dot == std::string_view::npos) return Digits(numbers);
  return Digits(numbers.substr(0, dot)) && Digits(numbers.substr(dot + 1));
}

// Asked of the project, to see whether a finished bootstrap is still intact, and of the scaffold,
// before anything is copied from it.
bool skeletonReady(const std::string& dir) {
  for (std::string_view file : {"composer.json", "artisan", "bootstrap/app.php"}) {
    auto p = SafePath(dir, file);
    if (!p) return false;
    struct stat st {};
    if (::stat(p->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  }
  return true;
}

std::string WithApplicationKey(std::string_view env_example, std::string_view key_value) {
  std::string out;
  out.reserve(env_example.size() + key_value.size());
  size_t start = 0;
  // Works line by line and puts a newline back only where one was found, so a text without a final
  // newline does not gain one. A text that ends in a newline gets a last pass over an empty line,
  // which adds nothing.
  while (start <= env_example.size()) {
    const size_t nl = env_example.find('\n', start);
    const size_t end = nl == std::string_view::npos ? env_example.size() : nl;
    std::string_view line = env_example.substr(start, end - start);
    if (line.starts_with("APP_KEY=")) {
      out += "APP_KEY=";
      out += key_value;
    } else {
      out += line;
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

bool bootstrapInterrupted(const std::string& marker_path, std::string_view version) {
  auto text = fs::ReadFile(marker_path);
  if (!text) return false;
  auto marker = DecodeMarker(*text);
  // operator[] yields an empty text for a member the marker lacks, so a marker without a status
  // does not count as interrupted.
  return marker && (*marker)["version"] == version && (*marker)["status"] == "copying";
}

tools::Result Runtime::bootstrap(const platform::Context& ctx, std::string_view version) const {
  if (!BootstrapVersionValid(version)) return tools::ErrorResult(std::string(kBadVersion));
  const std::string& root = Store->Root();
  auto marker_path = Store->Path(kBootstrapMarker);
  if (!marker_path) return tools::ErrorResult(marker_path.error().message());

  auto marker_text = fs::ReadFile(*marker_path);
  if (marker_text) {
    auto marker = DecodeMarker(*marker_text);
    if (!marker) return tools::ErrorResult(std::string(kBadMarker));
    // A marker with no version reads as an empty one and ends here too, since a valid version is
    // not empty.
    if ((*marker)["version"] != version) return tools::ErrorResult(std::string(kOtherVersion));
    // An interrupted copy is finished whatever the project looks like now;
    // a finished one is only redone for what has gone missing since.
    if ((*marker)["status"] != "copying" && skeletonReady(root)) return tools::Text(std::string(kAlreadyDone));
  } else if (!fs::IsNotExist(marker_text.error())) {
    return tools::ErrorResult(marker_text.error().message());
  } else {
    struct stat st {};
    const std::string composer_json = platform::path::Join(root, "composer.json");
    // Without a marker, whatever is named composer.json counts as an application, a dangling link
    // included. An error other than ENOENT is treated the same way, as it does not show that the
    // file is absent.
    if (::lstat(composer_json.c_str(), &st) == 0 || errno != ENOENT) {
      return tools::ErrorResult(std::string(kExistingApplication));
    }
  }

  // The time in the name gives each run a folder of its own, so a scaffold that could not be
  // removed earlier is not in composer's way.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
  const std::string scaffold_rel = ".halvex/team/scaffold-" + std::to_string(ns);
  // Both quoted words are fixed or checked above: the version is digits,
  // dots and an asterisk, which the quotes keep from the shell's globbing.
  const std::string command = "composer create-project laravel/laravel \"" + scaffold_rel + "\" \"" +
                              std::string(version) + "\" --no-install --no-interaction --no-scripts";
  tools::Result created = executeCommand(ctx, command, false);
  if (created.IsError) return created;

  auto scaffold = SafePath(root, scaffold_rel);
  if (!scaffold) return tools::ErrorResult(scaffold.error().message());
  // Declared before the completeness check, so that an incomplete scaffold is removed as well.
  ScaffoldCleanup cleanup{*scaffold};
  if (!skeletonReady(*scaffold)) return tools::ErrorResult(std::string(kIncompleteSkeleton));

  // Must come before the first copied file. Once composer.json is in the project, a run that finds
  // no marker would take it for an existing application and refuse to finish the copy.
  if (auto st = WriteMarker(*marker_path, "copying", version); !st) return tools::ErrorResult(st.error().message());
  if (auto st = CopyScaffold(*scaffold, root); !st) return tools::ErrorResult(st.error().message());
  if (auto st = WriteEnvironmentFile(root); !st) return tools::ErrorResult(st.error().message());
  if (auto st = CreateDatabaseFile(root); !st) return tools::ErrorResult(st.error().message());
  // Written last, so that a failure in .env or the database also leaves "copying" behind and the
  // next run goes through these steps again.
  if (auto st = WriteMarker(*marker_path, "complete", version); !st) return tools::ErrorResult(st.error().message());
  return tools::Text("Created official Laravel " + std::string(version) +
                     " skeleton, preserving existing files. Dependencies are installed by approved task checks.");
}

}  // namespace brevon::team
