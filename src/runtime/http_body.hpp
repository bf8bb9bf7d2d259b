// The listener's body reader: a request body held in the room the listener
// makes for it as its bytes arrive (a large body's share of the bound on
// what all bodies hold is body_hold.hpp's), the chunked framing measured by its own length, each
// wait for bytes under the body's deadline, and the drain of a body answered
// before it was read. Only the front door's sources include this header
// (it knows the HTTP library).
//
// Thread-safety: a BodyReader and an Exchange belong to one connection's
// thread; the BodyBound they share is safe from any thread.
#pragma once

#include "runtime/body_hold.hpp"
#include "runtime/http_server.hpp"
#include "runtime/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace runtime::front {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

inline int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
inline int64_t ns(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

// A body bigger than this that has not arrived with its headers is not read
// before its route has had the chance to refuse the request from the head
// alone (Server::AnswerBeforeBody), and it holds a share of the bound on
// what all bodies hold (HttpLimits::maxBodyMemory); a smaller one is simply
// read.
constexpr uint64_t kAskFirstBytes = 64 * 1024;

// The most bytes of a chunked body's framing that may wait for their line's
// end: a chunk-size line with its extensions, or the last chunk's line with
// the trailer fields. Past it the body is answered 400 and the connection
// closed, so framing holds no more memory than this.
constexpr size_t kMaxChunkFramingBytes = 8 * 1024;

// The bytes of a body as they arrive, in the room the listener makes for
// them (BodyReader's makeRoom): blocks that are never moved, so that room
// grows without copying what came before and without holding it twice.
// Take joins them into one text once the body is whole, giving each block
// back as soon as it is copied.
class BodyBytes {
 public:
  uint64_t size() const { return size_; }
  uint64_t room() const { return room_; }
  // Adds n bytes of room, in a block of its own. Throws std::bad_alloc.
  void grow(uint64_t n);
  // Appends bytes, into the room there is (and a block of their own for
  // what does not fit).
  void append(const char* p, size_t n);
  std::string take();
  void clear();

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    uint64_t size = 0;
    uint64_t used = 0;
  };
  std::vector<Block> blocks_;
  size_t filling_ = 0;  // the first block with room left
  uint64_t size_ = 0;
  uint64_t room_ = 0;
};

// A request body held only in the room the listener makes for it as its
// bytes arrive; string_body would reserve all its head declares at its
// first byte, and grow by copying.
struct ArrivingBody {
  using value_type = BodyBytes;
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    size_t put(const Buffers& buffers, beast::error_code& ec) {
      size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};
using RequestParser = http::request_parser<ArrivingBody>;

// What decoding a request's body holds, weighed in its share of the bound
// (json::Scale, told by the decoding as it grows): the share grows by it,
// beyond the room the body's bytes already hold, and the decoding is refused
// when the bound has no room for it.
class DecodeShare final : public json::Scale {
 public:
  explicit DecodeShare(BodyHold& hold) : hold_(hold), base_(hold.bytes()) {}
  bool Hold(size_t bytes) override { return hold_.growTo(base_ + bytes); }

 private:
  BodyHold& hold_;
  uint64_t base_;
};

// Whether a connection's client has closed it: its end (or an error) is
// there to read. Bytes it sent ahead (a next request) are not an end.
class SocketProbe final : public ClientProbe {
 public:
  explicit SocketProbe(int fd) : fd_(fd) {}
  bool Gone() noexcept override;

 private:
  int fd_;
};

// One request on its way through a connection.
struct Exchange {
  Exchange(BodyBound& bound, int fd) : probe(fd), hold(bound) {}
  SocketProbe probe;
  // Its caller, from its head to its end (before the hold, which gives its
  // caller's share back).
  Callers::Ticket ticket;
  RequestParser parser;
  HttpRequest in;
  bool isHead = false;
  // The body's clock: when the headers were in (steady clock
  // nanoseconds), and the body's bytes that have come after them (a
  // chunked body's framing earns nothing).
  int64_t headersEnd = 0;
  uint64_t arrived = 0;
  size_t cap = 0;      // the most body bytes the route takes
  bool large = false;  // the body holds a share of maxBodyMemory
  BodyHold hold;
};

class BodyReader {
 public:
  BodyReader(const HttpLimits& limits) : limits_(limits) {}

  enum class End { Whole, Late, OverBound, LongFraming, Failed };

  // Gives the parser the body's bytes until it is whole, then moves them
  // into x.in.body. Each wait for bytes ends at the body's deadline; the
  // body's room and its share of the bound grow as its bytes come. Failed:
  // ec says why (a socket error is a partial message, as the library's own
  // read reports it). Throws std::bad_alloc when there is no memory for the
  // body.
  End pull(tcp::socket& sock, beast::flat_buffer& buf, Exchange& x, beast::error_code& ec) const;

  // Reads and drops what still comes of a body answered early, as its own
  // read would have waited for it (its deadline and stall; when graceEnd is
  // set, until then alone), never more than `left` bytes, until the peer
  // closes. What was read of the body is dropped first, with its share.
  void drain(tcp::socket& sock, beast::flat_buffer& buf, Exchange& x, uint64_t left, int64_t graceEnd) const;

  // Waits until the socket has bytes (or its end, or an error) to read, or
  // the instant `due` (steady clock nanoseconds) passes: false then.
  static bool waitReadable(tcp::socket& sock, int64_t due);

 private:
  int64_t bodyDue(const Exchange& x) const;
  bool makeRoom(Exchange& x, uint64_t incoming) const;

  const HttpLimits& limits_;
};

}  // namespace runtime::front
