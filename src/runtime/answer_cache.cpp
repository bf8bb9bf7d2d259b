/*
 * The whole map stands for one generation, so entries carry no stamp of their own and a lookup
 * under another generation misses at once. Room is made by emptying the map, never by dropping
 * single entries.
 */
#include "runtime/answer_cache.hpp"

#include "runtime/server.hpp"

namespace runtime {

std::shared_ptr<const KeptAnswer> AnswerCache::Find(const std::string& key, uint64_t gen) const {
  std::lock_guard<std::mutex> lk(mu_);
  if (gen != gen_) return nullptr;
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

void AnswerCache::Keep(std::string key, uint64_t gen, KeptAnswer answer) {
  const size_t size = key.size() + (answer.body ? answer.body->size() : 0);
  if (!Takes(size)) return;
  std::lock_guard<std::mutex> lk(mu_);
  if (gen < gen_) return;
  // Takes has already held size to a quarter of the budget, so after the clearing the new answer
  // fits: 2 MiB at most under the default 8 MiB.
  if (gen > gen_ || bytes_ + size > budget_) {
    entries_.clear();
    bytes_ = 0;
    gen_ = gen;
  }
  // Made before its entry: an entry never holds nothing.
  auto kept = std::make_shared<const KeptAnswer>(std::move(answer));
  auto [it, inserted] = entries_.try_emplace(std::move(key), std::move(kept));
  if (!inserted) return;  // kept already by a request that ran alongside
  bytes_ += size;
}

namespace {

// The length keeps neighbouring fields apart: "ab" then "c" gives 2:ab1:c, while "a" then "bc"
// gives 1:a2:bc.
void putField(std::string& out, std::string_view s) {
  out += std::to_string(s.size());
  out += ':';
  out.append(s);
}

}  // namespace

std::string AnswerKey(const HttpRequest& req) {
  std::string k;
  k.reserve(256);
  putField(k, req.method);
  putField(k, req.target);
  putField(k, req.host);
  k += req.tls ? 's' : 'p';
  for (const auto& [name, values] : req.headers) {
    putField(k, name);
    k += std::to_string(values.size());
    for (const auto& v : values) putField(k, v);
  }
  putField(k, req.body);
  return k;
}

}  // namespace runtime
