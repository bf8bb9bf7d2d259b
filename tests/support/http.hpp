// A tiny blocking HTTP/1.1 client for tests: plain sockets, so a test can
// also send raw, malformed or partial bytes. Loopback only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <cctype>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testhttp {

struct Response {
  int status = 0;
  std::string reason;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool ok = false;  // a complete answer was read

  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Closes the connection now, as a client that gives up does.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Shuts the sending side down, as a client that half-closes after its
  // request does; the answer can still be read.
  void shutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }

  bool sendRaw(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads one answer. For HEAD answers pass noBody.
  Response read(bool noBody = false, int timeoutMs = 10000, bool returnInterim = false) {
    Response r;
    size_t hdrEnd;
    while ((hdrEnd = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(timeoutMs)) return r;
    }
    std::string head = buf_.substr(0, hdrEnd);
    buf_.erase(0, hdrEnd + 4);
    size_t lineEnd = head.find("\r\n");
    std::string status = head.substr(0, lineEnd);
    if (status.size() < 12) return r;
    r.status = std::stoi(status.substr(9, 3));
    r.reason = status.size() > 13 ? status.substr(13) : "";
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace(name, value);
      }
      pos = e + 2;
    }
    if (r.status == 100) {
      if (returnInterim) {
        r.ok = true;
        return r;
      }
      return read(noBody, timeoutMs);
    }
    if (noBody || r.status == 204 || r.status == 304) {
      r.ok = true;
      return r;
    }
    if (r.header("transfer-encoding") == "chunked") {
      for (;;) {
        size_t e;
        while ((e = buf_.find("\r\n")) == std::string::npos)
          if (!fill(timeoutMs)) return r;
        size_t n = std::stoul(buf_.substr(0, e), nullptr, 16);
        buf_.erase(0, e + 2);
        while (buf_.size() < n + 2)
          if (!fill(timeoutMs)) return r;
        r.body += buf_.substr(0, n);
        buf_.erase(0, n + 2);
        if (n == 0) break;
      }
    } else if (r.has("content-length")) {
      size_t n = std::stoul(r.header("content-length"));
      while (buf_.size() < n)
        if (!fill(timeoutMs)) return r;
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else {
      while (fill(timeoutMs)) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    r.ok = true;
    return r;
  }

  Response request(const std::string& method, const std::string& target, const std::string& body = "",
                   const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    // "Host: 127.0.0.1" unless the caller names its own Host.
    bool host = false;
    for (const auto& h : headers) host = host || (h.first.size() == 4 && ::strncasecmp(h.first.c_str(), "host", 4) == 0);
    std::string req = method + " " + target + " HTTP/1.1\r\n" + (host ? "" : "Host: 127.0.0.1\r\n");
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    if (!sendRaw(req)) return {};
    return read(method == "HEAD");
  }

  // True when bytes of an answer wait to be read (or have been) within the timeout.
  bool readable(int timeoutMs) {
    if (!buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
  }

  // What came and was not read as part of an answer.
  const std::string& unread() const { return buf_; }

  // True when the peer closed the connection (reads EOF within the timeout).
  bool closedByPeer(int timeoutMs = 3000) {
    while (fill(timeoutMs)) {
    }
    return eof_;
  }

 private:
  bool fill(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// Sends a piece `times` times with a pause after each, as a slow client
// sends its body before it reads; false when a send fails (a reset).
inline bool SendPaced(Conn& c, const std::string& piece, int times, std::chrono::milliseconds pause) {
  for (int i = 0; i < times; ++i) {
    if (!c.sendRaw(piece)) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

// The status of GET target on a fresh connection once the server takes one
// again: tried every 50 ms for up to five seconds, until it answers 200.
inline int ServedSoon(int port, const std::string& target) {
  int status = 0;
  for (int tries = 0; tries < 100 && status != 200; ++tries) {
    Conn c(port);
    status = c.connected() ? c.request("GET", target).status : 0;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return status;
}

// One request on a fresh connection.
inline Response Do(int port, const std::string& method, const std::string& target, const std::string& body = "",
                   const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  Conn c(port);
  if (!c.connected()) return {};
  return c.request(method, target, body, headers);
}

}  // namespace testhttp
