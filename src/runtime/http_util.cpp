#include "runtime/http_util.hpp"

#include "runtime/values.hpp"

namespace runtime {

namespace {

bool isTokenByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = unhex(s[i + 1]);
      const int lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name)
    if (!isTokenByte(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string HeaderGet(const HeaderMap& h, std::string_view name) {
  auto it = h.find(CanonicalHeaderKey(name));
  if (it != h.end() && !it->second.empty()) return it->second.front();
  for (const auto& [k, v] : h)
    if (!v.empty() && EqualFold(k, name)) return v.front();
  return {};
}

std::vector<std::string> HeaderValues(const HeaderMap& h, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : h)
    if (k.size() == name.size() && EqualFold(k, name)) out.insert(out.end(), v.begin(), v.end());
  return out;
}

std::string QueryGet(const QueryMap& q, std::string_view name) {
  auto it = q.find(std::string(name));
  if (it == q.end() || it->second.empty()) return {};
  return it->second.front();
}

std::optional<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }

QueryMap ParseQuery(std::string_view raw, bool* ok) {
  QueryMap q;
  bool good = true;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view pair = raw.substr(start, amp - start);
    start = amp + 1;
    if (pair.find(';') != std::string_view::npos) {
      good = false;
    } else if (!pair.empty()) {
      const size_t eq = pair.find('=');
      std::string_view k = pair.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      auto ku = unescape(k, true);
      auto vu = unescape(v, true);
      if (!ku || !vu) {
        good = false;
      } else {
        q[*ku].push_back(*vu);
      }
    }
    if (amp == raw.size()) break;
  }
  if (ok) *ok = good;
  return q;
}

namespace {

// Percent-encodes every byte but letters, digits and the bytes kept; a
// blank becomes "+" when blankAsPlus.
std::string percentEncode(std::string_view s, std::string_view kept, bool blankAsPlus) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && blankAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return percentEncode(s, "-_.~", true); }

std::string PathEscape(std::string_view s) { return percentEncode(s, "-._~$&+,/:;=@", false); }

std::string EncodeQuery(const QueryMap& q) {
  std::string out;
  for (const auto& [k, vs] : q) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += QueryEscape(k);
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string SanitizeHeaderValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\r' || c == '\n') out += ' ';
    else if (c != '\0') out += c;
  }
  return out;
}

}  // namespace runtime
