// The lexer and the recursive-descent parser of GraphQL documents, and the
// reading of a document for one of its operations.
#include "gqlwire/document.hpp"

#include "gqlwire/internal.hpp"
#include "json/json.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>

namespace gqlwire {

std::string ParseError::Error() const {
  return Msg + " at " + std::to_string(Pos.Line) + ":" + std::to_string(Pos.Column);
}

namespace {

// The first error ends the parse; it travels to Parse as this exception and
// never leaves it.
struct Failure {
  ParseError err;
};

[[noreturn]] void fail(Pos pos, std::string msg) { throw Failure{ParseError{pos, std::move(msg)}}; }

std::string q(std::string_view s) { return json::Quote(s); }

// A byte shown as the character whose code is the byte's value.
std::string byteAsChar(unsigned char b) {
  std::string s;
  if (b < 0x80) {
    s += static_cast<char>(b);
  } else {
    s += static_cast<char>(0xC0 | (b >> 6));
    s += static_cast<char>(0x80 | (b & 0x3F));
  }
  return s;
}

bool isNameStart(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isNameChar(unsigned char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

enum class Tok { End, Punct, Name, Int, Float, String };

struct Token {
  Tok kind = Tok::End;
  std::string text;
  Pos pos;
  size_t off = 0;  // where the token begins in the text
};

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}
  // Reading on from a place in the text: its offset and position.
  Lexer(std::string_view src, size_t off, Pos pos) : src_(src), off_(off), line_(pos.Line), col_(pos.Column) {}
  std::string_view source() const { return src_; }

  Token next() {
    skipIgnored();
    Token t;
    t.pos = Pos{line_, col_};
    t.off = off_;
    if (off_ >= src_.size()) return t;
    const auto c = static_cast<unsigned char>(src_[off_]);
    if (c == '.') {
      if (src_.substr(off_, 3) == "...") {
        for (int k = 0; k < 3; ++k) advance();
        t.kind = Tok::Punct;
        t.text = "...";
        return t;
      }
      fail(t.pos, "unexpected " + q("."));
    }
    switch (c) {
      case '!': case '$': case '(': case ')': case '[': case ']': case '{':
      case '}': case ':': case '=': case '@': case '|': case '&':
        advance();
        t.kind = Tok::Punct;
        t.text.assign(1, static_cast<char>(c));
        return t;
      default: break;
    }
    if (c == '"') {
      t.kind = Tok::String;
      t.text = lexString(t.pos);
      return t;
    }
    if (c == '-' || isDigit(c)) {
      t.kind = Tok::Int;
      const size_t start = off_;
      advance();
      while (off_ < src_.size()) {
        const auto d = static_cast<unsigned char>(src_[off_]);
        if (isDigit(d)) {
          advance();
        } else if (d == '.' || d == 'e' || d == 'E') {
          t.kind = Tok::Float;
          advance();
        } else if ((d == '+' || d == '-') && t.kind == Tok::Float) {
          advance();
        } else {
          break;
        }
      }
      t.text.assign(src_.substr(start, off_ - start));
      return t;
    }
    if (isNameStart(c)) {
      const size_t start = off_;
      while (off_ < src_.size() && isNameChar(static_cast<unsigned char>(src_[off_]))) advance();
      t.kind = Tok::Name;
      t.text.assign(src_.substr(start, off_ - start));
      return t;
    }
    fail(t.pos, "unexpected " + q(byteAsChar(c)));
  }

 private:
  void advance() {
    if (src_[off_] == '\n') {
      ++line_;
      col_ = 1;
    } else {
      ++col_;
    }
    ++off_;
  }

  void skipIgnored() {
    while (off_ < src_.size()) {
      const auto c = static_cast<unsigned char>(src_[off_]);
      if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == 0xEF || c == 0xBB || c == 0xBF) {
        advance();
      } else if (c == '#') {
        while (off_ < src_.size() && src_[off_] != '\n') advance();
      } else {
        break;
      }
    }
  }

  std::string lexString(Pos open) {
    std::string out;
    if (src_.substr(off_, 3) == "\"\"\"") {
      for (int k = 0; k < 3; ++k) advance();
      for (;;) {
        if (off_ >= src_.size()) fail(open, "unterminated block string");
        if (src_.substr(off_, 4) == "\\\"\"\"") {
          out += "\"\"\"";
          for (int k = 0; k < 4; ++k) advance();
          continue;
        }
        if (src_.substr(off_, 3) == "\"\"\"") {
          for (int k = 0; k < 3; ++k) advance();
          return out;
        }
        out += src_[off_];
        advance();
      }
    }
    advance();  // the opening quote
    for (;;) {
      if (off_ >= src_.size() || src_[off_] == '\n') fail(open, "unterminated string");
      const char c = src_[off_];
      if (c == '"') {
        advance();
        return out;
      }
      if (c != '\\') {
        out += c;
        advance();
        continue;
      }
      if (off_ + 1 >= src_.size()) fail(open, "unterminated string");
      advance();
      const char e = src_[off_];
      advance();
      switch (e) {
        case '"': case '/': case '\\': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (src_.size() - off_ < 4) fail(open, "bad unicode escape");
          uint32_t cp = 0;
          for (int k = 0; k < 4; ++k) {
            const int h = hexValue(static_cast<unsigned char>(src_[off_ + k]));
            if (h < 0) fail(open, "bad unicode escape");
            cp = cp * 16 + static_cast<uint32_t>(h);
          }
          for (int k = 0; k < 4; ++k) advance();
          appendUTF8(out, cp);
          break;
        }
        default: fail(open, "bad escape");
      }
    }
  }

  std::string_view src_;
  size_t off_ = 0;
  int line_ = 1;
  int col_ = 1;
};

// What building a part of a document holds, in bytes, counted as it is
// read: a part that sits in a vector counts half as much again (vectors grow
// by doubling), a part on the heap its allocation's header, a text past the
// short-string room its characters. The reading of an outline counts the
// parts it would build, so the weight is known before anything is built.
constexpr size_t kAllocation = 16;
constexpr size_t kShortText = 15;

template <typename T>
constexpr size_t inVector() {
  return sizeof(T) + sizeof(T) / 2;
}

template <typename T>
constexpr size_t onHeap() {
  return sizeof(T) + kAllocation;
}

// A fragment's entry in the document's map of fragments, its name aside.
constexpr size_t kFragmentEntry = 48 + sizeof(std::pair<const std::string, std::unique_ptr<Fragment>>);

// What the reading of one definition counted.
struct Tally {
  int64_t selections = 0;
  size_t keyBytes = 0;  // the response keys and field names of its fields
  size_t weight = 0;
};

// The names of a document's operations, or of its fragments, as they are
// read, and, once all are read, those that clash: a name given to several,
// and (operations only) anonymous operations beside others. A named
// definition costs an entry while the document is read; an anonymous
// operation only its place, while places are still listed.
class DefinitionNames {
 public:
  explicit DefinitionNames(std::string_view text) : text_(text) {}
  // The name is a view of the text (empty for an anonymous operation).
  void Add(std::string_view name, Pos pos) {
    ++count_;
    if (!name.empty()) {
      named_.push_back({static_cast<uint32_t>(name.data() - text_.data()), static_cast<uint32_t>(name.size()), pos});
    } else if (anonymous_.size() < kMaxClashPlaces) {
      anonymous_.push_back(pos);
    }
  }
  size_t Count() const { return count_; }
  std::vector<NameClash> Clashes() {
    std::vector<NameClash> out;
    if (count_ < 2) return out;
    auto name = [&](const Named& n) { return text_.substr(n.off, n.len); };
    std::stable_sort(named_.begin(), named_.end(), [&](const Named& a, const Named& b) { return name(a) < name(b); });
    for (size_t i = 0; i < named_.size();) {
      size_t j = i + 1;
      while (j < named_.size() && name(named_[j]) == name(named_[i])) ++j;
      if (j - i > 1) {
        NameClash c{Shown(name(named_[i])), {}};
        for (size_t k = i; k < j && c.At.size() < kMaxClashPlaces; ++k) c.At.push_back(named_[k].pos);
        out.push_back(std::move(c));
      }
      i = j;
    }
    if (!anonymous_.empty()) out.push_back(NameClash{"", std::move(anonymous_)});
    // Positions follow the text, so the first place of each orders them.
    std::sort(out.begin(), out.end(), [](const NameClash& a, const NameClash& b) {
      const Pos &x = a.At.front(), &y = b.At.front();
      return x.Line != y.Line ? x.Line < y.Line : x.Column < y.Column;
    });
    return out;
  }

 private:
  // A name as its place in the text: a document of many operations holds
  // little more than its text while it is read.
  struct Named {
    uint32_t off, len;
    Pos pos;
  };
  std::string_view text_;
  size_t count_ = 0;
  std::vector<Named> named_;
  std::vector<Pos> anonymous_;
};

class Parser {
 public:
  // A parser that builds what it reads (keep), or reads it through and
  // builds nothing (an outline's reading: only the tally and the spreads).
  Parser(Lexer lex, bool keep) : lex_(std::move(lex)), keep_(keep) { next(); }

  bool atEnd() const { return tok_.kind == Tok::End; }
  const Token& token() const { return tok_; }

  // One definition, an operation or a fragment: exactly one is set.
  struct Definition {
    std::unique_ptr<Operation> op;
    std::unique_ptr<Fragment> fragment;
    std::string_view nameInText;  // its name where the text holds it (empty for an anonymous operation)
  };

  Definition definition() {
    Definition d;
    if (isPunct("{")) {
      d.op = std::make_unique<Operation>();
      d.op->Kind = "query";
      d.op->Pos = tok_.pos;
      d.op->Sel = selectionSet();
    } else if (tok_.kind == Tok::Name &&
               (tok_.text == "query" || tok_.text == "mutation" || tok_.text == "subscription")) {
      d.op = operation(&d.nameInText);
    } else if (tok_.kind == Tok::Name && tok_.text == "fragment") {
      d.fragment = fragment(&d.nameInText);
    } else {
      errorf("unexpected " + q(Shown(tok_.text)));
    }
    tally_.weight += d.op ? onHeap<Operation>() : onHeap<Fragment>();
    return d;
  }

  std::shared_ptr<Document> document() {
    auto doc = std::make_shared<Document>();
    DefinitionNames names(lex_.source()), fragmentNames(lex_.source());
    while (!atEnd()) {
      Definition d = definition();
      if (d.op) {
        doc->Kinds.insert(d.op->Kind);
        names.Add(d.nameInText, d.op->Pos);
        doc->Operations.push_back(std::move(d.op));
      } else {
        fragmentNames.Add(d.nameInText, d.fragment->Pos);
        std::string name = d.fragment->Name;
        doc->Fragments.insert_or_assign(std::move(name), std::move(d.fragment));
      }
    }
    doc->OperationCount = names.Count();
    doc->Clashes = names.Clashes();
    doc->FragmentClashes = fragmentNames.Clashes();
    return doc;
  }

  // The tally of what was read since the last call, and the names of the
  // fragments spread in it (their places in the text), into `spreads`.
  Tally takeTally() { return std::exchange(tally_, Tally{}); }
  void recordSpreads(std::vector<std::pair<size_t, size_t>>* spreads) { spreads_ = spreads; }

 private:
  void next() { tok_ = lex_.next(); }
  bool isPunct(std::string_view p) const { return tok_.kind == Tok::Punct && tok_.text == p; }
  [[noreturn]] void errorf(std::string msg) const { fail(tok_.pos, std::move(msg)); }

  void expectPunct(std::string_view p) {
    if (!isPunct(p)) errorf("expected " + q(p) + ", got " + q(Shown(tok_.text)));
    next();
  }

  // A text kept in a part: its characters count once past the short-string
  // room.
  void text(const std::string& t) {
    if (t.size() > kShortText) tally_.weight += t.size() + 1 + kAllocation;
  }

  std::string name() {
    if (tok_.kind != Tok::Name) errorf("expected a name, got " + q(Shown(tok_.text)));
    std::string n = std::move(tok_.text);
    text(n);
    next();
    return n;
  }

  // A part into its vector, when the parser builds.
  template <typename T>
  void keep(std::vector<T>& into, T&& part) {
    tally_.weight += inVector<T>();
    if (keep_) into.push_back(std::move(part));
  }

  // A part onto the heap, when the parser builds.
  template <typename T>
  std::unique_ptr<T> keepOnHeap(T&& part) {
    tally_.weight += onHeap<T>();
    return keep_ ? std::make_unique<T>(std::move(part)) : nullptr;
  }

  void enter() {
    if (++depth_ > kMaxNesting) {
      errorf("document nested deeper than " + std::to_string(kMaxNesting) + " levels");
    }
  }
  void leave() { --depth_; }

  std::unique_ptr<Operation> operation(std::string_view* nameInText) {
    auto op = std::make_unique<Operation>();
    op->Kind = tok_.text;
    op->Pos = tok_.pos;
    next();
    if (tok_.kind == Tok::Name) {
      *nameInText = lex_.source().substr(tok_.off, tok_.text.size());
      op->Name = name();
    }
    if (isPunct("(")) {
      next();
      while (!isPunct(")")) {
        VarDef v;
        expectPunct("$");
        v.Name = name();
        expectPunct(":");
        v.Type = typeRef();
        text(v.Type);
        if (isPunct("=")) {
          next();
          v.Default = value(true);
          v.HasDefault = true;
        }
        directives(false);
        keep(op->Vars, std::move(v));
      }
      next();
    }
    directives(false);
    op->Sel = selectionSet();
    return op;
  }

  std::unique_ptr<Fragment> fragment(std::string_view* nameInText) {
    auto f = std::make_unique<Fragment>();
    f->Pos = tok_.pos;
    next();
    if (tok_.kind == Tok::Name) *nameInText = lex_.source().substr(tok_.off, tok_.text.size());
    f->Name = name();
    if (tok_.kind != Tok::Name || tok_.text != "on") errorf("expected \"on\", got " + q(Shown(tok_.text)));
    next();
    f->On = name();
    directives(false);
    f->Sel = selectionSet();
    return f;
  }

  std::string typeRef() {
    enter();
    std::string t;
    if (isPunct("[")) {
      next();
      t = "[" + typeRef();
      expectPunct("]");
      t += "]";
    } else {
      t = name();
    }
    if (isPunct("!")) {
      next();
      t += "!";
    }
    leave();
    return t;
  }

  // The directives here; those of operations, fragments and variables are
  // read and dropped (!kept), never built.
  std::vector<Directive> directives(bool kept = true) {
    std::vector<Directive> ds;
    const bool outer = keep_;
    keep_ = keep_ && kept;
    const Tally before = tally_;
    while (isPunct("@")) {
      next();
      Directive d;
      d.Name = name();
      if (isPunct("(")) d.Args = arguments();
      keep(ds, std::move(d));
    }
    keep_ = outer;
    if (!kept) tally_.weight = before.weight;
    return ds;
  }

  std::vector<Arg> arguments() {
    std::vector<Arg> args;
    next();  // "("
    while (!isPunct(")")) {
      Arg a;
      a.Name = name();
      expectPunct(":");
      a.Value = value(false);
      keep(args, std::move(a));
    }
    next();
    return args;
  }

  std::vector<Selection> selectionSet() {
    enter();
    expectPunct("{");
    std::vector<Selection> sel;
    for (;;) {
      if (tok_.kind == Tok::End) errorf("unexpected end of document");
      if (isPunct("}")) break;
      keep(sel, selection());
    }
    next();
    leave();
    return sel;
  }

  Selection selection() {
    Selection s;
    s.Pos = tok_.pos;
    ++tally_.selections;
    if (isPunct("...")) {
      next();
      if (tok_.kind == Tok::Name && tok_.text == "on") {
        next();
        InlineFragment in;
        in.On = name();
        s.Directives = directives();
        in.Sel = selectionSet();
        s.Inline = keepOnHeap(std::move(in));
      } else if (isPunct("@") || isPunct("{")) {
        InlineFragment in;
        s.Directives = directives();
        in.Sel = selectionSet();
        s.Inline = keepOnHeap(std::move(in));
      } else {
        const size_t at = tok_.off;
        s.Spread = name();
        if (spreads_) spreads_->emplace_back(at, s.Spread.size());
        s.Directives = directives();
      }
      return s;
    }
    Field f;
    f.Pos = s.Pos;
    f.Name = name();
    if (isPunct(":")) {
      next();
      f.Alias = std::move(f.Name);
      f.Name = name();
    }
    tally_.keyBytes += f.Key().size() + f.Name.size();
    if (isPunct("(")) f.Args = arguments();
    s.Directives = directives();
    if (isPunct("{")) f.Sel = selectionSet();
    s.Field = keepOnHeap(std::move(f));
    return s;
  }

  Value value(bool constant) {
    enter();
    Value v;
    if (tok_.kind == Tok::Punct || tok_.kind == Tok::End) {
      if (isPunct("$")) {
        if (constant) errorf("variable in a constant position");
        next();
        v.Kind = ValueKind::Variable;
        v.Str = name();
      } else if (isPunct("[")) {
        next();
        v.Kind = ValueKind::List;
        while (!isPunct("]")) keep(v.List, value(constant));
        next();
      } else if (isPunct("{")) {
        next();
        v.Kind = ValueKind::Object;
        while (!isPunct("}")) {
          Arg a;
          a.Name = name();
          expectPunct(":");
          a.Value = value(constant);
          keep(v.Obj, std::move(a));
        }
        next();
      } else {
        errorf("unexpected " + q(Shown(tok_.text)));
      }
    } else {
      switch (tok_.kind) {
        case Tok::Name:
          if (tok_.text == "null") {
            v.Kind = ValueKind::Null;
          } else if (tok_.text == "true" || tok_.text == "false") {
            v.Kind = ValueKind::Boolean;
            v.Bool = tok_.text == "true";
          } else {
            v.Kind = ValueKind::Enum;
            v.Str = std::move(tok_.text);
          }
          break;
        case Tok::Int: v.Kind = ValueKind::Int; v.Str = std::move(tok_.text); break;
        case Tok::Float: v.Kind = ValueKind::Float; v.Str = std::move(tok_.text); break;
        default: v.Kind = ValueKind::String; v.Str = std::move(tok_.text); break;
      }
      text(v.Str);
      next();
    }
    leave();
    return v;
  }

  Lexer lex_;
  bool keep_;
  Token tok_;
  int depth_ = 0;
  Tally tally_;
  std::vector<std::pair<size_t, size_t>>* spreads_ = nullptr;
};

}  // namespace

ParseResult Parse(std::string_view text) {
  ParseResult r;
  try {
    Parser p(Lexer(text), true);
    r.Doc = p.document();
  } catch (const Failure& f) {
    r.Err = f.err;
  }
  return r;
}

Outline ReadOutline(std::string_view text, std::string_view operationName, const Bounds& bounds) {
  Outline out;
  // A definition as the reading found it, and the names its spreads give
  // (each once), as places in the text.
  struct Read {
    Outline::Start start;
    std::string name;  // a fragment's
    Tally tally;
    size_t spreadsFrom = 0, spreadsTo = 0;
  };
  using Span = std::pair<size_t, size_t>;
  auto named = [&](const Span& s) { return text.substr(s.first, s.second); };
  std::vector<Read> fragments;
  std::optional<Read> op;
  std::vector<Span> spreads;
  DefinitionNames names(text), fragmentNames(text);
  try {
    Parser p(Lexer(text), false);
    p.recordSpreads(&spreads);
    while (!p.atEnd()) {
      Read r;
      r.start = Outline::Start{p.token().off, p.token().pos};
      r.spreadsFrom = spreads.size();
      Parser::Definition d = p.definition();
      r.tally = p.takeTally();
      const bool chosen = d.op && !op && (operationName.empty() || d.op->Name == operationName);
      if (d.op) {
        out.kinds_.insert(d.op->Kind);
        names.Add(d.nameInText, d.op->Pos);
      } else {
        fragmentNames.Add(d.nameInText, d.fragment->Pos);
      }
      if (d.op && !chosen) {
        // Another operation: only its syntax and kind matter.
        spreads.resize(r.spreadsFrom);
        continue;
      }
      auto from = spreads.begin() + static_cast<std::ptrdiff_t>(r.spreadsFrom);
      std::sort(from, spreads.end(), [&](const Span& a, const Span& b) { return named(a) < named(b); });
      spreads.erase(std::unique(from, spreads.end(), [&](const Span& a, const Span& b) { return named(a) == named(b); }),
                    spreads.end());
      r.spreadsTo = spreads.size();
      if (chosen) {
        out.opKind_ = d.op->Kind;
        out.opName_ = d.op->Name;
        op = std::move(r);
      } else {
        r.name = std::move(d.fragment->Name);
        fragments.push_back(std::move(r));
      }
    }
  } catch (const Failure& f) {
    out.err_ = f.err;
    return out;
  }
  out.count_ = names.Count();
  out.clashes_ = names.Clashes();
  out.fragmentClashes_ = fragmentNames.Clashes();
  // Kept with the document until its request is answered.
  for (const auto* clashes : {&out.clashes_, &out.fragmentClashes_}) {
    for (const NameClash& c : *clashes) {
      out.weight_ += inVector<NameClash>() + c.At.capacity() * sizeof(Pos) + kAllocation;
      if (c.Name.size() > kShortText) out.weight_ += c.Name.size() + 1 + kAllocation;
    }
  }
  // Without the operation the document is refused before any check: nothing
  // to build. A document of several operations names the one to run.
  if (!op || (operationName.empty() && out.count_ > 1)) return out;

  // The definition each fragment name stands for: the last one.
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < fragments.size(); ++i) last.insert_or_assign(fragments[i].name, i);
  auto spreadTargets = [&](const Read& r, auto&& each) {
    for (size_t k = r.spreadsFrom; k < r.spreadsTo; ++k) {
      if (auto it = last.find(named(spreads[k])); it != last.end()) each(it->second);
    }
  };

  // The fragments that reach a spread of themselves, among the whole
  // document's, as the cycle check finds them.
  {
    std::vector<size_t> counted, slot(fragments.size(), SIZE_MAX);
    for (size_t i = 0; i < fragments.size(); ++i) {
      if (last.at(fragments[i].name) != i) continue;
      slot[i] = counted.size();
      counted.push_back(i);
    }
    std::vector<std::vector<size_t>> edges(counted.size());
    for (size_t k = 0; k < counted.size(); ++k) {
      spreadTargets(fragments[counted[k]], [&](size_t i) { edges[k].push_back(slot[i]); });
    }
    const std::vector<bool> cyclic = internal::OnCycles(edges);
    for (size_t k = 0; k < counted.size(); ++k) {
      if (!cyclic[k]) continue;
      const Read& f = fragments[counted[k]];
      out.cyclic_.push_back(FragmentAt{f.name, f.start.Pos});
      out.weight_ += inVector<FragmentAt>();
      if (f.name.size() > kShortText) out.weight_ += f.name.size() + 1 + kAllocation;
    }
  }

  // The operation and the fragments it reaches, each counted once.
  std::vector<bool> reached(fragments.size(), false);
  std::vector<size_t> work;
  Tally sum = op->tally;
  auto reach = [&](const Read& r) {
    spreadTargets(r, [&](size_t i) {
      if (!reached[i]) {
        reached[i] = true;
        work.push_back(i);
      }
    });
  };
  reach(*op);
  while (!work.empty()) {
    const Read& f = fragments[work.back()];
    work.pop_back();
    sum.selections += f.tally.selections;
    sum.keyBytes += f.tally.keyBytes;
    sum.weight += f.tally.weight + kFragmentEntry;
    reach(f);
  }
  out.op_ = op->start;
  out.tooLarge_ = sum.selections > bounds.Selections || sum.keyBytes > bounds.KeyBytes;
  if (out.tooLarge_) {
    out.weight_ += onHeap<Operation>() + out.opName_.size();
    return out;
  }
  for (size_t i = 0; i < fragments.size(); ++i) {
    if (reached[i]) out.fragments_.push_back(fragments[i].start);
  }
  out.weight_ += sum.weight;
  out.selections_ = static_cast<size_t>(sum.selections);
  return out;
}

ParseResult Build(std::string_view text, Outline outline) {
  ParseResult r;
  if (outline.err_) {
    r.Err = std::move(outline.err_);
    return r;
  }
  auto definitionAt = [&](const Outline::Start& start) {
    Parser p(Lexer(text, start.Off, start.Pos), true);
    return p.definition();
  };
  auto doc = std::make_shared<Document>();
  doc->Kinds = std::move(outline.kinds_);
  doc->OperationCount = outline.count_;
  doc->Clashes = std::move(outline.clashes_);
  doc->FragmentClashes = std::move(outline.fragmentClashes_);
  doc->Cyclic = std::move(outline.cyclic_);
  try {
    if (outline.op_ && outline.tooLarge_) {
      auto op = std::make_unique<Operation>();
      op->Kind = std::move(outline.opKind_);
      op->Name = std::move(outline.opName_);
      op->Pos = outline.op_->Pos;
      op->TooLarge = true;
      doc->Operations.push_back(std::move(op));
    } else if (outline.op_) {
      doc->Operations.push_back(definitionAt(*outline.op_).op);
      for (const Outline::Start& start : outline.fragments_) {
        std::unique_ptr<Fragment> f = definitionAt(start).fragment;
        std::string name = f->Name;
        doc->Fragments.insert_or_assign(std::move(name), std::move(f));
      }
    }
  } catch (const Failure& f) {
    // The outline read this text through without an error, so it reads
    // again the same way; kept for a text that is not the outline's.
    r.Err = f.err;
    return r;
  }
  r.Doc = std::move(doc);
  return r;
}

}  // namespace gqlwire
