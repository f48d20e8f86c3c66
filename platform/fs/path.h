// Slash-separated path arithmetic with rules of its own, which differ from
// std::filesystem's lexical helpers in the cases callers compare texts:
// Clean("") is ".", trailing slashes go, Rel gives "." for equal paths and
// fails instead of guessing when one side is rooted and the other is not.
// Link resolution lives here too, because confinement decisions are made on
// link-resolved paths.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace brevon::platform::path {

// Lexically shortest equivalent path: repeated slashes folded, "." dropped,
// "x/.." pairs removed, ".." above the root dropped, no trailing slash
// (except "/"). The empty path is ".".
std::string Clean(std::string_view p);

// Non-empty elements joined with "/", then cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elems);
inline std::string Join(std::string_view a, std::string_view b) { return Join({a, b}); }

bool IsAbs(std::string_view p);
// Everything after the last slash of the cleaned path ("/" for the root,
// "." for the empty path).
std::string Base(std::string_view p);
// Everything before the last slash, cleaned.
std::string Dir(std::string_view p);

// `target` relative to `base`, so that Join(base, result) == Clean(target).
// Fails with "Rel: can't make <target> relative to <base>" when that needs
// knowledge of the current folder.
Result<std::string> Rel(std::string_view base, std::string_view target);

// True when a Rel result stays below its base ("." included).
bool IsLocalRel(std::string_view rel);

// Whether `p` holds a NUL byte. The system reads a name only up to the
// first one, so such a name would reach another file than the one judged:
// callers refuse it (EINVAL, as the system's own calls would).
bool HasNul(std::string_view p);

// `p` made absolute against the process's current folder, cleaned.
Result<std::string> Abs(std::string_view p);

// realpath(3): every link resolved; the whole path must exist.
Result<std::string> EvalSymlinks(const std::string& p);

// The link-resolved form of an absolute path that may not exist: the deepest
// existing ancestor resolved, the missing components appended unchanged. A
// dangling link on the way is resolved through its target, so a path whose
// final component is a link to a missing file names where a write through it
// would land.
std::string ResolveLinks(std::string_view abs);

}  // namespace brevon::platform::path
