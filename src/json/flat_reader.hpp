// Reading deep documents with no recursion (internal to the json library).
//
// Boost.JSON's parser descends once a level on the thread's stack. The reader
// lets it read documents up to kRecursiveDepth levels (limits.hpp); a deeper
// one is read again by ReadFlat, which keeps its open containers in a vector.
// ReadFlat reads the structure (brackets, commas, colons, white space) itself
// and hands each string and number token to Boost.JSON's own parser, alone,
// so the value a token becomes (escapes, UTF-16 pairs, invalid UTF-8, the
// kind and value of a number) is exactly the value that parser makes of it in
// a document. Its error is not always that parser's: a token read alone may
// fail for another reason than in its document (a lone low surrogate is a
// "trailing" fault alone, a "leading" one in a whole document), so only
// whether a deep document reads, and what it reads to, are the parser's.
//
// It calls the handler events Boost.JSON's parser calls, each token whole
// (no *_part events), so the same handlers serve both.
#pragma once

#include "json/json.hpp"
#include "json/limits.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace json::flat {

// Collects one string or number token as Boost.JSON's parser reads it alone.
struct TokenHandler {
  constexpr static std::size_t max_object_size = boost::json::object::max_size();
  constexpr static std::size_t max_array_size = boost::json::array::max_size();
  constexpr static std::size_t max_key_size = boost::json::string::max_size();
  constexpr static std::size_t max_string_size = boost::json::string::max_size();

  enum class Kind { None, String, Int64, Uint64, Double };
  Kind kind = Kind::None;
  std::string text;     // a string's bytes, or a number's literal
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;

  static bool refuse(boost::system::error_code& ec) {
    ec = boost::json::error::syntax;
    return false;
  }
  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code& ec) { return refuse(ec); }
  bool on_array_end(std::size_t, boost::system::error_code& ec) { return refuse(ec); }
  bool on_object_begin(boost::system::error_code& ec) { return refuse(ec); }
  bool on_object_end(std::size_t, boost::system::error_code& ec) { return refuse(ec); }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text.append(s.data(), s.size());
    kind = Kind::String;
    return true;
  }
  bool on_key_part(boost::json::string_view, std::size_t, boost::system::error_code& ec) { return refuse(ec); }
  bool on_key(boost::json::string_view, std::size_t, boost::system::error_code& ec) { return refuse(ec); }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    text.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t v, boost::json::string_view s, boost::system::error_code&) {
    text.append(s.data(), s.size());
    i = v;
    kind = Kind::Int64;
    return true;
  }
  bool on_uint64(std::uint64_t v, boost::json::string_view s, boost::system::error_code&) {
    text.append(s.data(), s.size());
    u = v;
    kind = Kind::Uint64;
    return true;
  }
  bool on_double(double v, boost::json::string_view s, boost::system::error_code&) {
    text.append(s.data(), s.size());
    d = v;
    kind = Kind::Double;
    return true;
  }
  bool on_bool(bool, boost::system::error_code& ec) { return refuse(ec); }
  bool on_null(boost::system::error_code& ec) { return refuse(ec); }
  bool on_comment_part(boost::json::string_view, boost::system::error_code& ec) { return refuse(ec); }
  bool on_comment(boost::json::string_view, boost::system::error_code& ec) { return refuse(ec); }
};

// Reads one token and hands it to the handler (as a key when asked); false
// with ec set when Boost.JSON's parser refuses it.
template <class Handler>
bool readToken(std::string_view token, bool key, Handler& h, boost::system::error_code& ec) {
  boost::json::parse_options po;
  po.allow_invalid_utf8 = true;
  boost::json::basic_parser<TokenHandler> p(po);
  const std::size_t n = p.write_some(false, token.data(), token.size(), ec);
  if (ec) return false;
  if (n < token.size()) {
    ec = boost::json::error::extra_data;
    return false;
  }
  const TokenHandler& t = p.handler();
  const boost::json::string_view text(t.text.data(), t.text.size());
  if (key && t.kind != TokenHandler::Kind::String) return TokenHandler::refuse(ec);
  switch (t.kind) {
    case TokenHandler::Kind::String:
      return key ? h.on_key(text, text.size(), ec) : h.on_string(text, text.size(), ec);
    case TokenHandler::Kind::Int64: return h.on_int64(t.i, text, ec);
    case TokenHandler::Kind::Uint64: return h.on_uint64(t.u, text, ec);
    case TokenHandler::Kind::Double: return h.on_double(t.d, text, ec);
    default: return TokenHandler::refuse(ec);
  }
}

// Reads a whole document into the handler with no recursion, at most
// maxDepth levels deep. False with ec set when the text is not one JSON
// document; the handler has then been given closing events for every
// container left open (a member whose value never came gets null), so
// whatever it built is whole and can be disposed of.
template <class Handler>
bool ReadFlat(std::string_view s, Handler& h, std::size_t maxDepth, boost::system::error_code& ec) {
  struct Open {
    bool object;
    std::size_t count;  // members or elements complete
    bool keyed;         // an object's key is read, its value not yet
  };
  std::vector<Open> open;
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto ws = [&] {
    while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  auto fail = [&](boost::json::error e) {
    if (!ec) ec = e;
    return false;
  };
  // The extent of the string token that starts at i.
  auto stringEnd = [&] {
    std::size_t j = i + 1;
    while (j < n && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
    return j < n ? j + 1 : n;
  };
  auto numberEnd = [&] {
    std::size_t j = i;
    while (j < n && (std::string_view("+-0123456789.eE").find(s[j]) != std::string_view::npos)) ++j;
    return j;
  };
  // Reads "key" ':' at i into the innermost open object.
  auto key = [&] {
    ws();
    if (i >= n) return fail(boost::json::error::incomplete);
    if (s[i] != '"') return fail(boost::json::error::syntax);
    const std::size_t end = stringEnd();
    if (!readToken(s.substr(i, end - i), true, h, ec)) return fail(boost::json::error::syntax);
    i = end;
    ws();
    if (i >= n) return fail(boost::json::error::incomplete);
    if (s[i] != ':') return fail(boost::json::error::syntax);
    ++i;
    open.back().keyed = true;
    return true;
  };

  bool ok = h.on_document_begin(ec);
  while (ok) {
    // A value begins at i.
    ws();
    if (i >= n) {
      ok = fail(boost::json::error::incomplete);
      break;
    }
    const char c = s[i];
    bool closedAtOnce = false;
    if (c == '{' || c == '[') {
      if (open.size() >= maxDepth) {
        ok = fail(boost::json::error::too_deep);
        break;
      }
      const bool object = c == '{';
      if (!(object ? h.on_object_begin(ec) : h.on_array_begin(ec))) {
        ok = fail(boost::json::error::syntax);
        break;
      }
      open.push_back({object, 0, false});
      ++i;
      ws();
      if (i < n && s[i] == (object ? '}' : ']')) {
        ++i;
        closedAtOnce = true;
      } else {
        if (object && !key()) {
          ok = false;
          break;
        }
        continue;
      }
    } else if (c == '"' || c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t end = c == '"' ? stringEnd() : numberEnd();
      if (!readToken(s.substr(i, end - i), false, h, ec)) {
        ok = fail(boost::json::error::syntax);
        break;
      }
      i = end;
    } else if (s.substr(i, 4) == "true" || s.substr(i, 5) == "false") {
      const bool b = c == 't';
      if (!h.on_bool(b, ec)) {
        ok = fail(boost::json::error::syntax);
        break;
      }
      i += b ? 4 : 5;
    } else if (s.substr(i, 4) == "null") {
      if (!h.on_null(ec)) {
        ok = fail(boost::json::error::syntax);
        break;
      }
      i += 4;
    } else {
      ok = fail(i + 4 > n ? boost::json::error::incomplete : boost::json::error::syntax);
      break;
    }
    // A value has ended (a container that closed at once: its own end too).
    bool next = false;
    while (ok && !next) {
      if (closedAtOnce) {
        closedAtOnce = false;
        const Open done = open.back();
        open.pop_back();
        if (!(done.object ? h.on_object_end(0, ec) : h.on_array_end(0, ec))) {
          ok = fail(boost::json::error::syntax);
          break;
        }
      }
      if (open.empty()) {
        ws();
        if (i != n) {
          ok = fail(boost::json::error::extra_data);
          break;
        }
        if (!h.on_document_end(ec)) ok = fail(boost::json::error::syntax);
        return ok;
      }
      Open& top = open.back();
      ++top.count;
      top.keyed = false;
      ws();
      if (i >= n) {
        ok = fail(boost::json::error::incomplete);
        break;
      }
      if (s[i] == ',') {
        ++i;
        if (top.object && !key()) {
          ok = false;
          break;
        }
        next = true;
      } else if (s[i] == (top.object ? '}' : ']')) {
        ++i;
        const Open done = top;
        open.pop_back();
        if (!(done.object ? h.on_object_end(done.count, ec) : h.on_array_end(done.count, ec))) {
          ok = fail(boost::json::error::syntax);
          break;
        }
      } else {
        ok = fail(boost::json::error::syntax);
      }
    }
  }
  // Close what is open, so that the handler holds whole values only.
  boost::system::error_code ignored;
  while (!open.empty()) {
    Open done = open.back();
    open.pop_back();
    if (done.keyed) {
      h.on_null(ignored);
      ++done.count;
    }
    done.object ? h.on_object_end(done.count, ignored) : h.on_array_end(done.count, ignored);
    if (!open.empty()) {
      ++open.back().count;
      open.back().keyed = false;
    }
  }
  return false;
}

}  // namespace json::flat
