// The inner parts of the pack reader, exposed for gitwire's tests and fuzz targets.
//
// Callers: gitwire's own sources, tests and fuzz targets only.
// Thread-safety: the functions are pure; a sectionReaderByteReader belongs to
// one thread.
#pragma once

#include "gitwire/pack.hpp"
#include "gitwire/status.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace gitwire {

// One pack entry as read: its position, its type number (1 commit, 2 tree,
// 3 blob, 4 tag, 6 offset delta, 7 reference delta), its inflated data (the
// body or the delta), and for deltas the base position (6) or the base id in
// lower-case hexadecimal (7). consumed is the exact length of the entry in
// the pack: header, base reference and compressed stream.
struct entry {
  int64_t offset = 0;
  int kind = 0;
  std::string raw;
  int64_t baseOff = 0;
  std::string baseSHA;
  int64_t consumed = 0;
};

// Reads a source from one position up to an end through a 4096-byte buffer
// (or in place, for a source held in memory) and tells how many bytes have
// been consumed, so that the inflater takes exactly one entry's bytes.
class sectionReaderByteReader {
 public:
  sectionReaderByteReader(const RandomAccess& src, int64_t pos, int64_t end);

  // Makes at least one byte available. False at the end of the section (with
  // *st OK) or when the source fails (with *st the error).
  bool Fill(Status* st);
  const char* data() const { return buf_ + head_; }
  size_t avail() const { return tail_ - head_; }
  void Consume(size_t n) { head_ += n; }
  // Bytes taken from the source since the starting position, minus those
  // still buffered.
  int64_t Consumed() const { return taken_ - static_cast<int64_t>(avail()); }

  // One byte; "EOF" at the end of the section.
  Status ReadByte(unsigned char* b);
  // Exactly n bytes; "EOF" when none are left, "unexpected EOF" when some.
  Status ReadFull(char* out, size_t n);

 private:
  const RandomAccess& src_;
  int64_t next_;  // source position of the next refill
  int64_t end_;
  int64_t taken_ = 0;
  const char* buf_ = nullptr;
  size_t head_ = 0, tail_ = 0;
  char own_[4096];
};

// Reads the entry at pos of src, not reading at or beyond end. Entries that
// inflate to more than maxBytes, or to other than their declared size, fail.
// A read that runs out inside the header, the base distance or the base id
// returns the bare "EOF" or "unexpected EOF".
Result<entry> readEntry(const RandomAccess& src, int64_t pos, int64_t end, uint64_t maxBytes);

// Applies a git delta to its base. Failures:
//   delta: base is <len> bytes, delta expects <n>
//   delta: bad target size
//   delta: truncated copy instruction
//   delta: copy past the base
//   delta: insert past the end
//   delta: reserved instruction
//   delta: produced <n> bytes, expected <m>
//   delta: target of <n> bytes exceeds the limit of <max>
// The instructions are checked, and the output's size known, before any
// output is allocated.
Result<std::string> applyDelta(std::string_view base, std::string_view delta,
                               uint64_t maxBytes = PackLimits{}.maxObjectBytes);

// Exactly n bytes of src at pos, or "EOF" (none there) / "unexpected EOF"
// (some) / the source's own error. The buffer grows as data arrives, so a
// length read from hostile input cannot make it allocate more than exists.
Status readAtFull(const RandomAccess& src, uint64_t pos, uint64_t n, std::string& out);

}  // namespace gitwire
