#include "engine/diff/diff.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brevon::diff {
namespace {

// Splits at "\n"; a "\r" right before a "\n" belongs to the line end. The
// empty piece after a final line end is not a line.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

// An LCS length never exceeds min(n, m), and min(n, m)² ≤ n × m ≤
// kMaxExactPairs, so two bytes per cell always suffice.
using Cell = uint16_t;
static_assert(2000LL * 2000LL == kMaxExactPairs && 2000 <= std::numeric_limits<Cell>::max());

void Emit(std::vector<Line>& out, Kind kind, std::string_view text) { out.push_back(Line{kind, std::string(text)}); }

// Lines compared as small integers: the table fill compares every pair, and
// string comparisons would dominate it.
std::vector<uint32_t> Intern(std::span<const std::string_view> lines,
                             std::unordered_map<std::string_view, uint32_t>& ids) {
  std::vector<uint32_t> out;
  out.reserve(lines.size());
  for (std::string_view l : lines) {
    auto [it, inserted] = ids.try_emplace(l, static_cast<uint32_t>(ids.size()));
    out.push_back(it->second);
  }
  return out;
}

void Exact(std::span<const std::string_view> a, std::span<const std::string_view> b, std::vector<Line>& out) {
  // A common prefix is always walked as Same lines and does not change the
  // table of what follows it, so it need not be in the table.
  size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p]) Emit(out, Kind::Same, a[p++]);
  a = a.subspan(p);
  b = b.subspan(p);
  const size_t n = a.size(), m = b.size();
  if (n == 0 || m == 0) {
    for (std::string_view l : a) Emit(out, Kind::Removed, l);
    for (std::string_view l : b) Emit(out, Kind::Added, l);
    return;
  }

  std::unordered_map<std::string_view, uint32_t> ids;
  ids.reserve(n + m);
  const std::vector<uint32_t> x = Intern(a, ids);
  const std::vector<uint32_t> y = Intern(b, ids);

  // L[i][j] = LCS length of a[i:] and b[j:], stored row by row in one block.
  const size_t w = m + 1;
  std::vector<Cell> table((n + 1) * w, 0);
  auto at = [&](size_t i, size_t j) -> Cell& { return table[i * w + j]; };
  for (size_t i = n; i-- > 0;) {
    const Cell* below = &table[(i + 1) * w];
    Cell* row = &table[i * w];
    const uint32_t xi = x[i];
    Cell right = 0;  // row[j + 1], kept in a register across the row
    for (size_t j = m; j-- > 0;) {
      const Cell diag = static_cast<Cell>(below[j + 1] + 1);
      const Cell skip = std::max(below[j], right);
      right = xi == y[j] ? diag : skip;
      row[j] = right;
    }
  }

  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && x[i] == y[j]) {
      Emit(out, Kind::Same, a[i]);
      ++i, ++j;
    } else if (i == n || (j < m && at(i, j + 1) > at(i + 1, j))) {
      Emit(out, Kind::Added, b[j++]);
    } else {
      Emit(out, Kind::Removed, a[i++]);
    }
  }
}

void Trimmed(std::span<const std::string_view> a, std::span<const std::string_view> b, std::vector<Line>& out) {
  const size_t n = a.size(), m = b.size();
  size_t p = 0;
  while (p < n && p < m && a[p] == b[p]) ++p;
  size_t s = 0;
  while (s < n - p && s < m - p && a[n - 1 - s] == b[m - 1 - s]) ++s;
  for (size_t i = 0; i < p; ++i) Emit(out, Kind::Same, a[i]);
  for (size_t i = p; i < n - s; ++i) Emit(out, Kind::Removed, a[i]);
  for (size_t j = p; j < m - s; ++j) Emit(out, Kind::Added, b[j]);
  for (size_t i = n - s; i < n; ++i) Emit(out, Kind::Same, a[i]);
}

}  // namespace

std::vector<Line> Lines(std::string_view old_text, std::string_view new_text) {
  const std::vector<std::string_view> a = SplitLines(old_text);
  const std::vector<std::string_view> b = SplitLines(new_text);
  std::vector<Line> out;
  out.reserve(std::max(a.size(), b.size()));
  // The limit is on the line counts themselves, so a 2000 × 2000 change is
  // still diffed exactly.
  const auto pairs = static_cast<unsigned long long>(a.size()) * b.size();
  if (pairs <= static_cast<unsigned long long>(kMaxExactPairs)) {
    Exact(a, b, out);
  } else {
    Trimmed(a, b, out);
  }
  return out;
}

std::vector<Line> Condense(std::span<const Line> lines, int context) {
  const size_t n = lines.size();
  const size_t reach = context < 0 ? 0 : static_cast<size_t>(context);
  // Distance to the nearest change on either side, in two linear passes, so
  // the cost does not grow with the context distance.
  std::vector<bool> keep(n, false);
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  size_t last = kNone;
  for (size_t i = 0; i < n; ++i) {
    if (lines[i].Kind != Kind::Same) last = i;
    if (last != kNone && i - last <= reach) keep[i] = true;
  }
  last = kNone;
  for (size_t i = n; i-- > 0;) {
    if (lines[i].Kind != Kind::Same) last = i;
    if (last != kNone && last - i <= reach) keep[i] = true;
  }

  std::vector<Line> out;
  for (size_t i = 0; i < n; ++i) {
    if (keep[i]) {
      out.push_back(lines[i]);
    } else if (i == 0 || keep[i - 1]) {
      out.push_back(Line{Kind::Gap, {}});
    }
  }
  return out;
}

Counts Stats(std::span<const Line> lines) {
  Counts c;
  for (const Line& l : lines) {
    if (l.Kind == Kind::Added) ++c.Added;
    if (l.Kind == Kind::Removed) ++c.Removed;
  }
  return c;
}

}  // namespace brevon::diff
