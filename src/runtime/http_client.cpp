/*
 * Posts a body over HTTP by driving Boost.Asio's asynchronous calls from the calling thread, so
 * that each can be cut off by the clock. The URL is split first, then resolve, connect and, for
 * https, the TLS handshake run one at a time as steps on a local io_context. One template then
 * writes the request and reads the response over either kind of stream. A failure at any stage
 * ends in nullopt, with its text in err when given.
 */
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
    // With no colon, substr takes the whole string and the scheme's port stays. A colon with
    // nothing after it leaves the port empty, which the last check refuses.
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
  // Sets Content-Length from the body, so it must follow the body's assignment.
  req.prepare_payload();
  beast::error_code ec;
  bool done = false;
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  // The read starts only once the write has succeeded. Both handlers refer to locals of this
  // function, which live on while run_until runs them.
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
  // Any status counts as a response, a 500 too: nullopt is kept for exchanges that did not
  // complete.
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
  // A fixed point in time, not a span for each step: of a 5 s deadline, a lookup that takes 2 s
  // leaves 3 s for all the rest.
  const auto until = std::chrono::steady_clock::now() + deadline;
  try {
    asio::io_context ioc;
    beast::error_code ec;
    // Runs one asynchronous step to its end or the deadline; false (with the
    // reason in *err) when it failed or ran out of time.
    auto step = [&](auto start) {
      bool done = false;
      start([&](beast::error_code e) {
        ec = e;
        done = true;
      });
      ioc.run_until(until);
      // An io_context that has run out of work stays stopped, and the next run_until would return
      // at once without this.
      ioc.restart();
      if (done && !ec) return true;
      // A step that timed out leaves its handler pending with references to dead locals; callers
      // return at once and never run ioc again, so it is not invoked.
      if (err) *err = done ? ec.message() : "context deadline exceeded";
      return false;
    };
    tcp::resolver resolver(ioc);
    tcp::resolver::results_type results;
    if (!step([&](auto finish) {
          resolver.async_resolve(t.host, t.port, [&results, finish](beast::error_code e, tcp::resolver::results_type r) {
            results = std::move(r);
            finish(e);
          });
        }))
      return std::nullopt;
    auto connect = [&](beast::tcp_stream& lowest) {
      return step([&](auto finish) {
        lowest.async_connect(results, [finish](beast::error_code e, const tcp::endpoint&) { finish(e); });
      });
    };
    if (!t.tls) {
      beast::tcp_stream stream(ioc);
      if (!connect(stream)) return std::nullopt;
      return exchange(stream, ioc, t, body, headers, until, err);
    }
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(asio::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
    SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str());
    // verify_peer checks the certificate's chain; this also ties it to the host asked for. It must
    // be in place before the handshake, as must the server name set above.
    stream.set_verify_callback(asio::ssl::host_name_verification(t.host));
    if (!connect(beast::get_lowest_layer(stream))) return std::nullopt;
    if (!step([&](auto finish) { stream.async_handshake(asio::ssl::stream_base::client, finish); }))
      return std::nullopt;
    return exchange(stream, ioc, t, body, headers, until, err);
  } catch (const std::exception& e) {
    if (err) *err = e.what();
    return std::nullopt;
  }
}

}  // namespace runtime
