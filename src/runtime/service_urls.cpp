#include "runtime/service_urls.hpp"

#include "runtime/values.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace runtime {

namespace {

struct URLParts {
  std::string scheme;     // before "://"
  std::string authority;  // userinfo@host:port
  std::string host;       // host name without port, brackets removed
  std::string rest;       // path, query and fragment as written
};

// A small absolute-URL reader: scheme "://" authority, then the rest.
bool parseURL(const std::string& s, URLParts& u) {
  const size_t sep = s.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  u.scheme = s.substr(0, sep);
  for (char c : u.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  const size_t start = sep + 3;
  size_t end = s.find_first_of("/?#", start);
  if (end == std::string::npos) end = s.size();
  u.authority = s.substr(start, end - start);
  u.rest = s.substr(end);
  std::string hostport = u.authority.substr(u.authority.rfind('@') == std::string::npos ? 0 : u.authority.rfind('@') + 1);
  if (!hostport.empty() && hostport[0] == '[') {
    const size_t rb = hostport.find(']');
    if (rb == std::string::npos) return false;
    u.host = hostport.substr(1, rb - 1);
    const std::string after = hostport.substr(rb + 1);
    if (!after.empty() && after[0] != ':') return false;
  } else {
    const size_t colon = hostport.find(':');
    u.host = hostport.substr(0, colon);
    if (colon != std::string::npos) {
      for (char c : hostport.substr(colon + 1))
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
  }
  return true;
}

bool hasBadChars(const std::string& s) {
  int32_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) continue;
    if (c == '<' || c == '>' || c == '"' || c == '\\') return true;
    if (u_isUWhiteSpace(c) || u_charType(c) == U_CONTROL_CHAR) return true;
  }
  return false;
}

}  // namespace

std::string requestOrigin(bool tls, const HeaderMap& headers, const std::string& host) {
  const bool https = tls || EqualFold(HeaderGet(headers, "X-Forwarded-Proto"), "https");
  return std::string(https ? "https" : "http") + "://" + (host.empty() ? std::string("localhost") : host);
}

bool onServiceHost(const std::string& url, const std::vector<std::string>& hosts) {
  URLParts u;
  if (!parseURL(url, u)) return false;
  const std::string h = ToLower(u.host);
  for (const auto& sh : hosts) {
    const std::string l = ToLower(sh);
    if (h == l) return true;
    if (h.size() > l.size() + 1 && h.compare(h.size() - l.size(), l.size(), l) == 0 &&
        h[h.size() - l.size() - 1] == '.')
      return true;
  }
  return false;
}

std::string rewriteServiceURL(const std::string& text, const std::vector<std::string>& hosts,
                              const std::string& origin) {
  if (text.rfind("https://", 0) != 0 && text.rfind("http://", 0) != 0) return text;
  if (hasBadChars(text)) return text;
  URLParts u;
  if (!parseURL(text, u) || u.host.empty() || !onServiceHost(text, hosts)) return text;
  URLParts o;
  if (!parseURL(origin, o)) return text;
  // Keep user information; replace scheme and host with port.
  const size_t at = u.authority.rfind('@');
  const std::string userinfo = at == std::string::npos ? std::string() : u.authority.substr(0, at + 1);
  const size_t oat = o.authority.rfind('@');
  const std::string ohost = oat == std::string::npos ? o.authority : o.authority.substr(oat + 1);
  return o.scheme + "://" + userinfo + ohost + u.rest;
}

void rewriteValue(json::Value& v, const std::vector<std::string>& hosts, const std::string& origin) {
  std::vector<json::Value*> todo{&v};
  while (!todo.empty()) {
    json::Value* cur = todo.back();
    todo.pop_back();
    if (cur->is_string()) {
      std::string s = AsString(*cur);
      std::string r = rewriteServiceURL(s, hosts, origin);
      if (r != s) *cur = r;
    } else if (cur->is_array()) {
      for (auto& e : cur->get_array()) todo.push_back(&e);
    } else if (cur->is_object()) {
      for (auto& kv : cur->get_object()) todo.push_back(&kv.value());
    }
  }
}

json::Value rewriteServiceURLs(json::Value v, const std::vector<std::string>& hosts, const std::string& origin) {
  if (hosts.empty() || origin.empty()) return v;
  URLParts o;
  if (!parseURL(origin, o)) return v;
  rewriteValue(v, hosts, origin);
  return v;
}

std::string rewriteServiceHeader(const std::string& name, const std::string& value,
                                 const std::vector<std::string>& hosts, const std::string& origin) {
  URLParts o;
  if (hosts.empty() || origin.empty() || !parseURL(origin, o)) return value;
  if (EqualFold(name, "Location") || EqualFold(name, "Content-Location"))
    return rewriteServiceURL(value, hosts, origin);
  if (EqualFold(name, "Link")) return rewriteServiceLinks(value, hosts, origin);
  return value;
}

std::string rewriteServiceLinks(const std::string& value, const std::vector<std::string>& hosts,
                                const std::string& origin) {
  std::string out;
  bool quoted = false, elementStart = true;
  size_t i = 0;
  while (i < value.size()) {
    const char c = value[i];
    if (quoted) {
      out += c;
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
      if (close == std::string::npos) {
        out += value.substr(i);
        return out;
      }
      out += '<';
      out += rewriteServiceURL(value.substr(i + 1, close - i - 1), hosts, origin);
      out += '>';
      i = close + 1;
      elementStart = false;
      continue;
    }
    out += c;
    if (c == '"') {
      quoted = true;
      elementStart = false;
    } else if (c == ',') {
      elementStart = true;
    } else {
      elementStart = false;
    }
    ++i;
  }
  return out;
}

}  // namespace runtime
