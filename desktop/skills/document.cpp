/*
 * Parses, edits, renders, names and hashes skill documents, and decides which paths may be
 * touched. Text functions split their input into views on line feeds and find the "---" fences by
 * line, without a YAML parser: only simple "key: value" lines are understood. CheckSkillDocument
 * puts size and encoding limits in front of ParseSkillDocument, and EditSkillDocument parses first
 * so that it rewrites only a document that can be read. ValidResourcePath judges a relative path
 * by its text alone, while SafeSkillDestination asks the file system about links, so the two
 * answer different questions.
 */
#include "desktop/skills/document.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdint>

#include <re2/re2.h>

#include "platform/crypto.h"
#include "platform/json/json.h"
#include "platform/fs/path.h"
#include "platform/text/timefmt.h"
#include "platform/text/utf8.h"

namespace brevon::skills {

namespace utf8 = platform::utf8;

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Returns at least one element, even for empty text, so callers may read `lines[0]` unchecked.
// "a\nb\n" gives "a", "b" and "". A carriage return stays at the end of its line, and the views
// are valid only as long as `text` is.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Deliberately narrower than TrimSpace: tabs stay, so "---" followed by a tab is not a fence for
// ParseSkillDocument.
std::string_view TrimRightSpacesAndCR(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// An empty line does not count as indented; callers that want to treat blank lines like
// continuations have to test for them separately.
bool Indented(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// Drops a carriage return only when a line feed follows directly; a lone one is content and stays.
std::string ReplaceCRLF(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

std::string Joined(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

}  // namespace

bool HasControlText(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto [rune, size] = utf8::DecodeRune(text, i);
    // Moves on by at least one byte, so the loop ends even if the decoder reports a size of zero.
    i += size > 0 ? size : 1;
    // Covers the C0 controls, which include tab, CR and LF, then DEL and the C1 controls.
    if (rune < 0x20 || (rune >= 0x7f && rune <= 0x9f)) return true;
    // Direction overrides and isolates reorder what is shown; the line and
    // paragraph separators break a line.
    if ((rune >= 0x200e && rune <= 0x200f) || (rune >= 0x2028 && rune <= 0x202e) ||
        (rune >= 0x2066 && rune <= 0x2069)) {
      return true;
    }
  }
  return false;
}

// Locates the closing fence first and then reads only the lines between the fences, so a "name:"
// line in the body cannot be mistaken for a key. When a key occurs twice the later value wins.
platform::Result<SkillDocument> ParseSkillDocument(std::string_view text) {
  if (text.size() > 2 && text.starts_with(kBOM)) text.remove_prefix(kBOM.size());
  if (text.size() <= 2 || !text.starts_with("---")) return platform::Fail("a skill needs YAML frontmatter");
  auto lines = SplitLines(text);
  if (TrimRightSpacesAndCR(lines[0]) != "---") return platform::Fail("a skill needs YAML frontmatter");
  size_t close = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (TrimRightSpacesAndCR(lines[i]) == "---") {
      close = i;
      break;
    }
  }
  if (close == 0) return platform::Fail("the frontmatter is not closed");

  SkillDocument doc;
  bool extended = false;
  for (size_t i = 1; i < close; ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    // Lines without a colon, such as list items or folded text, are passed over instead of being
    // reported as errors.
    if (colon == std::string_view::npos) continue;
    std::string_view key = utf8::TrimSpace(line.substr(0, colon));
    std::string_view value = utf8::TrimSpace(line.substr(colon + 1));
    // Only top-level keys count; a tab-indented line is still read, as the
    // documents in circulation expect.
    if (key.find(' ') != std::string_view::npos || line.starts_with(' ')) continue;
    if (key == "name") {
      doc.Name = UnquoteFrontmatterValue(value);
    } else if (key == "description") {
      doc.Description = UnquoteFrontmatterValue(value);
    } else if (key == "metadata") {
      // The mere presence of the key decides; its value, even an empty one, is not looked at.
      extended = true;
    }
  }
  // When the fence is the last line this range is empty, and the body becomes an empty string,
  // which is allowed.
  std::vector<std::string_view> rest(lines.begin() + static_cast<std::ptrdiff_t>(close) + 1, lines.end());
  // The trimmed view points into the temporary made by Joined, so it must be copied into a string
  // within this same statement.
  doc.Body = std::string(utf8::TrimSpace(Joined(rest, "\n")));
  if (doc.Name.empty()) return platform::Fail("a skill needs a name in its frontmatter");
  if (doc.Description.empty()) return platform::Fail("a skill needs a description in its frontmatter");
  // Both reach every model request as part of the skill list.
  if (utf8::RuneCount(doc.Name) > kMaxSkillName) {
    return platform::Fail("a skill name can have at most 120 characters");
  }
  if (utf8::RuneCount(doc.Description) > kMaxSkillDescription) {
    return platform::Fail("a skill description can have at most 2,048 characters");
  }
  // Tested after unquoting, since a JSON-quoted value can bring in a line break as \n that the raw
  // line does not show.
  if (HasControlText(doc.Name)) return platform::Fail("a skill name cannot contain control characters or line breaks");
  if (HasControlText(doc.Description)) {
    return platform::Fail("a skill description cannot contain control characters or line breaks");
  }
  doc.Dialect = extended ? "extended" : "standard";
  return doc;
}

platform::Status CheckSkillDocument(std::string_view text) {
  // The cheap size test comes first, so oversized text is never decoded or split.
  if (text.size() > kMaxDocumentBytes) return platform::Fail("a skill document can be at most 512 KB");
  if (!utf8::Valid(text) || text.find('\0') != std::string_view::npos) {
    return platform::Fail("a skill document must be UTF-8 text without NUL bytes");
  }
  if (auto doc = ParseSkillDocument(text); !doc) return platform::Fail(doc.error());
  return platform::Ok();
}

// Three forms are told apart by the outer characters. Double quotes are decoded as a JSON string,
// single quotes have their doubled quotes folded, and anything else is returned as it stands. A
// value in double quotes that is not valid JSON keeps its quotes.
std::string UnquoteFrontmatterValue(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    auto decoded = platform::json::Parse(value);
    if (decoded && decoded->is_string()) return decoded->get<std::string>();
    return std::string(value);
  }
  // The size test keeps a lone quote character, which is both front and back, from being treated
  // as a quoted pair.
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    std::string_view inner = value.substr(1, value.size() - 2);
    std::string out;
    for (size_t i = 0; i < inner.size(); ++i) {
      out.push_back(inner[i]);
      // Skips the second quote of a pair: the inner text It''s comes out as It's.
      if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
    }
    return out;
  }
  return std::string(value);
}

// Returns whatever it finds and reports no errors: without an opening fence the map is empty, and
// without a closing one the lines are read to the end. Keys found later replace earlier ones, so a
// nested "source" overrides one above it.
std::map<std::string, std::string> SkillDocumentMetadata(std::string_view text) {
  std::map<std::string, std::string> out;
  if (text.size() > 2 && text.starts_with(kBOM)) text.remove_prefix(kBOM.size());
  auto lines = SplitLines(text);
  if (utf8::TrimSpace(lines[0]) != "---") return out;
  bool in_block = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string_view trimmed = utf8::TrimSpace(line);
    if (trimmed == "---") break;
    if (!Indented(line)) {
      // Any line that is not indented sets the state anew. A blank line therefore closes the block
      // as well, and "metadata: {}" does not open one.
      in_block = trimmed == "metadata:";
    } else {
      // Indented lines count only two spaces deep inside a metadata block.
      bool two_deep = line.starts_with("  ") && !line.starts_with("   ");
      // Skipping a line at the wrong depth leaves the block open, so a following line two spaces
      // deep is still read.
      if (!in_block || !two_deep) continue;
    }
    size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = trimmed.substr(0, colon);
    if (key == "source" || key == "license" || key == "version" || key == "category" || key == "source_url") {
      out[std::string(key)] = UnquoteFrontmatterValue(utf8::TrimSpace(trimmed.substr(colon + 1)));
    }
  }
  return out;
}

std::string JsonString(std::string_view text) { return platform::json::QuoteString(text); }

std::string RenderSkillDocument(std::string_view name, std::string_view description, std::string_view body) {
  // Writing both values as JSON strings keeps quotes and colons within one line and lets
  // UnquoteFrontmatterValue restore them exactly.
  return "---\nname: " + JsonString(name) + "\ndescription: " + JsonString(description) + "\n---\n\n" +
         std::string(utf8::TrimSpace(body)) + "\n";
}

platform::Result<std::string> EditSkillDocument(std::string_view document, std::string_view name,
                                                std::string_view description, std::string_view body) {
  // Serves only as a gate; the parsed fields are dropped, because the edit works on the original
  // lines to keep them unchanged.
  if (auto parsed = ParseSkillDocument(document); !parsed) return platform::Fail(parsed.error());
  auto lines = SplitLines(document);
  size_t close = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (utf8::TrimSpace(lines[i]) == "---") {
      close = i;
      break;
    }
  }
  if (close == 0) return platform::Fail("invalid skill document");

  std::vector<std::string> out;
  // The lines come from the untouched input, so a byte-order mark in front of the first fence is
  // carried over.
  out.emplace_back(lines[0]);
  // After a rewritten name or description, the continuation lines of its old
  // value (a folded block, say) go with it.
  bool replaced = false;
  for (size_t i = 1; i < close; ++i) {
    std::string_view line = lines[i];
    // Stays in force until the next line that is neither blank nor indented. After "description:
    // >" the folded lines and the blank line behind them vanish, and "custom: kept" ends the
    // skipping.
    if (replaced && (Indented(line) || utf8::TrimSpace(line).empty())) continue;
    size_t colon = line.find(':');
    std::string_view key = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
    if (!Indented(line) && colon != std::string_view::npos && (key == "name" || key == "description")) {
      std::string rewritten = std::string(key) + ": " + JsonString(key == "name" ? name : description);
      // SplitLines leaves the carriage return on the line, so a rewritten CRLF line has to get it
      // back to match its neighbours.
      if (line.ends_with('\r')) rewritten.push_back('\r');
      out.push_back(std::move(rewritten));
      replaced = true;
      continue;
    }
    out.emplace_back(line);
    replaced = false;
  }
  out.emplace_back(lines[close]);
  std::string result;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result.push_back('\n');
    result.append(out[i]);
  }
  // Ends the fence line and adds one blank line; the trimmed body and a single line feed follow,
  // whatever spacing the old body had.
  result.append("\n\n");
  result.append(utf8::TrimSpace(body));
  result.push_back('\n');
  return result;
}

// Turns each run of other characters into one dash: in "Web / API tests" the space, slash and
// space together give a single dash, hence "web-api-tests". Accented letters count as other
// characters too.
std::string SkillSlug(std::string_view name) {
  std::string_view trimmed = utf8::TrimSpace(name);
  std::string out;
  bool last_dash = false;
  for (size_t i = 0; i < trimmed.size();) {
    utf8::Decoded d = utf8::DecodeRune(trimmed, i);
    i += d.size;
    char32_t r = d.rune;
    // Unicode lower case; only these runes land in a-z.
    if (r >= 'A' && r <= 'Z') r = r - 'A' + 'a';
    if (r == 0x212A) r = 'k';  // KELVIN SIGN
    if (r == 0x0130) r = 'i';  // LATIN CAPITAL LETTER I WITH DOT ABOVE
    if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      out.push_back(static_cast<char>(r));
      last_dash = false;
    } else if (!out.empty() && !last_dash) {
      out.push_back('-');
      last_dash = true;
    }
  }
  auto trim_dashes = [](std::string& s) {
    size_t a = s.find_first_not_of('-');
    if (a == std::string::npos) {
      s.clear();
      return;
    }
    size_t b = s.find_last_not_of('-');
    s = s.substr(a, b - a + 1);
  };
  trim_dashes(out);
  // The cut may fall right behind a dash, so the ends are trimmed again. With 63 letters, a dash
  // and "b" the 65 characters are cut to 64, and losing the dash leaves 63.
  if (out.size() > 64) {
    out.resize(64);
    trim_dashes(out);
  }
  // Names without a usable letter or digit, "!!!" for instance, share this fallback, so different
  // names can have the same slug.
  return out.empty() ? "skill" : out;
}

bool ValidSkillSlug(std::string_view slug) {
  // First character, up to 62 in the middle and a last one make at most 64, the same limit
  // SkillSlug cuts to. The optional group lets a single character pass. Being static, the pattern
  // is compiled only once.
  static const RE2 kPattern("^[a-z0-9]([a-z0-9-]{0,62}[a-z0-9])?$");
  // RE2's "$" also matches before a final line feed only in multi-line mode,
  // so the anchors hold at both ends of the text.
  return RE2::FullMatch(slug, kPattern);
}

std::string NewSkillID() {
  int64_t now = platform::timefmt::NowUnixNano();
  auto bytes = platform::crypto::RandomBytes(8);
  if (!bytes) return std::to_string(now);
  uint64_t n = 0;
  // Assembles the number with the first byte highest; bytes ending in 01 02 after zeros give 258.
  // Reading them as unsigned char avoids sign extension of values above 0x7f.
  for (unsigned char c : *bytes) n = (n << 8) | c;
  return std::to_string(now) + "-" + std::to_string(n);
}

std::string SkillContentHash(std::string_view name, std::string_view description, std::string_view body,
                             const std::vector<std::string>& paths) {
  // Returns a copy because the trimmed view refers to a temporary that is gone after this
  // statement.
  auto norm = [](std::string_view s) { return std::string(utf8::TrimSpace(ReplaceCRLF(s))); };
  std::vector<std::string> sorted = paths;
  // Sorting a copy makes the hash independent of the order in which the caller collected the
  // paths.
  std::sort(sorted.begin(), sorted.end());
  std::string joined;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined.append(sorted[i]);
  }
  return platform::crypto::Sha256Hex(norm(name) + "\n\n" + norm(description) + "\n\n" + norm(body) + "\n\n" + joined);
}

// Only CRLF is evened out here; unlike in SkillContentHash, surrounding blanks and a byte-order
// mark change the result.
std::string SkillDocumentHash(std::string_view document) { return platform::crypto::Sha256Hex(ReplaceCRLF(document)); }

std::string BundleContentHash(const std::vector<SkillFile>& files) {
  std::vector<std::string> lines;
  lines.reserve(files.size());
  // Hashing each content first gives one line per file of the form path:hash, and sorting these
  // lines removes the influence of the input order. An empty list hashes the empty string.
  for (const SkillFile& f : files) lines.push_back(f.Path + ":" + platform::crypto::Sha256Hex(f.Content));
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text.append(lines[i]);
  }
  return platform::crypto::Sha256Hex(text);
}

bool ValidResourcePath(std::string_view path) {
  if (path.size() > 200 || HasControlText(path)) return false;
  // One slash means two components, so "scripts/a" is the shortest shape that passes and a bare
  // folder name is refused.
  size_t components = static_cast<size_t>(std::count(path.begin(), path.end(), '/')) + 1;
  if (components < 2 || components > 4) return false;
  if (path.find('\\') != std::string_view::npos) return false;
  // A path that cleaning would alter is refused, not repaired: "scripts//a", "scripts/./a" and
  // "scripts/a/" all fail. One file thus has one accepted spelling.
  if (platform::path::Clean(path) != path) return false;
  std::string_view first = path.substr(0, path.find('/'));
  if (std::find(std::begin(kResourceFolders), std::end(kResourceFolders), first) == std::end(kResourceFolders)) {
    return false;
  }
  if (path.starts_with('/')) return false;
  // Looks for two dots anywhere, not just as a component, so "scripts/a..b" is refused as well.
  if (path.find("..") != std::string_view::npos || path.find('\0') != std::string_view::npos ||
      path.find(':') != std::string_view::npos) {
    return false;
  }
  if (first == "agents") {
    std::string base = platform::path::Base(path);
    size_t dot = base.rfind('.');
    // Lower-casing the extension lets "reviewer.YAML" through; a name without a dot has an empty
    // extension and fails.
    std::string ext = dot == std::string::npos ? "" : utf8::ToLowerASCII(base.substr(dot));
    if (ext != ".yaml" && ext != ".yml") return false;
  }
  return true;
}

namespace {

// lstat: 1 a link, 0 anything else that exists, -1 missing, -2 another failure.
int LinkState(const std::string& p) {
  struct stat st {};
  // Only ENOENT means missing. A regular file in the place of a folder gives ENOTDIR, which lands
  // in -2 and is refused by the caller.
  if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT ? -1 : -2;
  return S_ISLNK(st.st_mode) ? 1 : 0;
}

}  // namespace

// Works in two passes. The first climbs from the target to the root by name and refuses links on
// the way; the second resolves both ends and compares the real locations. Missing components are
// accepted in the first pass, since a new file's folders may not exist yet.
bool SafeSkillDestination(const std::string& skills_root, const std::string& target) {
  const std::string root = platform::path::Clean(skills_root);
  std::string p = target;
  while (true) {
    int state = LinkState(p);
    if (state == 1 || state == -2) return false;
    // Compared only after the state check, so the root itself is also tested for being a link.
    if (platform::path::Clean(p) == root) break;
    std::string parent = platform::path::Dir(p);
    // Dir returns its own argument at the top of the tree; getting there without meeting the root
    // means the target lies elsewhere.
    if (parent == p) return false;
    p = parent;
  }
  auto resolved_root = platform::path::EvalSymlinks(skills_root);
  if (!resolved_root) return false;
  std::string t = target;
  std::string resolved_target;
  while (true) {
    // `realpath` requires a caller's buffer to hold at least PATH_MAX bytes.
    char buf[PATH_MAX];
    if (::realpath(t.c_str(), buf) != nullptr) {
      resolved_target = buf;
      break;
    }
    // Only a missing path justifies trying its parent; any other failure leaves the location
    // unknown and is refused.
    if (errno != ENOENT) return false;
    std::string parent = platform::path::Dir(t);
    if (parent == t) return false;
    t = parent;
  }
  auto rel = platform::path::Rel(*resolved_root, resolved_target);
  // Testing for "../" with the slash keeps a folder whose name merely starts with two dots, such
  // as "..x", from counting as an escape. The root itself gives "." and is accepted.
  if (!rel || *rel == ".." || rel->starts_with("../")) return false;
  return true;
}

}  // namespace brevon::skills
