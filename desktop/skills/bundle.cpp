/*
 * Installs or replaces a skill's folder as a whole, so that a failed update leaves the earlier
 * skill in place or at least in a recovery copy. The document and its resource files are validated
 * first, then written to a private stage folder beside the target. An existing folder is renamed
 * into a backup directory and the stage is renamed to the target. The caller gets a
 * BundleReplacement that remembers these paths and ends the update with Commit, which drops the
 * backup, or Rollback, which puts the earlier state back.
 */
#include "desktop/skills/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>

#include "platform/crypto.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "platform/text/utf8.h"
#include "platform/fs/walk.h"
#include "desktop/skills/folder.h"

namespace brevon::skills {

namespace path = platform::path;
namespace fs = platform::fs;

namespace {

constexpr std::string_view kInvalidDocument = "Brevon AI could not validate this skill document";
constexpr std::string_view kStageFailed = "Brevon AI could not stage this skill update; existing data was preserved";
constexpr std::string_view kRestoreFailed =
    "Brevon AI could not restore the previous skill; its recovery copy was preserved";

// A user-facing message over the failure beneath it.
platform::Error BundleFailure(std::string_view message, const platform::Error& cause) {
  return platform::Error(std::string(message), cause);
}

// A path that does not exist counts as success, because remove_all reports an error only when a
// removal fails.
platform::Status RemoveAll(const std::string& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  if (ec) return platform::Fail(fs::OsError("unlinkat", p, ec.value()));
  return platform::Ok();
}

// For directories, rename needs a target that is absent or an empty directory, which is why
// callers move the old folder away before they move a new one in.
platform::Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return platform::Fail(fs::OsError("rename " + from, to, errno));
  return platform::Ok();
}

// Looks only at the first path component, so "x/y/z" is judged by "x". A name without a slash is
// never inside a resource folder, even if it equals the name of one.
bool InResourceFolder(std::string_view rel) {
  size_t slash = rel.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view first = rel.substr(0, slash);
  return std::find(std::begin(kResourceFolders), std::end(kResourceFolders), first) != std::end(kResourceFolders);
}

// Why the existing folder cannot be replaced safely, if it cannot.
platform::Status InspectExisting(const std::string& target) {
  // Kept apart from the walk's own error: the walk can fail by itself, or it can succeed in
  // finding something that forbids the replacement.
  std::optional<std::string> refusal;
  auto walked = platform::walk::Walk(target, [&](const platform::walk::Entry& e) {
    // Comes before the path check, so a link is refused even when it is called SKILL.md or lies in
    // a resource folder.
    if (e.type == platform::walk::Type::kSymlink) {
      refusal = "the skill contains a symbolic link";
      return platform::walk::Action::kStop;
    }
    // Directories pass wherever they are; it is a file inside an unsupported one that causes the
    // refusal.
    if (e.type != platform::walk::Type::kDir && e.rel != "SKILL.md" && !InResourceFolder(e.rel)) {
      refusal = "the skill contains local files outside its supported resource folders";
      return platform::walk::Action::kStop;
    }
    return platform::walk::Action::kContinue;
  });
  if (!walked) return platform::Fail(walked.error());
  if (refusal) return platform::Fail(*refusal);
  return platform::Ok();
}

// The size, encoding and NUL checks come before the parser sees the text. Each failure gives the
// same message, so a caller cannot tell from it which rule was broken.
platform::Status ValidateDocument(const std::string& slug, std::string_view document) {
  auto invalid = [] { return platform::Fail(std::string(kInvalidDocument)); };
  if (!ValidSkillSlug(slug)) return invalid();
  // A NUL byte is valid UTF-8, so the encoding check does not catch it and it needs a search of
  // its own.
  if (document.size() > kMaxDocumentBytes || !platform::utf8::Valid(document) ||
      document.find('\0') != std::string_view::npos) {
    return invalid();
  }
  auto doc = ParseSkillDocument(document);
  if (!doc) return invalid();
  // Name and description are measured in code points, the body in bytes: a name of 120 two-byte
  // letters takes 240 bytes and still passes.
  if (platform::utf8::RuneCount(doc->Name) > 120 || platform::utf8::RuneCount(doc->Description) > 2048 ||
      doc->Body.size() > kMaxResourceBytes) {
    return invalid();
  }
  return platform::Ok();
}

platform::Status ValidateFiles(const std::vector<SkillFile>& files) {
  std::set<std::string> seen;
  size_t total = 0;
  for (const SkillFile& f : files) {
    if (!ValidResourcePath(f.Path)) return platform::Fail("Brevon AI returned an invalid bundled resource path");
    if (f.Content.size() > kMaxResourceBytes || !platform::utf8::Valid(f.Content) ||
        f.Content.find('\0') != std::string::npos) {
      return platform::Fail("bundled skill resources must be UTF-8 text of 256 KB or less");
    }
    // Tested before the size is added, so a bundle of exactly kMaxBundleBytes passes.
    if (total + f.Content.size() > kMaxBundleBytes) return platform::Fail("a skill can bundle up to 2 MB of resources");
    // Paths are compared in lower case because two that differ only in case would be the same file
    // on a case-insensitive file system.
    std::string lower = platform::utf8::ToLowerASCII(f.Path);
    if (seen.contains(lower)) return platform::Fail("a bundled resource path is listed more than once");
    // One path cannot be both a file and a folder: "x/run" conflicts with "x/run/a". Both
    // directions are tested because either may be listed first, and the added slash keeps "x/run2"
    // from matching "x/run".
    for (const std::string& other : seen) {
      if (other.starts_with(lower + "/") || lower.starts_with(other + "/")) {
        return platform::Fail("bundled file and folder paths conflict");
      }
    }
    seen.insert(std::move(lower));
    total += f.Content.size();
  }
  return platform::Ok();
}

}  // namespace

// Applies the same rules as a replacement without touching the disk. The document is judged first,
// so its error wins when the files are wrong too.
platform::Status ValidateBundle(const std::string& slug, std::string_view document,
                                const std::vector<SkillFile>& files) {
  if (auto ok = ValidateDocument(slug, document); !ok) return ok;
  if (files.size() > kMaxResources) return platform::Fail("a skill can contain at most 128 bundled resources");
  return ValidateFiles(files);
}

// Creates a new file and returns success only after its contents are synced. O_EXCL makes an
// existing path an error, so nothing is overwritten. After a failure the partial file stays, and
// the caller has to remove the folder around it.
platform::Status DurableSkillFile(const std::string& p, std::string_view data, mode_t mode) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return platform::Fail(fs::OsError("open", p, errno));
  std::optional<platform::Error> first;
  size_t done = 0;
  // A write may take only part of the data, so the loop goes on from what is done, and a call
  // interrupted by a signal is tried again.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      first = fs::OsError("write", p, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (!first && ::fsync(fd) != 0) first = fs::OsError("sync", p, errno);
  // The descriptor is closed on failure too, but a close error is reported only if nothing went
  // wrong earlier.
  if (::close(fd) != 0 && !first) first = fs::OsError("close", p, errno);
  if (first) return platform::Fail(*first);
  return platform::Ok();
}

BundleOperations DefaultBundleOperations() { return BundleOperations{DurableSkillFile, Rename, RemoveAll}; }

// Lets mkdir itself decide whether a name is free, which leaves no gap between a check and the
// creation. Only a name already taken leads to another try; other errors end the search at once.
platform::Result<std::string> MakeTempDir(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto bytes = platform::crypto::RandomBytes(4);
    if (!bytes) return platform::Fail(bytes.error());
    uint32_t n = 0;
    // Joins four random bytes into one 32-bit number, the first byte highest: 0, 0, 1, 2 gives
    // 258.
    for (unsigned char c : *bytes) n = (n << 8) | c;
    std::string p = path::Join(dir, std::string(prefix) + std::to_string(n));
    if (::mkdir(p.c_str(), 0700) == 0) return p;
    if (errno != EEXIST) return platform::Fail(fs::OsError("mkdir", p, errno));
  }
  return platform::Fail(fs::OsError("mkdir", path::Join(dir, std::string(prefix) + "*"), EEXIST));
}

platform::Result<BundleReplacement> ReplaceBundleAtomic(const std::string& root, const std::string& slug,
                                                        std::string_view document,
                                                        const std::vector<SkillFile>& files) {
  return ReplaceBundleAtomicUsing(root, slug, document, files, DefaultBundleOperations());
}

// On success the new folder is already at the target while the previous one still waits in its
// backup, until the caller calls Commit or Rollback. The operations come in as a table, so a
// caller can supply its own writes, renames and removals.
platform::Result<BundleReplacement> ReplaceBundleAtomicUsing(const std::string& root, const std::string& slug,
                                                             std::string_view document,
                                                             const std::vector<SkillFile>& files,
                                                             const BundleOperations& ops) {
  // 1-5: validation; nothing on disk changes.
  if (auto ok = ValidateDocument(slug, document); !ok) return platform::Fail(ok.error());
  if (files.size() > kMaxResources) return platform::Fail("a skill can contain at most 128 bundled resources");
  const std::string target = path::Join(root, slug);
  if (!SafeSkillDestination(root, target)) return platform::Fail("skill path leaves its store");
  bool previous = false;
  struct stat st {};
  // lstat does not follow a link, so a symbolic link at the target fails the directory test below
  // instead of being judged by what it points to. ENOENT simply means the skill is new.
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return platform::Fail(
          BundleFailure("Brevon AI could not inspect the existing skill", fs::OsError("lstat", target, errno)));
    }
  } else {
    if (!S_ISDIR(st.st_mode)) return platform::Fail("the existing skill folder cannot be replaced safely");
    if (auto ok = InspectExisting(target); !ok) {
      return platform::Fail(BundleFailure("the existing skill folder cannot be replaced safely", ok.error()));
    }
    previous = true;
  }
  if (auto ok = ValidateFiles(files); !ok) return platform::Fail(ok.error());

  // 6-8: the stage, removed on every way out but success.
  auto stage = MakeTempDir(root, kStagePrefix);
  if (!stage) return platform::Fail(BundleFailure("Brevon AI could not prepare this skill update", stage.error()));
  bool keep_stage = false;
  // Holds references, so it sees keep_stage change later. The three variables are declared before
  // it and therefore outlive it.
  struct StageGuard {
    const BundleOperations& ops;
    const std::string& stage;
    const bool& keep;
    ~StageGuard() {
      if (!keep) (void)ops.removeAll(stage);
    }
  } guard{ops, *stage, keep_stage};

  if (auto ok = ops.writeFile(path::Join(*stage, "SKILL.md"), document, 0600); !ok) {
    return platform::Fail(BundleFailure(kStageFailed, ok.error()));
  }
  for (const SkillFile& f : files) {
    const std::string dest = path::Join(*stage, f.Path);
    if (auto ok = fs::MkdirAll(path::Dir(dest), 0700); !ok)
      return platform::Fail(BundleFailure(kStageFailed, ok.error()));
    if (auto ok = ops.writeFile(dest, f.Content, 0600); !ok)
      return platform::Fail(BundleFailure(kStageFailed, ok.error()));
  }

  // 9: another program may have turned the target into a link meanwhile.
  if (!SafeSkillDestination(root, target))
    return platform::Fail("the skill folder changed while its update was being prepared");

  // The stage path is recorded although its folder is about to move away, because Rollback uses
  // the free name to set the new folder aside.
  BundleReplacement rep;
  rep.target_ = target;
  rep.stage_ = *stage;
  rep.ops_ = ops;
  if (previous) {
    auto backup_dir = MakeTempDir(root, kBackupPrefix);
    if (!backup_dir) {
      return platform::Fail(BundleFailure("Brevon AI could not preserve the existing skill", backup_dir.error()));
    }
    const std::string backup = path::Join(*backup_dir, "previous");
    // Names the skill the backup belongs to, so that a start-up after a
    // crash between the two renames can put the previous folder back.
    if (auto ok = DurableSkillFile(path::Join(*backup_dir, std::string(kBackupSlugFile)), slug, 0600); !ok) {
      (void)ops.removeAll(*backup_dir);
      return platform::Fail(BundleFailure("Brevon AI could not preserve the existing skill", ok.error()));
    }
    // From this rename until the next one nothing stands at the target, and the previous skill
    // exists only in the backup.
    if (auto ok = ops.rename(target, backup); !ok) {
      (void)ops.removeAll(*backup_dir);
      return platform::Fail(BundleFailure("Brevon AI could not preserve the existing skill", ok.error()));
    }
    rep.backup_ = backup;
    rep.backup_directory_ = *backup_dir;
  }
  auto swapped = ops.rename(*stage, target);
  if (swapped) {
    // The stage folder has become the target, so the guard has nothing left to remove.
    keep_stage = true;
    return rep;
  }
  if (previous) {
    // If putting the previous folder back fails as well, the backup directory is left in place as
    // the only copy, and the error carries the text of both failures.
    if (auto undone = ops.rename(rep.backup_, target); !undone) {
      platform::Error both(swapped.error().message() + "\n" + undone.error().message(), swapped.error());
      return platform::Fail(
          BundleFailure("Brevon AI could not restore the skill automatically; its recovery copy was preserved", both));
    }
    (void)ops.removeAll(rep.backup_directory_);
  }
  return platform::Fail(
      BundleFailure("Brevon AI could not apply the skill update; existing data was preserved", swapped.error()));
}

// Marks the replacement as finished before the cleanup, so even if the backup cannot be removed
// the update stands, and a later Commit or Rollback does nothing.
platform::Status BundleReplacement::Commit() {
  if (finalized_) return platform::Ok();
  finalized_ = true;
  if (!backup_directory_.empty()) {
    if (auto ok = ops_.removeAll(backup_directory_); !ok) {
      return platform::Fail(
          BundleFailure("the skill was updated, but its private recovery copy could not be cleaned up", ok.error()));
    }
  }
  return platform::Ok();
}

// Moves the new folder back to the stage name first, since the target has to be free for the
// backup. A skill that did not exist before ends up absent again. If a rename fails, finalized_
// stays false and the call can be repeated.
platform::Status BundleReplacement::Rollback() {
  if (finalized_) return platform::Ok();
  if (auto ok = ops_.rename(target_, stage_); !ok) return platform::Fail(BundleFailure(kRestoreFailed, ok.error()));
  if (!backup_.empty()) {
    if (auto ok = ops_.rename(backup_, target_); !ok) {
      (void)ops_.rename(stage_, target_);
      return platform::Fail(BundleFailure(kRestoreFailed, ok.error()));
    }
  }
  // Set once the earlier state is back and before the cleanup, so a failed removal cannot make a
  // second call move the folders again.
  finalized_ = true;
  if (!backup_directory_.empty()) (void)ops_.removeAll(backup_directory_);
  if (auto ok = ops_.removeAll(stage_); !ok) {
    return platform::Fail(
        BundleFailure("the previous skill was restored, but temporary files could not be cleaned up", ok.error()));
  }
  return platform::Ok();
}

}  // namespace brevon::skills
