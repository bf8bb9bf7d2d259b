// Linear-space Myers diff with a cost limit, then a normalisation pass
// (earliest matches, then git's change compaction without the indent
// heuristic), then hunk grouping and the unified text.
#include "gitwire/diff.hpp"
#include "gitwire/diff_internal.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace gitwire {

namespace {

// The search never goes deeper than this many steps from either end of a box.
constexpr int64_t kMaxCost = 2049;
constexpr int64_t kContext = 3;
constexpr size_t kFuncContextBytes = 80;

// Numbers every line of both texts so that two lines match exactly when their
// numbers are equal: same bytes, and either both or neither is the final line
// of a text without a final newline. (Within one text this is also the rule:
// equal bytes and not exactly one of them the final line.)
void NumberLines(const LineList& a, const LineList& b, std::vector<uint32_t>& na,
                 std::vector<uint32_t>& nb) {
  std::unordered_map<std::string_view, uint32_t> plain;
  std::unordered_map<std::string_view, uint32_t> last;
  plain.reserve(a.lines.size() + b.lines.size());
  uint32_t next = 0;
  auto number = [&](const LineList& l, std::vector<uint32_t>& out) {
    out.resize(l.lines.size());
    for (size_t i = 0; i < l.lines.size(); ++i) {
      const bool isFinal = l.noFinalNewline && i + 1 == l.lines.size();
      auto [it, inserted] = (isFinal ? last : plain).try_emplace(l.lines[i], next);
      if (inserted) ++next;
      out[i] = it->second;
    }
  };
  number(a, na);
  number(b, nb);
}

void Append(Script& script, char tag, int64_t i1, int64_t i2, int64_t j1, int64_t j2) {
  if (!script.empty() && script.back().tag == tag) {
    script.back().i2 = i2;
    script.back().j2 = j2;
    return;
  }
  script.push_back({tag, i1, i2, j1, j2});
}

// One comparison: both numbered line lists, the two diagonal arrays shared by
// every box, and the script being built.
class Differ {
 public:
  Differ(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) : a_(a), b_(b) {
    const auto n = static_cast<int64_t>(a.size());
    const auto m = static_cast<int64_t>(b.size());
    limit_ = std::min((n + m + 1) / 2 + 1, kMaxCost);
    fwd_.assign(static_cast<size_t>(2 * limit_ + 1), 0);
    bwd_.assign(static_cast<size_t>(2 * limit_ + 1), 0);
  }

  // Divides and conquers the whole comparison with an explicit stack of
  // tasks, so the input's shape never decides the depth of the call stack.
  Script Run() {
    struct Task {
      bool box;  // a box to conquer, or the common suffix of one to append
      int64_t lo1, hi1, lo2, hi2;
    };
    std::vector<Task> stack;
    stack.push_back({true, 0, static_cast<int64_t>(a_.size()), 0, static_cast<int64_t>(b_.size())});
    while (!stack.empty()) {
      const Task t = stack.back();
      stack.pop_back();
      if (!t.box) {
        Append(script_, '=', t.lo1, t.hi1, t.lo2, t.hi2);
        continue;
      }
      int64_t pre = 0;
      while (t.lo1 + pre < t.hi1 && t.lo2 + pre < t.hi2 && a_[t.lo1 + pre] == b_[t.lo2 + pre]) ++pre;
      if (pre > 0) Append(script_, '=', t.lo1, t.lo1 + pre, t.lo2, t.lo2 + pre);
      int64_t suf = 0;
      while (t.hi1 - suf > t.lo1 + pre && t.hi2 - suf > t.lo2 + pre &&
             a_[t.hi1 - 1 - suf] == b_[t.hi2 - 1 - suf]) {
        ++suf;
      }
      const int64_t f = t.lo1 + pre, h = t.hi1 - suf, g = t.lo2 + pre, e = t.hi2 - suf;
      if (suf > 0) stack.push_back({false, h, t.hi1, e, t.hi2});
      if (f == h && g == e) continue;
      if (f == h || g == e) {
        Append(script_, '~', f, h, g, e);
        continue;
      }
      int64_t sx = 0, sy = 0;
      if (!Middle(f, h, g, e, sx, sy) || (sx == f && sy == g) || (sx == h && sy == e)) {
        Append(script_, '~', f, h, g, e);
        continue;
      }
      stack.push_back({true, sx, h, sy, e});
      stack.push_back({true, f, sx, g, sy});
    }
    return std::move(script_);
  }

 private:
  int64_t& F(int64_t k) { return fwd_[static_cast<size_t>(k + limit_)]; }
  int64_t& B(int64_t k) { return bwd_[static_cast<size_t>(k + limit_)]; }

  // The middle snake of a box with at least one line on each side. Sets the
  // split point and returns true, or returns false when the cost limit passes
  // without the two searches meeting.
  bool Middle(int64_t lo1, int64_t hi1, int64_t lo2, int64_t hi2, int64_t& sx, int64_t& sy) {
    const int64_t n = hi1 - lo1, m = hi2 - lo2, delta = n - m;
    const bool odd = (delta & 1) != 0;
    const int64_t depth = std::min((n + m + 1) / 2 + 1, kMaxCost);
    F(1) = 0;
    B(1) = 0;
    for (int64_t d = 0; d < depth; ++d) {
      for (int64_t k = d; k >= -d; k -= 2) {
        int64_t x = (k == -d || (k != d && F(k - 1) < F(k + 1))) ? F(k + 1) : F(k - 1) + 1;
        const int64_t x0 = x;
        int64_t y = x - k;
        while (x < n && y < m && a_[lo1 + x] == b_[lo2 + y]) ++x, ++y;
        F(k) = x;
        // The bounds are tested first: they keep delta - k inside the array.
        if (odd && d - 1 >= k - delta && d - 1 >= delta - k && x + B(delta - k) >= n) {
          sx = lo1 + x0;
          sy = lo2 + x0 - k;
          return true;
        }
      }
      for (int64_t k = d; k >= -d; k -= 2) {
        int64_t x = (k == -d || (k != d && B(k - 1) < B(k + 1))) ? B(k + 1) : B(k - 1) + 1;
        int64_t y = x - k;
        while (x < n && y < m && a_[hi1 - 1 - x] == b_[hi2 - 1 - y]) ++x, ++y;
        B(k) = x;
        if (!odd && d >= k - delta && d >= delta - k && x + F(delta - k) >= n) {
          sx = hi1 - x;
          sy = hi2 - y;
          return true;
        }
      }
    }
    return false;
  }

  const std::vector<uint32_t>& a_;
  const std::vector<uint32_t>& b_;
  int64_t limit_ = 0;
  std::vector<int64_t> fwd_, bwd_;
  Script script_;
};

// One text during normalisation: its numbered lines and one changed mark per
// line, with an unchanged sentinel before the first and after the last line.
class Side {
 public:
  explicit Side(const std::vector<uint32_t>& lines)
      : lines_(lines), n_(static_cast<int64_t>(lines.size())), marks_(lines.size() + 2, 0) {}

  int64_t size() const { return n_; }
  bool changed(int64_t i) const { return marks_[static_cast<size_t>(i + 1)] != 0; }
  void set(int64_t i, bool c) { marks_[static_cast<size_t>(i + 1)] = c ? 1 : 0; }
  bool match(int64_t i, int64_t j) const {
    return lines_[static_cast<size_t>(i)] == lines_[static_cast<size_t>(j)];
  }

  // Moves each unchanged line to the earliest equal changed line before it.
  void Earliest() {
    int64_t cursor = 0;
    for (int64_t j = 0; j < n_; ++j) {
      if (changed(j)) continue;
      int64_t i = cursor;
      while (i < j && !match(i, j)) ++i;
      if (i < j) {
        set(i, false);
        for (int64_t t = i + 1; t <= j; ++t) set(t, true);
        cursor = i + 1;
      } else {
        cursor = j + 1;
      }
    }
  }

  struct Group {
    int64_t s = 0, e = 0;
  };

  Group First() const {
    Group g;
    while (changed(g.e)) ++g.e;
    return g;
  }
  bool Next(Group& g) const {
    if (g.e == n_) return false;
    g.s = g.e + 1;
    g.e = g.s;
    while (changed(g.e)) ++g.e;
    return true;
  }
  bool Previous(Group& g) const {
    if (g.s == 0) return false;
    g.e = g.s - 1;
    g.s = g.e;
    while (changed(g.s - 1)) --g.s;
    return true;
  }
  bool SlideUp(Group& g) {
    if (g.s > 0 && match(g.s - 1, g.e - 1)) {
      set(--g.s, true);
      set(--g.e, false);
      while (changed(g.s - 1)) --g.s;
      return true;
    }
    return false;
  }
  bool SlideDown(Group& g) {
    if (g.e < n_ && match(g.s, g.e)) {
      set(g.s++, false);
      set(g.e++, true);
      while (changed(g.e)) ++g.e;
      return true;
    }
    return false;
  }

  // git's change compaction against the other text, without the indent
  // heuristic: each group slides as far down as it can, then back up to the
  // lowest position where it lines up with a change of the other text.
  void SlideGroups(Side& other) {
    Group g = First();
    Group go = other.First();
    while (true) {
      if (g.e != g.s) {
        int64_t size = 0;
        int64_t earliestEnd = 0;
        int64_t alignedEnd = -1;
        do {
          size = g.e - g.s;
          alignedEnd = -1;
          while (SlideUp(g)) other.Previous(go);
          earliestEnd = g.e;
          if (go.e > go.s) alignedEnd = g.e;
          while (SlideDown(g)) {
            other.Next(go);
            if (go.e > go.s) alignedEnd = g.e;
          }
        } while (size != g.e - g.s);
        if (g.e != earliestEnd && alignedEnd != -1) {
          while (go.e == go.s && g.e != earliestEnd) {
            SlideUp(g);
            other.Previous(go);
          }
        }
      }
      if (!Next(g)) break;
      other.Next(go);
    }
  }

 private:
  const std::vector<uint32_t>& lines_;
  int64_t n_;
  std::vector<unsigned char> marks_;
};

Script Place(const std::vector<uint32_t>& na, const std::vector<uint32_t>& nb, const Script& raw) {
  Side a(na), b(nb);
  for (const Opcode& op : raw) {
    if (op.tag != '~') continue;
    for (int64_t i = op.i1; i < op.i2; ++i) a.set(i, true);
    for (int64_t j = op.j1; j < op.j2; ++j) b.set(j, true);
  }
  a.Earliest();
  b.Earliest();
  a.SlideGroups(b);
  b.SlideGroups(a);

  Script out;
  int64_t x = 0, y = 0;
  while (x < a.size() || y < b.size()) {
    int64_t i = x, j = y;
    while (i < a.size() && a.changed(i)) ++i;
    while (j < b.size() && b.changed(j)) ++j;
    if (i > x || j > y) Append(out, '~', x, i, y, j);
    int64_t k = i, l = j;
    while (k < a.size() && l < b.size() && !a.changed(k) && !b.changed(l)) ++k, ++l;
    if (k > i) Append(out, '=', i, k, j, l);
    if (i == x && j == y && k == i) return raw;  // the unchanged lines do not pair up
    x = k;
    y = l;
  }
  return out;
}

bool IsFinal(const LineList& l, int64_t i) {
  return l.noFinalNewline && i + 1 == static_cast<int64_t>(l.lines.size());
}

void AppendLine(std::string& out, char prefix, std::string_view line, bool final) {
  out += prefix;
  out.append(line);
  out += '\n';
  if (final) out += "\\ No newline at end of file\n";
}

}  // namespace

LineList splitText(std::string_view text) {
  LineList l;
  if (text.empty()) return l;
  size_t pos = 0;
  while (true) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      if (pos < text.size()) {
        l.lines.push_back(text.substr(pos));
        l.noFinalNewline = true;
      }
      break;
    }
    l.lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return l;
}

Script opcodes(const LineList& a, const LineList& b) {
  if (a.lines.empty() && b.lines.empty()) return {};
  std::vector<uint32_t> na, nb;
  NumberLines(a, b, na, nb);
  const Script raw = Differ(na, nb).Run();
  return Place(na, nb, raw);
}

std::vector<Script> grouped(const Script& script, int64_t context) {
  Script codes = script;
  if (codes.empty()) codes.push_back({'=', 0, 1, 0, 1});
  if (codes.front().tag == '=') {
    Opcode& c = codes.front();
    c.i1 = std::max(c.i1, c.i2 - context);
    c.j1 = std::max(c.j1, c.j2 - context);
  }
  if (codes.back().tag == '=') {
    Opcode& c = codes.back();
    c.i2 = std::min(c.i2, c.i1 + context);
    c.j2 = std::min(c.j2, c.j1 + context);
  }
  std::vector<Script> hunks;
  Script hunk;
  for (Opcode c : codes) {
    if (c.tag == '=' && c.i2 - c.i1 > 2 * context) {
      hunk.push_back({'=', c.i1, std::min(c.i2, c.i1 + context), c.j1, std::min(c.j2, c.j1 + context)});
      hunks.push_back(std::move(hunk));
      hunk.clear();
      c.i1 = std::max(c.i1, c.i2 - context);
      c.j1 = std::max(c.j1, c.j2 - context);
    }
    hunk.push_back(c);
  }
  if (!hunk.empty() && !(hunk.size() == 1 && hunk.front().tag == '=')) hunks.push_back(std::move(hunk));
  return hunks;
}

std::string rangeOf(int64_t start, int64_t end) {
  const int64_t length = end - start;
  if (length == 1) return std::to_string(start + 1);
  if (length == 0) return std::to_string(start) + ",0";
  return std::to_string(start + 1) + "," + std::to_string(length);
}

std::string funcContext(const LineList& a, int64_t first) {
  for (int64_t i = std::min<int64_t>(first, static_cast<int64_t>(a.lines.size())) - 1; i >= 0; --i) {
    const std::string_view line = a.lines[static_cast<size_t>(i)];
    if (line.empty()) continue;
    const char c = line.front();
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$')) continue;
    std::string_view cut = line.substr(0, kFuncContextBytes);
    const size_t end = cut.find_last_not_of(" \t\r\n\v\f");
    cut = cut.substr(0, end == std::string_view::npos ? 0 : end + 1);
    std::string context(1, ' ');
    context.append(cut);
    return context;
  }
  return {};
}

namespace {

Patch Unified(std::string_view old_text, std::string_view new_text) {
  const LineList a = splitText(old_text);
  const LineList b = splitText(new_text);
  Patch p;
  for (const Script& hunk : grouped(opcodes(a, b), kContext)) {
    p.patch += "@@ -" + rangeOf(hunk.front().i1, hunk.back().i2) + " +" +
               rangeOf(hunk.front().j1, hunk.back().j2) + " @@" + funcContext(a, hunk.front().i1) + "\n";
    for (const Opcode& op : hunk) {
      if (op.tag == '=') {
        for (int64_t i = op.i1; i < op.i2; ++i) {
          AppendLine(p.patch, ' ', a.lines[static_cast<size_t>(i)], IsFinal(a, i));
        }
        continue;
      }
      for (int64_t i = op.i1; i < op.i2; ++i) {
        AppendLine(p.patch, '-', a.lines[static_cast<size_t>(i)], IsFinal(a, i));
        ++p.deletions;
      }
      for (int64_t j = op.j1; j < op.j2; ++j) {
        AppendLine(p.patch, '+', b.lines[static_cast<size_t>(j)], IsFinal(b, j));
        ++p.additions;
      }
    }
  }
  if (!p.patch.empty()) p.patch.pop_back();
  return p;
}

}  // namespace

Result<Patch> UnifiedText(std::string_view old_text, std::string_view new_text) {
  try {
    return Unified(old_text, new_text);
  } catch (const std::bad_alloc&) {
    return Status::OutOfMemory("diff: out of memory");
  }
}

}  // namespace gitwire
