/*
 * Replaces service hosts in URLs with the origin of the current request, either in a single URL or
 * inside a link header. For checks the origin and lower-cases the hosts once; Rewrite then relies
 * on both, and URL and Links are built on it. Each step falls back to the input: a null rewriter,
 * or a text that Rewrite declines, leaves the value as it was.
 */
#include "runtime/service_urls.hpp"

#include "runtime/values.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace runtime {

namespace {

// The views borrow from the string given to parseURL, so that string must outlive them. After a
// false return some fields may already be set.
struct URLView {
  std::string_view scheme;
  std::string_view authority;  // userinfo@host:port
  std::string_view host;       // host name without port, brackets removed
  std::string_view rest;       // path, query and fragment as written
};

// True for an empty string, so parseURL accepts a host followed by a bare colon.
bool allDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A small absolute-URL reader: scheme "://" authority, then the rest.
bool parseURL(std::string_view s, URLView& u) {
  const size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  u.scheme = s.substr(0, sep);
  for (char c : u.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  const size_t start = sep + 3;
  size_t end = s.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = s.size();
  u.authority = s.substr(start, end - start);
  u.rest = s.substr(end);
  const size_t at = u.authority.rfind('@');
  const std::string_view hostport = at == std::string_view::npos ? u.authority : u.authority.substr(at + 1);
  // Brackets come first because the colons inside them belong to the address, not to a port.
  if (!hostport.empty() && hostport[0] == '[') {
    const size_t rb = hostport.find(']');
    if (rb == std::string_view::npos) return false;
    u.host = hostport.substr(1, rb - 1);
    const std::string_view after = hostport.substr(rb + 1);
    if (!after.empty() && (after[0] != ':' || !allDigits(after.substr(1)))) return false;
  } else {
    // Splitting at the first colon rejects a bare address with several: "a:1:2" leaves "1:2",
    // which is not all digits.
    const size_t colon = hostport.find(':');
    u.host = hostport.substr(0, colon);
    if (colon != std::string_view::npos && !allDigits(hostport.substr(colon + 1))) return false;
  }
  return true;
}

bool hasBadChars(std::string_view s) {
  int32_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    // ASCII, nearly every byte of a URL, is decided here: controls, the
    // blank and DEL, and the four marks.
    if (p[i] < 0x80) {
      const uint8_t b = p[i++];
      if (b <= 0x20 || b == 0x7F || b == '<' || b == '>' || b == '"' || b == '\\') return true;
      continue;
    }
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT has already moved past an ill-formed sequence, which is skipped and does not count
    // as bad.
    if (c < 0) continue;
    if (c == '<' || c == '>' || c == '"' || c == '\\') return true;
    if (u_isUWhiteSpace(c) || u_charType(c) == U_CONTROL_CHAR) return true;
  }
  return false;
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// a equals b (which is in lower case) with ASCII letters of a in any case.
bool equalsLower(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != b[i]) return false;
  return true;
}

bool isASCII(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The origin a request's answers may point at: http or https, a host that
// is a plain name (letters, digits, "-", ".", "_", "~") or a bracketed
// address, and an optional port of at most five digits; nothing else.
bool plainOrigin(const URLView& o) {
  if (o.scheme != "http" && o.scheme != "https") return false;
  if (!o.rest.empty() || o.host.empty() || o.authority.find('@') != std::string_view::npos) return false;
  // front() needs a non-empty authority; the host check above ensures that.
  const bool bracketed = o.authority.front() == '[';
  for (char c : o.host) {
    const bool ok = bracketed ? (std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')
                              : (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
                                 c == '~');
    if (!ok) return false;
  }
  // The host view lacks its two brackets, so they are added back. For "localhost:65535" the
  // difference is 15 - 9 = 6 and passes; a sixth digit makes it 7.
  const size_t hostEnd = bracketed ? o.host.size() + 2 : o.host.size();
  return o.authority.size() - hostEnd <= 6;  // ":" and five digits
}

}  // namespace

std::string requestOrigin(bool tls, const HeaderMap& headers, const std::string& host) {
  // The header can raise http to https, but it cannot lower a TLS request to http.
  const bool https = tls || EqualFold(HeaderGet(headers, "X-Forwarded-Proto"), "https");
  return std::string(https ? "https" : "http") + "://" + (host.empty() ? std::string("localhost") : host);
}

std::shared_ptr<const ServiceURLRewriter> ServiceURLRewriter::For(const std::vector<std::string>& hosts,
                                                                  std::string_view origin) {
  if (hosts.empty() || origin.empty()) return nullptr;
  URLView o;
  if (!parseURL(origin, o) || !plainOrigin(o)) return nullptr;
  std::shared_ptr<ServiceURLRewriter> r(new ServiceURLRewriter());
  for (const auto& h : hosts) r->hosts_.push_back(ToLower(h));
  // plainOrigin has required an empty rest, so this is the whole origin. Rewrite searches it for
  // "://" without checking for failure.
  r->origin_ = std::string(o.scheme) + "://" + std::string(o.authority);
  return r;
}

bool ServiceURLRewriter::onServiceHost(std::string_view host) const {
  // Declared outside the branch because host may become a view of it. Only non-ASCII names need
  // this copy, as equalsLower folds ASCII letters alone.
  std::string lowered;
  if (!isASCII(host)) {
    lowered = ToLower(host);
    host = lowered;
  }
  for (const auto& sh : hosts_) {
    if (equalsLower(host, sh)) return true;
    // A subdomain needs a dot right before the suffix and at least one character before that dot.
    // With "example.com", "b.example.com" has its dot at index 13 - 11 - 1 = 1 and matches, while
    // "badexample.com" has a "d" at index 2 and does not.
    if (host.size() > sh.size() + 1 && host[host.size() - sh.size() - 1] == '.' &&
        equalsLower(host.substr(host.size() - sh.size()), sh))
      return true;
  }
  return false;
}

// Appends to replacement without clearing it, so callers pass an empty string. On false it is
// untouched.
bool ServiceURLRewriter::Rewrite(std::string_view text, std::string& replacement) const {
  // Most texts of an answer are no URL: one byte tells.
  if (text.empty() || text[0] != 'h') return false;
  if (text.rfind("https://", 0) != 0 && text.rfind("http://", 0) != 0) return false;
  // The common case, a URL on a service host itself with no port or user:
  // the origin takes the place of the scheme and host.
  const size_t hostStart = text[4] == 's' ? 8 : 7;
  for (const auto& sh : hosts_) {
    const size_t end = hostStart + sh.size();
    // The host must end here. A following ":" or "@" fails this test and leaves the text to the
    // general path below.
    if (end <= text.size() && (end == text.size() || text[end] == '/' || text[end] == '?' || text[end] == '#') &&
        equalsLower(text.substr(hostStart, sh.size()), sh)) {
      if (hasBadChars(text)) return false;
      replacement.reserve(origin_.size() + text.size() - end);
      replacement.append(origin_);
      replacement.append(text.substr(end));
      return true;
    }
  }
  URLView u;
  if (!parseURL(text, u) || u.host.empty() || !onServiceHost(u.host) || hasBadChars(text)) return false;
  // User information stays; scheme and host with port become the origin's.
  const size_t at = u.authority.rfind('@');
  replacement.reserve(origin_.size() + u.authority.size() + u.rest.size());
  replacement.append(origin_, 0, origin_.find("://") + 3);
  if (at != std::string_view::npos) replacement.append(u.authority.substr(0, at + 1));
  replacement.append(origin_, origin_.find("://") + 3);
  replacement.append(u.rest);
  return true;
}

std::string ServiceURLRewriter::URL(std::string_view text) const {
  std::string out;
  return Rewrite(text, out) ? out : std::string(text);
}

// Rewrites only a target in angle brackets that opens a list element; parameters, quoted strings
// and spacing are copied as they stand.
std::string ServiceURLRewriter::Links(std::string_view value) const {
  std::string out;
  bool quoted = false, elementStart = true;
  size_t i = 0;
  while (i < value.size()) {
    const char c = value[i];
    if (quoted) {
      out += c;
      // An escaped character is copied together with its backslash, so an escaped quote does not
      // end the string.
      if (c == '\\' && i + 1 < value.size()) {
        out += value[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') quoted = false;
      ++i;
      continue;
    }
    if (elementStart && (c == ' ' || c == '\t')) {
      out += c;
      ++i;
      continue;
    }
    if (elementStart && c == '<') {
      const size_t close = value.find('>', i + 1);
      // With no closing bracket the remainder is copied unchanged.
      if (close == std::string_view::npos) {
        out += value.substr(i);
        return out;
      }
      out += '<';
      out += URL(value.substr(i + 1, close - i - 1));
      out += '>';
      // Jumping past the bracket keeps a comma inside the URL from starting a new element.
      i = close + 1;
      elementStart = false;
      continue;
    }
    out += c;
    if (c == '"') {
      quoted = true;
      elementStart = false;
    } else if (c == ',') {
      // Reached only outside quotes, so a comma in a quoted title does not separate elements.
      elementStart = true;
    } else {
      elementStart = false;
    }
    ++i;
  }
  return out;
}

std::string rewriteServiceHeader(const std::string& name, const std::string& value,
                                 const std::vector<std::string>& hosts, const std::string& origin) {
  const auto r = ServiceURLRewriter::For(hosts, origin);
  // Null means no hosts, or an origin that is empty or not plain.
  if (!r) return value;
  if (EqualFold(name, "Location") || EqualFold(name, "Content-Location")) return r->URL(value);
  if (EqualFold(name, "Link")) return r->Links(value);
  return value;
}

}  // namespace runtime
