#include "runtime/http_client.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace runtime {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Target {
  bool tls = false;
  std::string host, port, path;
};

bool parseTarget(const std::string& url, Target& t) {
  std::string rest;
  if (url.rfind("http://", 0) == 0) {
    rest = url.substr(7);
    t.port = "80";
  } else if (url.rfind("https://", 0) == 0) {
    rest = url.substr(8);
    t.tls = true;
    t.port = "443";
  } else {
    return false;
  }
  const size_t slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  t.path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (hostport.empty()) return false;
  if (hostport[0] == '[') {
    const size_t rb = hostport.find(']');
    if (rb == std::string::npos) return false;
    t.host = hostport.substr(1, rb - 1);
    if (rb + 1 < hostport.size()) {
      if (hostport[rb + 1] != ':') return false;
      t.port = hostport.substr(rb + 2);
    }
  } else {
    const size_t colon = hostport.rfind(':');
    t.host = hostport.substr(0, colon);
    if (colon != std::string::npos) t.port = hostport.substr(colon + 1);
  }
  return !t.host.empty() && !t.port.empty();
}

template <typename Stream>
std::optional<ClientResponse> exchange(Stream& stream, asio::io_context& ioc, const Target& t, const std::string& body,
                                       const std::map<std::string, std::string>& headers,
                                       std::chrono::steady_clock::time_point until, std::string* err) {
  http::request<http::string_body> req{http::verb::post, t.path, 11};
  req.set(http::field::host, t.host);
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  beast::error_code ec;
  bool done = false;
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::async_write(stream, req, [&](beast::error_code e, size_t) {
    if (e) {
      ec = e;
      done = true;
      return;
    }
    http::async_read(stream, buf, res, [&](beast::error_code e2, size_t) {
      ec = e2;
      done = true;
    });
  });
  ioc.run_until(until);
  if (!done) {
    if (err) *err = "context deadline exceeded";
    return std::nullopt;
  }
  if (ec) {
    if (err) *err = ec.message();
    return std::nullopt;
  }
  return ClientResponse{static_cast<int>(res.result_int()), std::move(res.body())};
}

}  // namespace

std::optional<ClientResponse> HttpPost(const std::string& url, const std::string& body,
                                       const std::map<std::string, std::string>& headers,
                                       std::chrono::milliseconds deadline, std::string* err) {
  Target t;
  if (!parseTarget(url, t)) {
    if (err) *err = "bad URL";
    return std::nullopt;
  }
  const auto until = std::chrono::steady_clock::now() + deadline;
  try {
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    beast::error_code ec;
    tcp::resolver::results_type results;
    bool resolved = false;
    resolver.async_resolve(t.host, t.port, [&](beast::error_code e, tcp::resolver::results_type r) {
      ec = e;
      results = std::move(r);
      resolved = true;
    });
    ioc.run_until(until);
    if (!resolved || ec) {
      if (err) *err = resolved ? ec.message() : "context deadline exceeded";
      return std::nullopt;
    }
    ioc.restart();
    if (!t.tls) {
      beast::tcp_stream stream(ioc);
      bool connected = false;
      stream.async_connect(results, [&](beast::error_code e, const tcp::endpoint&) {
        ec = e;
        connected = true;
      });
      ioc.run_until(until);
      if (!connected || ec) {
        if (err) *err = connected ? ec.message() : "context deadline exceeded";
        return std::nullopt;
      }
      ioc.restart();
      return exchange(stream, ioc, t, body, headers, until, err);
    }
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(asio::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
    SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str());
    stream.set_verify_callback(asio::ssl::host_name_verification(t.host));
    bool connected = false;
    beast::get_lowest_layer(stream).async_connect(results, [&](beast::error_code e, const tcp::endpoint&) {
      ec = e;
      connected = true;
    });
    ioc.run_until(until);
    if (!connected || ec) {
      if (err) *err = connected ? ec.message() : "context deadline exceeded";
      return std::nullopt;
    }
    ioc.restart();
    bool shook = false;
    stream.async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) {
      ec = e;
      shook = true;
    });
    ioc.run_until(until);
    if (!shook || ec) {
      if (err) *err = shook ? ec.message() : "context deadline exceeded";
      return std::nullopt;
    }
    ioc.restart();
    return exchange(stream, ioc, t, body, headers, until, err);
  } catch (const std::exception& e) {
    if (err) *err = e.what();
    return std::nullopt;
  }
}

}  // namespace runtime
