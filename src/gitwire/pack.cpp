// Pack entries, deltas and whole-pack reading.
#include "gitwire/pack.hpp"
#include "gitwire/pack_internal.hpp"

#include "gitwire/text.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <new>
#include <set>
#include <unordered_map>

namespace gitwire {

namespace {

std::string At(int64_t pos) { return "pack: entry at " + std::to_string(pos) + ": "; }

// zlib's complaint about a stream, in the words git clients are shown.
std::string InflateError(int rc, const z_stream& zs) {
  if (rc == Z_NEED_DICT) return "zlib: invalid dictionary";
  if (rc == Z_MEM_ERROR) return "zlib: out of memory";
  const std::string msg = zs.msg != nullptr ? zs.msg : "";
  if (msg == "incorrect header check" || msg == "unknown compression method" ||
      msg == "invalid window size") {
    return "zlib: invalid header";
  }
  if (msg == "incorrect data check") return "zlib: invalid checksum";
  // The position within the deflate data, past the two-byte zlib header.
  const uLong in = zs.total_in > 2 ? zs.total_in - 2 : 0;
  return "flate: corrupt input before offset " + std::to_string(in);
}

// Inflates one zlib stream from r into out. Exactly `declared` bytes must come
// out: inflation stops as soon as the stream yields more, so a stream that
// expands far beyond its declared size costs no more than that size.
Status InflateEntry(sectionReaderByteReader& r, int64_t pos, uint64_t declared, std::string& out) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return Status::OutOfMemory(At(pos) + "zlib: out of memory");
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};

  const uint64_t cap = declared + 1;  // one byte more than declared shows an overrun
  out.clear();
  out.resize(static_cast<size_t>(std::min<uint64_t>(cap, 64 * 1024)));
  uint64_t produced = 0;
  bool started = false;
  while (true) {
    if (zs.avail_in == 0) {
      Status st;
      if (!r.Fill(&st)) {
        if (!st.ok()) return st.Wrap(At(pos));
        return Status::Corruption(At(pos) + (started ? "unexpected EOF" : "EOF"));
      }
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(r.data()));
      zs.avail_in = static_cast<uInt>(std::min<size_t>(r.avail(), UINT_MAX));
    }
    if (produced == out.size()) {
      if (produced == cap) {
        return Status::Corruption(At(pos) + "inflates past its declared size of " +
                                  std::to_string(declared) + " bytes");
      }
      out.resize(static_cast<size_t>(std::min<uint64_t>(cap, out.size() * 2)));
    }
    const uInt room = static_cast<uInt>(std::min<uint64_t>(out.size() - produced, UINT_MAX));
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = room;
    const uInt inBefore = zs.avail_in;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    r.Consume(inBefore - zs.avail_in);
    produced += room - zs.avail_out;
    if (inBefore != zs.avail_in) started = true;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK || rc == Z_BUF_ERROR) continue;
    if (rc == Z_MEM_ERROR) return Status::OutOfMemory(At(pos) + InflateError(rc, zs), Status::Code::kCorruption);
    return Status::Corruption(At(pos) + InflateError(rc, zs));
  }
  if (produced > declared) {
    return Status::Corruption(At(pos) + "inflates past its declared size of " + std::to_string(declared) +
                              " bytes");
  }
  if (produced != declared) {
    return Status::Corruption(At(pos) + "inflates to " + std::to_string(produced) + " bytes, declared " +
                              std::to_string(declared));
  }
  out.resize(static_cast<size_t>(produced));
  return Status::OK();
}

uint32_t BigEndian32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

// A delta's size field: little-endian groups of 7 bits while the top bit is
// set; groups after the tenth are dropped, and the end of the delta ends it.
uint64_t DeltaSize(std::string_view d, size_t& pos) {
  uint64_t v = 0;
  for (int group = 0; pos < d.size(); ++group) {
    const auto b = static_cast<unsigned char>(d[pos++]);
    if (group < 10) v |= uint64_t{b & 0x7fu} << (7 * group);
    if ((b & 0x80) == 0) break;
  }
  return v;
}

}  // namespace

Result<entry> readEntry(const RandomAccess& src, int64_t pos, int64_t end, uint64_t maxBytes) {
  try {
    if (pos < 0) return Status::Corruption("pack: entry offset " + std::to_string(pos) + " is negative");
    sectionReaderByteReader r(src, pos, end);
    entry e;
    e.offset = pos;
    unsigned char b = 0;
    if (Status st = r.ReadByte(&b); !st.ok()) return st;
    e.kind = (b >> 4) & 7;
    uint64_t declared = b & 0x0f;
    for (int shift = 4; (b & 0x80) != 0; shift += 7) {
      if (Status st = r.ReadByte(&b); !st.ok()) return st;
      const uint64_t bits = b & 0x7f;
      if (shift >= 64 || (shift > 57 && (bits >> (64 - shift)) != 0)) {
        return Status::Corruption(At(pos) + "object size overflows");
      }
      declared |= bits << shift;
    }
    switch (e.kind) {
      case 1: case 2: case 3: case 4:
        break;
      case 6: {
        if (Status st = r.ReadByte(&b); !st.ok()) return st;
        uint64_t dist = b & 0x7f;
        while ((b & 0x80) != 0) {
          if (Status st = r.ReadByte(&b); !st.ok()) return st;
          if (dist + 1 > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) >> 7)) {
            return Status::Corruption(At(pos) + "offset delta distance overflows");
          }
          dist = ((dist + 1) << 7) | (b & 0x7f);
        }
        e.baseOff = pos - static_cast<int64_t>(dist);
        break;
      }
      case 7: {
        char raw[20];
        if (Status st = r.ReadFull(raw, sizeof raw); !st.ok()) return st;
        e.baseSHA = text::HexLower(std::string_view(raw, sizeof raw));
        break;
      }
      default:
        return Status::Corruption(At(pos) + "type " + std::to_string(e.kind));
    }
    if (declared > maxBytes) {
      return Status::LimitExceeded(At(pos) + "declares " + std::to_string(declared) +
                                   " bytes, over the limit of " + std::to_string(maxBytes));
    }
    if (Status st = InflateEntry(r, pos, declared, e.raw); !st.ok()) return st;
    e.consumed = r.Consumed();
    return e;
  } catch (const std::bad_alloc&) {
    return Status::OutOfMemory(At(pos) + "out of memory");
  }
}

Result<std::string> applyDelta(std::string_view base, std::string_view delta, uint64_t maxBytes) {
  size_t pos = 0;
  const uint64_t source = DeltaSize(delta, pos);
  if (source != base.size()) {
    return Status::Corruption("delta: base is " + std::to_string(base.size()) + " bytes, delta expects " +
                              std::to_string(source));
  }
  const uint64_t target = DeltaSize(delta, pos);
  if ((target >> 63) != 0) return Status::Corruption("delta: bad target size");
  const size_t first = pos;

  // Walks the instructions; with `out` null it only checks them and sums the
  // output, so that nothing is allocated for a delta that cannot apply.
  auto walk = [&](std::string* out, uint64_t* produced) -> Status {
    uint64_t sum = 0;
    size_t p = first;
    while (p < delta.size()) {
      const auto op = static_cast<unsigned char>(delta[p++]);
      if ((op & 0x80) != 0) {
        uint64_t offset = 0, size = 0;
        for (int i = 0; i < 4; ++i) {
          if ((op & (1u << i)) == 0) continue;
          if (p >= delta.size()) return Status::Corruption("delta: truncated copy instruction");
          offset |= uint64_t{static_cast<unsigned char>(delta[p++])} << (8 * i);
        }
        for (int i = 0; i < 3; ++i) {
          if ((op & (0x10u << i)) == 0) continue;
          if (p >= delta.size()) return Status::Corruption("delta: truncated copy instruction");
          size |= uint64_t{static_cast<unsigned char>(delta[p++])} << (8 * i);
        }
        if (size == 0) size = 0x10000;
        if (offset + size > base.size()) return Status::Corruption("delta: copy past the base");
        if (out != nullptr) out->append(base.substr(offset, size));
        sum += size;
      } else if (op != 0) {
        if (delta.size() - p < op) return Status::Corruption("delta: insert past the end");
        if (out != nullptr) out->append(delta.substr(p, op));
        p += op;
        sum += op;
      } else {
        return Status::Corruption("delta: reserved instruction");
      }
    }
    *produced = sum;
    return Status::OK();
  };

  try {
    uint64_t produced = 0;
    if (Status st = walk(nullptr, &produced); !st.ok()) return st;
    if (produced != target) {
      return Status::Corruption("delta: produced " + std::to_string(produced) + " bytes, expected " +
                                std::to_string(target));
    }
    if (target > maxBytes) {
      return Status::LimitExceeded("delta: target of " + std::to_string(target) +
                                   " bytes exceeds the limit of " + std::to_string(maxBytes));
    }
    std::string out;
    out.reserve(static_cast<size_t>(target));
    if (Status st = walk(&out, &produced); !st.ok()) return st;
    return out;
  } catch (const std::bad_alloc&) {
    return Status::OutOfMemory("delta: out of memory");
  }
}

namespace {

// Resolves the deltas of a read pack. Rather than passing over the open
// entries again and again, each resolved object hands itself to the deltas
// that wait on its position or id, so a pack costs time linear in its entries
// whatever order its deltas come in; lookups are asked once per missing id.
class Resolver {
 public:
  Resolver(std::vector<entry>& entries, const ObjectLookup& lookup, const PackLimits& limits,
           uint64_t heldBytes)
      : entries_(entries), lookup_(lookup), limits_(limits), held_(heldBytes) {}

  Result<std::map<std::string, Object>> Run() {
    size_t open = 0;
    for (size_t j = 0; j < entries_.size(); ++j) {
      entry& e = entries_[j];
      if (e.kind == 6) {
        waitPos_[e.baseOff].push_back(j);
        ++open;
      } else if (e.kind == 7) {
        waitId_[e.baseSHA].push_back(j);
        ++open;
      } else {
        Add(std::string(PackKind(e.kind)), std::move(e.raw), e.offset, 0, true);
      }
    }
    while (true) {
      if (Status st = Drain(open); !st.ok()) return st;
      if (open == 0 || !lookup_) break;
      // Ask the caller for the ids still waited on, each once.
      std::vector<std::string> ask;
      for (const auto& [id, waiting] : waitId_) {
        if (!waiting.empty() && asked_.insert(id).second) ask.push_back(id);
      }
      if (ask.empty()) break;
      std::sort(ask.begin(), ask.end());
      bool found = false;
      for (const std::string& id : ask) {
        Object base;
        if (!lookup_(id, base)) continue;
        found = true;
        held_ += base.body.size();
        if (held_ > limits_.maxTotalBytes) return TooMuch();
        Add(std::move(base.kind), std::move(base.body), -1, 0, false, id);
      }
      if (!found) break;
    }
    if (open > 0) {
      return Status::NotFound("pack: " + std::to_string(open) +
                              " delta(s) name a base that is neither in the pack nor known");
    }
    std::map<std::string, Object> out;
    for (Resolved& r : objects_) {
      if (r.fromPack) out.try_emplace(r.id, Object{std::move(r.kind), std::move(r.body)});
    }
    return out;
  }

 private:
  struct Resolved {
    std::string kind, body, id;
    int64_t offset;  // -1 for a base the lookup gave
    int depth;
    bool fromPack;
  };

  Status TooMuch() const {
    return Status::LimitExceeded("pack: inflated objects exceed " + std::to_string(limits_.maxTotalBytes) +
                                 " bytes");
  }

  void Add(std::string kind, std::string body, int64_t offset, int depth, bool fromPack,
           std::string id = {}) {
    if (id.empty()) id = Hash(kind, body);
    objects_.push_back({std::move(kind), std::move(body), std::move(id), offset, depth, fromPack});
    queue_.push_back(objects_.size() - 1);
  }

  // Hands every newly resolved object to the deltas waiting on it.
  Status Drain(size_t& open) {
    while (!queue_.empty()) {
      const size_t idx = queue_.back();
      queue_.pop_back();
      std::vector<size_t> waiting;
      if (objects_[idx].offset >= 0) {
        if (auto it = waitPos_.find(objects_[idx].offset); it != waitPos_.end()) {
          waiting = std::move(it->second);
          waitPos_.erase(it);
        }
      }
      if (auto it = waitId_.find(objects_[idx].id); it != waitId_.end()) {
        waiting.insert(waiting.end(), it->second.begin(), it->second.end());
        waitId_.erase(it);
      }
      std::sort(waiting.begin(), waiting.end());
      for (size_t j : waiting) {
        entry& e = entries_[j];
        const Resolved& base = objects_[idx];
        if (base.depth >= limits_.maxDeltaDepth) {
          return Status::LimitExceeded("pack: delta chain deeper than " + std::to_string(limits_.maxDeltaDepth) +
                                       " at " + std::to_string(e.offset));
        }
        Result<std::string> body = applyDelta(base.body, e.raw, limits_.maxObjectBytes);
        if (!body.ok()) {
          // A delta that cannot apply to its base stays open.
          if (body.status().code() == Status::Code::kLimitExceeded) return body.status();
          continue;
        }
        held_ += body->size();
        if (held_ > limits_.maxTotalBytes) return TooMuch();
        held_ -= std::min<uint64_t>(held_, e.raw.size());
        std::string().swap(e.raw);
        --open;
        Add(objects_[idx].kind, std::move(body).value(), e.offset, objects_[idx].depth + 1, true);
      }
    }
    return Status::OK();
  }

  std::vector<entry>& entries_;
  const ObjectLookup& lookup_;
  const PackLimits& limits_;
  uint64_t held_;
  std::vector<Resolved> objects_;
  std::vector<size_t> queue_;
  std::unordered_map<int64_t, std::vector<size_t>> waitPos_;
  std::unordered_map<std::string, std::vector<size_t>> waitId_;
  std::set<std::string> asked_;
};

}  // namespace

Result<std::map<std::string, Object>> ReadPack(std::string_view pack, const ObjectLookup& lookup,
                                               const PackLimits& limits) {
  try {
    if (pack.size() < 32 || pack.substr(0, 4) != "PACK") return Status::Corruption("pack: not a packfile");
    const std::string_view content = pack.substr(0, pack.size() - 20);
    const text::Digest sum = text::Sha1({content});
    if (std::memcmp(sum.data(), pack.data() + content.size(), 20) != 0) {
      return Status::Corruption("pack: checksum mismatch");
    }
    const uint32_t version = BigEndian32(pack.data() + 4);
    if (version != 2 && version != 3) return Status::Corruption("pack: version " + std::to_string(version));
    const uint32_t count = BigEndian32(pack.data() + 8);
    if (count > pack.size() - 32) {
      return Status::Corruption("pack: " + std::to_string(count) + " objects in " + std::to_string(pack.size()) +
                                " bytes");
    }
    // Entries may not reach into the trailer.
    const auto src = ViewSource(content);
    std::vector<entry> entries;
    uint64_t held = 0;
    int64_t pos = 12;
    for (uint32_t j = 0; j < count; ++j) {
      Result<entry> e = readEntry(*src, pos, static_cast<int64_t>(content.size()), limits.maxObjectBytes);
      if (!e.ok()) return e.status().Wrap("pack: object " + std::to_string(j) + ": ");
      held += e->raw.size();
      if (held > limits.maxTotalBytes) {
        return Status::LimitExceeded("pack: inflated objects exceed " + std::to_string(limits.maxTotalBytes) +
                                     " bytes");
      }
      pos += e->consumed;
      entries.push_back(std::move(e).value());
    }
    return Resolver(entries, lookup, limits, held).Run();
  } catch (const std::bad_alloc&) {
    return Status::OutOfMemory("pack: out of memory");
  } catch (const std::exception& ex) {
    return Status::Internal(std::string("pack: ") + ex.what());
  } catch (...) {
    return Status::Internal("pack: unexpected failure");
  }
}

}  // namespace gitwire
