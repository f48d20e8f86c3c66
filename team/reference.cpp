// Design references: folders the user attached as inspiration, which agents
// may list and read inside, never their credentials or git metadata.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "platform/text/utf8.h"
#include "team/view.h"
#include "team/store.h"

namespace brevon::team {

namespace fs = platform::fs;
namespace path = platform::path;
using platform::Fail;
using platform::Result;

namespace {

constexpr int64_t kMaxReferenceFile = 200000;
constexpr size_t kMaxListing = 500;
constexpr std::string_view kCredentials = "credentials and Git metadata are not design references";
constexpr std::string_view kTooBroad = "a design reference must be a project folder, not a system or home folder";

// Names that hold secrets or git metadata wherever they appear. The user may
// name a folder that holds some (a home folder); they stay out of reach.
bool SecretName(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      ".git", ".env", ".ssh", ".aws", ".gnupg", ".gpg", ".docker", ".kube", ".azure", ".npmrc", ".netrc", ".pypirc",
      ".git-credentials", ".password-store", ".pgpass", ".terraformrc", "credentials.json", "service-account.json",
      "auth.json", "id_rsa", "id_ecdsa", "id_ed25519", "id_dsa",
      // The program's own settings and sign-in.
      ".velto",
      // Shell histories hold typed tokens and passwords.
      ".bash_history", ".zsh_history", ".python_history", ".psql_history", ".mysql_history", "keyrings"};
  const std::string lower = platform::utf8::ToLowerASCII(name);
  if (lower.starts_with(".env.")) return true;
  for (auto n : kNames) {
    if (lower == n) return true;
  }
  return false;
}

// Token stores that are only secret below a common folder: the GitHub
// command line's hosts file under .config/gh, and the like.
bool SecretPair(std::string_view parent, std::string_view name) {
  const std::string p = platform::utf8::ToLowerASCII(parent);
  const std::string n = platform::utf8::ToLowerASCII(name);
  return p == ".config" && (n == "gh" || n == "hub" || n == "gcloud" || n == "op");
}

// Splits at every slash and backslash, dropping empty pieces.
bool AnySecretPiece(std::string_view p) {
  size_t start = 0;
  std::string_view previous;
  while (start <= p.size()) {
    size_t end = p.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = p.size();
    if (end > start) {
      std::string_view piece = p.substr(start, end - start);
      if (SecretName(piece) || SecretPair(previous, piece)) return true;
      previous = piece;
    }
    start = end + 1;
  }
  return false;
}

bool AtOrBelow(const std::string& dir, const std::string& p) {
  if (p == dir) return true;
  auto rel = path::Rel(dir, p);
  return rel && path::IsLocalRel(*rel);
}

// A resolved folder too broad to attach: the root, a system folder, the
// process tree, or a home folder or a folder holding one. Whatever such a
// folder holds besides designs (the program's sign-in, tokens, histories)
// must not become readable through it.
bool TooBroad(const std::string& folder) {
  static const std::string kSystem[] = {"/bin",  "/boot", "/dev",  "/etc", "/lib", "/lib32", "/lib64", "/libx32",
                                        "/proc", "/run",  "/sbin", "/sys", "/usr", "/var",   "/root"};
  if (folder == "/") return true;
  for (const std::string& s : kSystem) {
    // Only /root itself: below it may be where the user keeps projects.
    if (s == "/root" ? folder == s : AtOrBelow(s, folder)) return true;
  }
  const char* env = std::getenv("HOME");
  std::string home = env == nullptr ? "" : env;
  if (auto resolved = path::EvalSymlinks(home)) home = *resolved;
  // The home folder and every folder above it ("/home").
  return !home.empty() && home != "/" && AtOrBelow(folder, home);
}

bool HiddenFromListing(std::string_view name) {
  return name == ".git" || name == "node_modules" || name == "vendor" || name.starts_with(".env") || SecretName(name);
}

Result<std::string> List(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return Fail(fs::OsError("open", folder, errno));
  std::vector<std::pair<std::string, bool>> entries;  // name, is folder
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode) || HiddenFromListing(name)) continue;
    entries.emplace_back(std::move(name), S_ISDIR(st.st_mode));
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end());
  if (entries.size() > kMaxListing) entries.resize(kMaxListing);
  std::vector<std::string> lines;
  for (auto& [name, dir] : entries) lines.push_back(dir ? name + "/" : name);
  return SortedLines(std::move(lines));
}

bool BoundaryBefore(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '`' || c == '(';
}
bool BoundaryAfter(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '`' || c == ',' || c == ';' ||
         c == ')';
}

}  // namespace

Result<TeamView> Store::Attach(std::string_view folder) {
  std::string p = folder.empty() || folder[0] != '/' ? path::Join(root_, folder) : std::string(folder);
  auto resolved = path::EvalSymlinks(p);
  if (!resolved) return Fail(resolved.error());
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) return Fail(fs::OsError("stat", *resolved, errno));
  if (!S_ISDIR(st.st_mode) || *resolved == root_) return Fail("reference must be another directory");
  if (TooBroad(*resolved)) return Fail(std::string(kTooBroad));
  if (AnySecretPiece(*resolved)) return Fail(std::string(kCredentials));
  return LockedStatus([&](State& s) {
    s.References[fmt::format("reference-{}", s.References.size() + 1)] = *resolved;
    s.Revision += 1;
    return Persist(s);
  });
}

Result<std::string> Store::Reference(std::string_view name, std::string_view p) const {
  auto state = Load();
  if (!state) return Fail(state.error());
  auto ref = state->References.find(std::string(name));
  if (ref == state->References.end()) return Fail("reference is not attached by the user");
  const std::string& folder = ref->second;
  // A reference attached before the folder checks is held to them too.
  if (TooBroad(folder)) return Fail(std::string(kTooBroad));
  if (AnySecretPiece(p)) return Fail(std::string(kCredentials));
  auto target = SafePath(folder, p);
  if (!target) return Fail(target.error());
  auto rel = path::Rel(folder, *target);
  if (!rel) return Fail(rel.error());
  // A link inside the folder may lead to metadata or secrets.
  if (AnySecretPiece(*rel)) return Fail(std::string(kCredentials));
  struct stat st {};
  if (::stat(target->c_str(), &st) != 0) return Fail(fs::OsError("stat", *target, errno));
  if (S_ISDIR(st.st_mode)) return List(*target);
  // Reading a pipe or a device would hang or never end.
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("read {}: not a regular file", *target));
  if (st.st_size > kMaxReferenceFile) return Fail("reference file exceeds 200 KB");
  auto data = fs::ReadFile(*target);
  if (!data) return Fail(data.error());
  if (static_cast<int64_t>(data->size()) > kMaxReferenceFile) return Fail("reference file exceeds 200 KB");
  return "<reference-data>\n" + *data + "\n</reference-data>";
}

bool ReferenceNamed(std::string_view p, std::string_view text) {
  if (p.empty() || p == "/" || p == "." || p == ".." || p == "~") return false;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  if (space(p.front()) || space(p.back())) return false;
  if (p.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) return false;
  if (p.find_first_of("/\\") == std::string_view::npos) {
    for (std::string_view q : {"\"", "'", "`"}) {
      if (text.find(std::string(q) + std::string(p) + std::string(q)) != std::string_view::npos) return true;
    }
    return false;
  }
  for (size_t at = text.find(p); at != std::string_view::npos; at = text.find(p, at + 1)) {
    bool before = at == 0 || BoundaryBefore(text[at - 1]);
    size_t end = at + p.size();
    bool after = end == text.size() || BoundaryAfter(text[end]);
    if (before && after) return true;
  }
  return false;
}

}  // namespace brevon::team
