#include "runtime/http_body.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace runtime::front {

void BodyBytes::grow(uint64_t n) {
  if (n == 0) return;
  if (n > SIZE_MAX) throw std::bad_alloc();
  Block b;
  b.data.reset(new char[static_cast<size_t>(n)]);
  b.size = n;
  blocks_.push_back(std::move(b));
  room_ += n;
}

void BodyBytes::append(const char* p, size_t n) {
  if (n > room_ - size_) grow(n - (room_ - size_));
  while (n > 0) {
    Block& b = blocks_[filling_];
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, b.size - b.used));
    std::memcpy(b.data.get() + b.used, p, k);
    b.used += k;
    size_ += k;
    p += k;
    n -= k;
    if (b.used == b.size) ++filling_;
  }
}

std::string BodyBytes::take() {
  std::string out;
  out.reserve(static_cast<size_t>(size_));
  for (Block& b : blocks_) {
    out.append(b.data.get(), static_cast<size_t>(b.used));
    b.data.reset();
  }
  clear();
  return out;
}

void BodyBytes::clear() {
  std::vector<Block>().swap(blocks_);
  filling_ = 0;
  size_ = 0;
  room_ = 0;
}

bool SocketProbe::Gone() noexcept {
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) return true;
  if (!(p.revents & POLLIN)) return false;
  // Readable: the end, or bytes sent ahead.
  char c;
  const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// When a body must be in (or its drain end): bodyTimeout after its headers
// plus the time its bytes so far earn at the minimum rate, and no later than
// a stall from now.
int64_t BodyReader::bodyDue(const Exchange& x) const {
  // (Capped far above any body cap, so the product cannot overflow.)
  const uint64_t earned = std::min<uint64_t>(x.arrived, uint64_t{1} << 33);
  const int64_t due =
      x.headersEnd + ns(limits_.bodyTimeout) +
      (limits_.minBodyRate > 0 ? static_cast<int64_t>(earned * 1000000000ULL / limits_.minBodyRate) : 0);
  return std::min(due, nowNs() + ns(limits_.bodyStallTimeout));
}

bool BodyReader::waitReadable(tcp::socket& sock, int64_t due) {
  for (;;) {
    const int64_t left = due - nowNs();
    if (left <= 0) return false;
    pollfd pfd{sock.native_handle(), POLLIN, 0};
    const int ms = static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, 60000));
    const int r = ::poll(&pfd, 1, ms);
    if (r > 0 || (r < 0 && errno != EINTR)) return true;  // the read says which
  }
}

// Makes room in the body for `incoming` more bytes before the parser
// appends them, so that the memory it holds is what the listener chose.
// Room grows by a block of an eighth of what the body needs (from 64 KiB,
// at most 1 MiB), never past what its head declares, nor for a chunked
// body (whose bytes include framing) past its route's cap: what a body
// holds stays within 1 MiB of what has arrived, and no byte is copied as
// it grows. A large body's share of the bound grows first by the room it
// will hold; where the bound has no room for the block, by exactly what
// the bytes need. False, nothing changed, when even that would take the
// bodies past the bound: the bound refuses a body only for bytes that have
// arrived.
bool BodyReader::makeRoom(Exchange& x, uint64_t incoming) const {
  BodyBytes& body = x.parser.get().body();
  const auto declared = x.parser.chunked() ? boost::none : x.parser.content_length();
  uint64_t need = body.size() + incoming;
  if (declared) need = std::min<uint64_t>(need, *declared);
  if (need <= body.room()) return true;
  uint64_t room = need + std::clamp<uint64_t>(need / 8, 64 * 1024, 1 << 20);
  if (x.cap > 0) room = std::min<uint64_t>(room, std::max<uint64_t>(need, x.cap));
  if (declared) room = std::min<uint64_t>(room, *declared);
  if (x.large && !x.hold.growTo(room)) {
    if (room == need || !x.hold.growTo(need)) return false;
    room = need;
  }
  body.grow(room - body.room());
  return true;
}

BodyReader::End BodyReader::pull(tcp::socket& sock, beast::flat_buffer& buf, Exchange& x,
                                 beast::error_code& ec) const {
  auto& p = x.parser;
  // A chunked body is shown to the parser a window at a time: the window
  // holds a chunk-size line of the framing bound with the line ends around
  // it (or the last chunk's line with its trailer), so a longer one can
  // never be parsed, however the reads split its bytes.
  const size_t window = p.chunked() ? kMaxChunkFramingBytes + 4 : SIZE_MAX;
  for (;;) {
    if (!p.is_done() && !makeRoom(x, buf.size())) return End::OverBound;
    while (buf.size() > 0 && !p.is_done()) {
      const asio::const_buffer data = buf.data();
      const size_t used = p.put(asio::const_buffer(data.data(), std::min(data.size(), window)), ec);
      buf.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return End::Failed;
      if (used == 0) break;
    }
    x.arrived = p.get().body().size();
    if (p.is_done()) {
      x.in.body = p.get().body().take();
      return End::Whole;
    }
    // What the parser left is framing waiting for its line's end.
    if (buf.size() >= window) return End::LongFraming;
    if (!waitReadable(sock, bodyDue(x))) return End::Late;
    const size_t n = sock.read_some(buf.prepare(64 * 1024), ec);
    if (ec) {
      ec = http::error::partial_message;
      return End::Failed;
    }
    buf.commit(n);
  }
}

// An answer sent before the request's body was read in full: the peer may
// still be sending it, and closing at once would reset the connection and
// could lose the answer. Stop sending, then read and drop what still comes.
void BodyReader::drain(tcp::socket& sock, beast::flat_buffer& buf, Exchange& x, uint64_t left,
                       int64_t graceEnd) const {
  auto& p = x.parser;
  if (!p.chunked() && p.content_length_remaining()) left = std::min<uint64_t>(left, *p.content_length_remaining());
  left -= std::min<uint64_t>(left, buf.size());
  buf.consume(buf.size());
  p.get().body().clear();
  x.hold.release();
  beast::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  char sink[16 * 1024];
  while (!ec && left > 0 && waitReadable(sock, graceEnd != 0 ? graceEnd : bodyDue(x))) {
    const size_t n = sock.read_some(asio::buffer(sink, std::min<uint64_t>(sizeof sink, left)), ec);
    left -= n;
    x.arrived += n;
  }
}

}  // namespace runtime::front
