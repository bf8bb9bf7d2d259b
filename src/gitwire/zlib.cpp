#include "gitwire/zlib.hpp"

#include <zlib.h>

#include <algorithm>

namespace gitwire::zlib {

std::string Deflate(std::initializer_list<std::string_view> parts, int level) {
  z_stream zs{};
  if (deflateInit(&zs, level) != Z_OK) return {};
  // Ended on every way out, a std::bad_alloc from growing the output included.
  struct Ender {
    z_stream* zs;
    ~Ender() { deflateEnd(zs); }
  } ender{&zs};
  size_t total = 0;
  for (std::string_view p : parts) total += p.size();
  std::string out;
  out.resize(std::max<size_t>(64, deflateBound(&zs, total)));
  size_t produced = 0;
  // zlib counts in 32 bits: hand it input and room in chunks of at most 1 GiB.
  constexpr size_t kChunk = size_t{1} << 30;
  auto run = [&](int flush) {
    int rc = Z_OK;
    do {
      if (produced == out.size()) out.resize(out.size() * 2);
      const size_t room = std::min(out.size() - produced, kChunk);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      zs.avail_out = static_cast<uInt>(room);
      rc = deflate(&zs, flush);
      produced += room - zs.avail_out;
    } while (rc == Z_OK && (zs.avail_in != 0 || (flush == Z_FINISH) || zs.avail_out == 0));
    return rc;
  };
  int rc = Z_OK;
  for (std::string_view p : parts) {
    size_t done = 0;
    while (rc == Z_OK && done < p.size()) {
      const size_t n = std::min(p.size() - done, kChunk);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.data() + done));
      zs.avail_in = static_cast<uInt>(n);
      rc = run(Z_NO_FLUSH);
      if (rc == Z_BUF_ERROR) rc = Z_OK;  // no progress possible: all input taken
      done += n;
    }
  }
  if (rc == Z_OK) rc = run(Z_FINISH);
  if (rc != Z_STREAM_END) return {};
  out.resize(produced);
  return out;
}

}  // namespace gitwire::zlib
