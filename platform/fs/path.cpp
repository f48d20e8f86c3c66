/*
 * Does path arithmetic on text and resolves links through the system. Clean is the base of it:
 * Join, Dir, Rel and Abs pass their paths through it, so their results share one normal form.
 * Those steps never look at the disk, except that Abs asks for the current folder. ResolveLinks
 * cleans its path, then lets realpath resolve as much as exists and puts the missing tail back on.
 */
#include "platform/fs/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/fs/fs.h"

namespace brevon::platform::path {

// One pass that builds the result in `out`. "/a/../../b" grows to "/a", backs up to "/", ignores
// the second ".." at the root and ends as "/b".
std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) out.push_back('/');
  // `dotdot` marks where ".." may no longer back up: after the root, or after
  // leading ".." elements of a relative path.
  size_t dotdot = out.size();
  size_t i = rooted ? 1 : 0;
  const size_t n = p.size();
  while (i < n) {
    if (p[i] == '/') {
      ++i;
    } else if (p[i] == '.' && (i + 1 == n || p[i + 1] == '/')) {
      ++i;
    } else if (p[i] == '.' && p[i + 1] == '.' && (i + 2 == n || p[i + 2] == '/')) {
      // Reading p[i + 1] stays in range because a "." that ends the path was taken by the branch
      // above.
      i += 2;
      if (out.size() > dotdot) {
        // Cuts the last element together with its slash: "a/b" becomes "a". The scan stops at
        // `dotdot`, so the root and kept ".." elements survive.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // Moves the mark past the ".." just kept, so that in "../.." the second does not cancel
        // the first.
        dotdot = out.size();
      }
    } else {
      // The root's own slash already separates the first element, hence the size check.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (i < n && p[i] != '/') out.push_back(p[i++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    // An empty first element must not add a slash, or a relative path would turn into a rooted
    // one.
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

std::string Dir(std::string_view p) {
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the piece being cleaned, so "/a" gives "/" and not ".".
  return Clean(p.substr(0, slash + 1));
}

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  const std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  // "." stands for no elements at all, so Rel(".", "a/b") is "a/b" with nothing to climb out of.
  if (base == ".") base.clear();
  const bool base_rooted = !base.empty() && base[0] == '/';
  const bool targ_rooted = !targ.empty() && targ[0] == '/';
  auto fail = [&] {
    return Fail("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath));
  };
  if (base_rooted != targ_rooted) return fail();
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Walks both paths by element; b0 and t0 end at the first elements that differ. Equal paths
  // returned earlier, so a difference is always found.
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Climbing out of a ".." would need the name of a folder the text does not give, as in Rel("..",
  // "a").
  if (std::string_view(base).substr(b0, bi - b0) == "..") return fail();
  if (b0 != bl) {
    size_t seps = 0;
    // One ".." per element left in the base. From "/a/b/c" to "/a/d", "b/c" is left with one
    // slash, which gives "../.." and then "/d".
    for (size_t k = b0; k < bl; ++k) seps += base[k] == '/';
    std::string out = "..";
    for (size_t k = 0; k < seps; ++k) out.append("/..");
    if (tl != t0) {
      out.push_back('/');
      out.append(targ, t0, std::string::npos);
    }
    return out;
  }
  return targ.substr(t0);
}

// The slash matters: "..a" is an ordinary name below the base.
bool IsLocalRel(std::string_view rel) { return !(rel == ".." || rel.starts_with("../")); }

bool HasNul(std::string_view p) { return p.find('\0') != std::string_view::npos; }

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(fs::OsError("getwd", "", errno));
  // Join skips an empty `p`, so Abs("") is the current folder.
  return Join(buf, p);
}

Result<std::string> EvalSymlinks(const std::string& p) {
  // The system would stop at a NUL byte and resolve a shorter path than the
  // one asked about.
  if (HasNul(p)) return Fail(fs::OsError("lstat", p, EINVAL));
  // With a null buffer realpath allocates the result, which is copied and then freed here.
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return Fail(fs::OsError("lstat", p, errno));
  std::string out(r);
  std::free(r);
  return out;
}

namespace {

// Tries the whole path first; if that fails, resolves the parent and appends the last name. If
// that name is a link, resolution starts again from its target: "/d/l" pointing at "missing/f"
// becomes "/d/missing/f".
std::string ResolveDepth(const std::string& abs, int links_left) {
  if (auto real = EvalSymlinks(abs)) return *real;
  // Dir("/") is "/" again, so without this stop the recursion would not end.
  if (abs == "/" || abs.empty()) return abs;
  const std::string parent = ResolveDepth(Dir(abs), links_left);
  std::string joined = Join(parent, Base(abs));
  struct stat st {};
  if (links_left > 0 && !HasNul(joined) && ::lstat(joined.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = ::readlink(joined.c_str(), buf.data(), buf.size() - 1);
    if (n > 0) {
      // readlink adds no terminating NUL, so the length comes from `n`.
      std::string target(buf.data(), static_cast<size_t>(n));
      // A relative target counts from the folder that holds the link, not from the current folder.
      std::string next = IsAbs(target) ? Clean(target) : Join(parent, target);
      // Each link followed uses up one of the allowance, so links that point at each other end
      // with the unresolved path instead of recursing forever.
      return ResolveDepth(next, links_left - 1);
    }
  }
  return joined;
}

}  // namespace

std::string ResolveLinks(std::string_view abs) {
  // 40 matches the kernel's own limit on links followed in one lookup.
  return ResolveDepth(Clean(abs), 40);
}

}  // namespace brevon::platform::path
