#include "gitwire/pack_writer.hpp"

#include "gitwire/object.hpp"
#include "gitwire/text.hpp"
#include "gitwire/zlib.hpp"

#include <zlib.h>

#include <algorithm>

namespace gitwire {

namespace {

void PutBe32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}

void PutDeltaSize(std::string& out, uint64_t v) {
  do {
    unsigned char b = v & 0x7f;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out += static_cast<char>(b);
  } while (v != 0);
}

void PutCopy(std::string& out, uint64_t offset, uint64_t size) {
  while (size > 0) {
    const uint64_t n = std::min<uint64_t>(size, 0xffffff);
    unsigned char op = 0x80;
    std::string args;
    for (int i = 0; i < 4; ++i) {
      const auto b = static_cast<unsigned char>((offset >> (8 * i)) & 0xff);
      if (b != 0) {
        op |= static_cast<unsigned char>(1u << i);
        args += static_cast<char>(b);
      }
    }
    for (int i = 0; i < 3; ++i) {
      const auto b = static_cast<unsigned char>((n >> (8 * i)) & 0xff);
      if (b != 0) {
        op |= static_cast<unsigned char>(0x10u << i);
        args += static_cast<char>(b);
      }
    }
    out += static_cast<char>(op);
    out += args;
    offset += n;
    size -= n;
  }
}

}  // namespace

std::string PackEntryHeader(int type, uint64_t size) {
  std::string h;
  unsigned char b = static_cast<unsigned char>(((type & 7) << 4) | (size & 0x0f));
  size >>= 4;
  while (size != 0) {
    h += static_cast<char>(b | 0x80);
    b = size & 0x7f;
    size >>= 7;
  }
  h += static_cast<char>(b);
  return h;
}

std::string EncodeDelta(std::string_view base, std::string_view target) {
  size_t pre = 0;
  while (pre < base.size() && pre < target.size() && base[pre] == target[pre]) ++pre;
  size_t suf = 0;
  while (suf < base.size() - pre && suf < target.size() - pre &&
         base[base.size() - 1 - suf] == target[target.size() - 1 - suf]) {
    ++suf;
  }
  std::string d;
  PutDeltaSize(d, base.size());
  PutDeltaSize(d, target.size());
  PutCopy(d, 0, pre);
  for (size_t p = pre; p < target.size() - suf;) {
    const size_t n = std::min<size_t>(127, target.size() - suf - p);
    d += static_cast<char>(n);
    d.append(target.substr(p, n));
    p += n;
  }
  PutCopy(d, base.size() - suf, suf);
  return d;
}

std::string PackWriter::EncodeDistance(uint64_t distance) {
  std::string out(1, static_cast<char>(distance & 0x7f));
  while ((distance >>= 7) != 0) {
    --distance;
    out.insert(out.begin(), static_cast<char>(0x80 | (distance & 0x7f)));
  }
  return out;
}

uint64_t PackWriter::Append(std::string entryBytes, std::string_view id) {
  const uint64_t offset = 12 + body_.size();
  if (!id.empty()) {
    std::string raw;
    text::DecodeHex(id, raw);
    const auto crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(entryBytes.data()), static_cast<uInt>(entryBytes.size())));
    listed_.push_back({raw, offset, crc});
  }
  body_ += entryBytes;
  ++count_;
  return offset;
}

uint64_t PackWriter::AddEntry(int type, uint64_t declaredSize, std::string_view baseRef, std::string_view data,
                              std::string_view id) {
  std::string e = PackEntryHeader(type, declaredSize);
  e += baseRef;
  e += zlib::Deflate({data}, level_);
  return Append(std::move(e), id);
}

uint64_t PackWriter::AddObject(std::string_view kind, std::string_view body) {
  int type = 3;
  for (int t = 1; t <= 4; ++t) {
    if (PackKind(t) == kind) type = t;
  }
  return AddEntry(type, body.size(), {}, body, Hash(kind, body));
}

uint64_t PackWriter::AddOfsDelta(uint64_t baseOffset, std::string_view kind, std::string_view baseBody,
                                 std::string_view target) {
  const uint64_t offset = 12 + body_.size();
  const std::string delta = EncodeDelta(baseBody, target);
  return AddEntry(6, delta.size(), EncodeDistance(offset - baseOffset), delta, Hash(kind, target));
}

uint64_t PackWriter::AddRefDelta(std::string_view baseId, std::string_view kind, std::string_view baseBody,
                                 std::string_view target) {
  std::string raw;
  text::DecodeHex(baseId, raw);
  const std::string delta = EncodeDelta(baseBody, target);
  return AddEntry(7, delta.size(), raw, delta, Hash(kind, target));
}

uint64_t PackWriter::AddRaw(std::string_view bytes) { return Append(std::string(bytes), {}); }

std::string PackWriter::Finish(uint32_t version, std::optional<uint32_t> count) const {
  std::string pack = "PACK";
  PutBe32(pack, version);
  PutBe32(pack, count.value_or(count_));
  pack += body_;
  const text::Digest d = text::Sha1({pack});
  pack.append(reinterpret_cast<const char*>(d.data()), d.size());
  return pack;
}

std::string PackWriter::Index(std::string_view pack, uint64_t largeFrom) const {
  std::vector<Listed> sorted = listed_;
  std::sort(sorted.begin(), sorted.end(), [](const Listed& a, const Listed& b) { return a.rawId < b.rawId; });
  std::string idx = "\xfftOc";
  PutBe32(idx, 2);
  uint32_t fan[256] = {};
  for (const Listed& l : sorted) ++fan[static_cast<unsigned char>(l.rawId[0])];
  uint32_t running = 0;
  for (uint32_t f : fan) PutBe32(idx, running += f);
  for (const Listed& l : sorted) idx += l.rawId;
  for (const Listed& l : sorted) PutBe32(idx, l.crc);
  std::string large;
  uint32_t largeCount = 0;
  for (const Listed& l : sorted) {
    if (l.offset > largeFrom) {
      PutBe32(idx, 0x80000000u | largeCount++);
      PutBe32(large, static_cast<uint32_t>(l.offset >> 32));
      PutBe32(large, static_cast<uint32_t>(l.offset));
    } else {
      PutBe32(idx, static_cast<uint32_t>(l.offset));
    }
  }
  idx += large;
  if (pack.size() >= 20) idx += pack.substr(pack.size() - 20);
  const text::Digest d = text::Sha1({idx});
  idx.append(reinterpret_cast<const char*>(d.data()), d.size());
  return idx;
}

}  // namespace gitwire
