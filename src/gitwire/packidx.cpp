// The version-2 pack index and the random-access pack store.
#include "gitwire/pack.hpp"
#include "gitwire/pack_internal.hpp"

#include "gitwire/text.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace gitwire {

namespace {

uint32_t Be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

uint64_t Be64(const char* p) { return (uint64_t{Be32(p)} << 32) | Be32(p + 4); }

constexpr uint64_t kIdxHeader = 1032;  // signature, version, 256 fanout counts

// The lower-case form of an id of either case, or empty when it is not 40
// hexadecimal digits.
std::string CanonicalId(std::string_view id) {
  std::string raw;
  if (id.size() != 40 || !text::DecodeHex(id, raw)) return {};
  return text::HexLower(raw);
}

}  // namespace

Result<std::shared_ptr<PackStore>> OpenPack(std::shared_ptr<const RandomAccess> pack, const RandomAccess& index,
                                            int64_t packSize, const PackLimits& limits) {
  try {
    if (packSize < 32) {
      return Status::Corruption("pack: " + std::to_string(packSize) + " bytes, too small for a packfile");
    }
    std::string header;
    if (Status st = readAtFull(index, 0, kIdxHeader, header); !st.ok()) return st.Wrap("pack: idx header: ");
    if (std::memcmp(header.data(), "\xfftOc", 4) != 0) {
      return Status::Corruption("pack: idx magic " + text::HexLower(header.substr(0, 4)) + ", want a v2 index");
    }
    if (const uint32_t v = Be32(header.data() + 4); v != 2) {
      return Status::Corruption("pack: idx version " + std::to_string(v) + ", want 2");
    }
    std::shared_ptr<PackStore> store(new PackStore());
    for (int i = 0; i < 256; ++i) {
      store->fanout_[i] = Be32(header.data() + 8 + 4 * i);
      if (i > 0 && store->fanout_[i] < store->fanout_[i - 1]) {
        return Status::Corruption("pack: idx fanout is not non-decreasing at " + std::to_string(i));
      }
    }
    const uint64_t n = store->fanout_[255];
    if (Status st = readAtFull(index, kIdxHeader, 20 * n, store->shas_); !st.ok()) {
      return st.Wrap("pack: idx sha table: ");
    }
    std::string small;
    if (Status st = readAtFull(index, kIdxHeader + 24 * n, 4 * n, small); !st.ok()) {
      return st.Wrap("pack: idx offset table: ");
    }
    store->offsets_.resize(n);
    uint64_t largeCount = 0;
    for (uint64_t i = 0; i < n; ++i) {
      const uint32_t off = Be32(small.data() + 4 * i);
      store->offsets_[i] = off;
      if ((off & 0x80000000u) != 0) largeCount = std::max<uint64_t>(largeCount, (off & 0x7fffffffu) + uint64_t{1});
    }
    if (largeCount > 0) {
      std::string large;
      if (Status st = readAtFull(index, kIdxHeader + 28 * n, 8 * largeCount, large); !st.ok()) {
        return st.Wrap("pack: idx large-offset table: ");
      }
      for (uint64_t& off : store->offsets_) {
        if ((off & 0x80000000u) != 0) off = Be64(large.data() + 8 * (off & 0x7fffffffu));
      }
    }
    std::string trailer;
    if (Status st = readAtFull(*pack, static_cast<uint64_t>(packSize) - 20, 20, trailer); !st.ok()) {
      return st.Wrap("pack: trailer: ");
    }
    store->name_ = "pack-" + text::HexLower(trailer);
    store->pack_ = std::move(pack);
    store->packSize_ = packSize;
    store->limits_ = limits;
    return store;
  } catch (const std::bad_alloc&) {
    return Status::OutOfMemory("pack: idx: out of memory");
  } catch (...) {
    return Status::Internal("pack: idx: unexpected failure");
  }
}

std::optional<size_t> PackStore::find(std::string_view id) const {
  std::string raw;
  if (id.size() != 40 || !text::DecodeHex(id, raw)) return std::nullopt;
  const auto b = static_cast<unsigned char>(raw[0]);
  size_t lo = b == 0 ? 0 : fanout_[b - 1];
  const size_t hi = fanout_[b];
  size_t count = hi > lo ? hi - lo : 0;
  // The first id in [lo, hi) not less than raw.
  while (count > 0) {
    const size_t step = count / 2;
    const size_t mid = lo + step;
    if (std::memcmp(shas_.data() + 20 * mid, raw.data(), 20) < 0) {
      lo = mid + 1;
      count -= step + 1;
    } else {
      count = step;
    }
  }
  if (lo < hi && std::memcmp(shas_.data() + 20 * lo, raw.data(), 20) == 0) return lo;
  return std::nullopt;
}

bool PackStore::Has(std::string_view id) const { return find(id).has_value(); }

std::string PackStore::IdAt(size_t i) const {
  if (i >= offsets_.size()) return {};
  return text::HexLower(std::string_view(shas_).substr(20 * i, 20));
}

size_t PackStore::CachedObjects() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cache_.size();
}

int64_t PackStore::CachedBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cacheBytes_;
}

std::optional<Object> PackStore::cached(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = cache_.find(id);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void PackStore::remember(const std::string& id, const Object& obj) const {
  if (obj.kind == "blob" && static_cast<int64_t>(obj.body.size()) > kMaxCachedBlob) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (cache_.count(id) != 0) return;
  if (cacheBytes_ + static_cast<int64_t>(obj.body.size()) > kCacheBudget) {
    std::unordered_map<std::string, Object>().swap(cache_);
    cacheBytes_ = 0;
  }
  cache_.emplace(id, obj);
  cacheBytes_ += static_cast<int64_t>(obj.body.size());
}

Result<Object> PackStore::Get(std::string_view id) const {
  try {
    return resolve(id, 0);
  } catch (const std::bad_alloc&) {
    return Status::OutOfMemory("pack: out of memory");
  } catch (...) {
    return Status::Internal("pack: unexpected failure");
  }
}

Result<Object> PackStore::resolve(std::string_view id, int depth) const {
  const std::string key = CanonicalId(id);
  if (!key.empty()) {
    if (std::optional<Object> hit = cached(key)) return std::move(*hit);
  }
  const std::optional<size_t> where = find(id);
  if (!where) return Status::NotFound("pack: " + std::string(id) + " not in index");
  Result<Object> obj = at(static_cast<int64_t>(offsets_[*where]), depth);
  if (obj.ok()) remember(key, *obj);
  return obj;
}

// Follows a delta chain down to its base without recursion: the deltas met on
// the way are kept on a stack, then applied from the base upwards. A base
// named by id is looked up in the cache first and, once produced, cached.
Result<Object> PackStore::at(int64_t position, int depth) const {
  struct Frame {
    std::string delta;
    std::string refId;  // the base's id when the delta names its base by id
  };
  std::vector<Frame> frames;

  // Wraps an error of the object at level `level` the way each reference
  // delta above it reports a failing base.
  auto fail = [&frames](Status st, size_t level) {
    for (size_t j = level; j-- > 0;) {
      if (!frames[j].refId.empty()) st = st.Wrap("pack: REF_DELTA base " + frames[j].refId + ": ");
    }
    return st;
  };

  Object obj;
  bool fromCache = false;
  int64_t pos = position;
  for (int d = depth;; ++d) {
    if (d > kMaxDeltaDepth) {
      return fail(Status::LimitExceeded("pack: delta chain deeper than " + std::to_string(kMaxDeltaDepth) +
                                        " at " + std::to_string(pos)),
                  frames.size());
    }
    if (pos < 0 || pos >= packSize_) {
      return fail(Status::Corruption("pack: offset " + std::to_string(pos) + " outside the pack (size " +
                                     std::to_string(packSize_) + ")"),
                  frames.size());
    }
    Result<entry> e = readEntry(*pack_, pos, packSize_, limits_.maxObjectBytes);
    if (!e.ok()) return fail(e.status(), frames.size());
    if (e->kind == 6) {
      frames.push_back({std::move(e->raw), {}});
      pos = e->baseOff;
      continue;
    }
    if (e->kind == 7) {
      frames.push_back({std::move(e->raw), e->baseSHA});
      if (std::optional<Object> hit = cached(e->baseSHA)) {
        obj = std::move(*hit);
        fromCache = true;
        break;
      }
      const std::optional<size_t> found = find(e->baseSHA);
      if (!found) {
        return fail(Status::NotFound("pack: " + e->baseSHA + " not in index"), frames.size());
      }
      pos = static_cast<int64_t>(offsets_[*found]);
      continue;
    }
    obj = Object{std::string(PackKind(e->kind)), std::move(e->raw)};
    break;
  }

  for (size_t i = frames.size(); i-- > 0;) {
    // obj is the base of frames[i]; a base read by id enters the cache.
    if (!frames[i].refId.empty() && !fromCache) remember(frames[i].refId, obj);
    fromCache = false;
    Result<std::string> body = applyDelta(obj.body, frames[i].delta, limits_.maxObjectBytes);
    if (!body.ok()) return fail(body.status(), i);
    obj.body = std::move(body).value();
    std::string().swap(frames[i].delta);
  }
  return obj;
}

}  // namespace gitwire
