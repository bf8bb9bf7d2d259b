// The lexer and the recursive-descent parser of GraphQL documents.
#include "gqlwire/document.hpp"

#include "json/json.hpp"

#include <cstdint>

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
};

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  Token next() {
    skipIgnored();
    Token t;
    t.pos = Pos{line_, col_};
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

class Parser {
 public:
  explicit Parser(std::string_view src) : lex_(src) { next(); }

  std::shared_ptr<Document> document() {
    auto doc = std::make_shared<Document>();
    while (tok_.kind != Tok::End) {
      if (isPunct("{")) {
        auto op = std::make_unique<Operation>();
        op->Kind = "query";
        op->Pos = tok_.pos;
        op->Sel = selectionSet();
        doc->Operations.push_back(std::move(op));
      } else if (tok_.kind == Tok::Name &&
                 (tok_.text == "query" || tok_.text == "mutation" || tok_.text == "subscription")) {
        doc->Operations.push_back(operation());
      } else if (tok_.kind == Tok::Name && tok_.text == "fragment") {
        auto f = fragment();
        std::string name = f->Name;
        doc->Fragments.insert_or_assign(std::move(name), std::move(f));
      } else {
        errorf("unexpected " + q(Shown(tok_.text)));
      }
    }
    return doc;
  }

 private:
  void next() { tok_ = lex_.next(); }
  bool isPunct(std::string_view p) const { return tok_.kind == Tok::Punct && tok_.text == p; }
  [[noreturn]] void errorf(std::string msg) const { fail(tok_.pos, std::move(msg)); }

  void expectPunct(std::string_view p) {
    if (!isPunct(p)) errorf("expected " + q(p) + ", got " + q(Shown(tok_.text)));
    next();
  }

  std::string name() {
    if (tok_.kind != Tok::Name) errorf("expected a name, got " + q(Shown(tok_.text)));
    std::string n = std::move(tok_.text);
    next();
    return n;
  }

  void enter() {
    if (++depth_ > kMaxNesting) {
      errorf("document nested deeper than " + std::to_string(kMaxNesting) + " levels");
    }
  }
  void leave() { --depth_; }

  std::unique_ptr<Operation> operation() {
    auto op = std::make_unique<Operation>();
    op->Kind = tok_.text;
    op->Pos = tok_.pos;
    next();
    if (tok_.kind == Tok::Name) op->Name = name();
    if (isPunct("(")) {
      next();
      while (!isPunct(")")) {
        VarDef v;
        expectPunct("$");
        v.Name = name();
        expectPunct(":");
        v.Type = typeRef();
        if (isPunct("=")) {
          next();
          v.Default = value(true);
          v.HasDefault = true;
        }
        directives();  // dropped
        op->Vars.push_back(std::move(v));
      }
      next();
    }
    directives();  // dropped
    op->Sel = selectionSet();
    return op;
  }

  std::unique_ptr<Fragment> fragment() {
    auto f = std::make_unique<Fragment>();
    f->Pos = tok_.pos;
    next();
    f->Name = name();
    if (tok_.kind != Tok::Name || tok_.text != "on") errorf("expected \"on\", got " + q(Shown(tok_.text)));
    next();
    f->On = name();
    directives();  // dropped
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

  std::vector<Directive> directives() {
    std::vector<Directive> ds;
    while (isPunct("@")) {
      next();
      Directive d;
      d.Name = name();
      if (isPunct("(")) d.Args = arguments();
      ds.push_back(std::move(d));
    }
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
      args.push_back(std::move(a));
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
      sel.push_back(selection());
    }
    next();
    leave();
    return sel;
  }

  Selection selection() {
    Selection s;
    s.Pos = tok_.pos;
    if (isPunct("...")) {
      next();
      if (tok_.kind == Tok::Name && tok_.text == "on") {
        next();
        s.Inline = std::make_unique<InlineFragment>();
        s.Inline->On = name();
        s.Directives = directives();
        s.Inline->Sel = selectionSet();
      } else if (isPunct("@") || isPunct("{")) {
        s.Inline = std::make_unique<InlineFragment>();
        s.Directives = directives();
        s.Inline->Sel = selectionSet();
      } else {
        s.Spread = name();
        s.Directives = directives();
      }
      return s;
    }
    auto f = std::make_unique<Field>();
    f->Pos = s.Pos;
    f->Name = name();
    if (isPunct(":")) {
      next();
      f->Alias = std::move(f->Name);
      f->Name = name();
    }
    if (isPunct("(")) f->Args = arguments();
    s.Directives = directives();
    if (isPunct("{")) f->Sel = selectionSet();
    s.Field = std::move(f);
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
        while (!isPunct("]")) v.List.push_back(value(constant));
        next();
      } else if (isPunct("{")) {
        next();
        v.Kind = ValueKind::Object;
        while (!isPunct("}")) {
          Arg a;
          a.Name = name();
          expectPunct(":");
          a.Value = value(constant);
          v.Obj.push_back(std::move(a));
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
      next();
    }
    leave();
    return v;
  }

  Lexer lex_;
  Token tok_;
  int depth_ = 0;
};

}  // namespace

ParseResult Parse(std::string_view text) {
  ParseResult r;
  try {
    Parser p(text);
    r.Doc = p.document();
  } catch (const Failure& f) {
    r.Err = f.err;
  }
  return r;
}

}  // namespace gqlwire
