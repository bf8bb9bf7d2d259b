// Answers kept for reuse: the encoded answer of a pure read, under a key made
// of everything in the request that can decide it, valid only while the
// world stays at the generation the answer was made in.
//
// Thread-safety: every member takes the cache's own small lock. Find is
// called with the server lock held; Keep is called without it, after the
// answer was encoded. The generation check makes that order safe: an answer
// kept late, after the world moved on, is never found again.
#pragma once

#include "runtime/http_util.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace runtime {

struct HttpRequest;

struct KeptAnswer {
  int status = 0;
  HeaderMap headers;
  std::shared_ptr<const std::string> body;
  bool steps = false;  // the answer's run advanced the clock's step
};

class AnswerCache {
 public:
  // budget: the most answer bytes kept at once.
  explicit AnswerCache(size_t budget = size_t{8} << 20) : budget_(budget) {}

  // The answer kept under key for exactly this generation, or null.
  std::shared_ptr<const KeptAnswer> Find(const std::string& key, uint64_t gen) const;
  // Whether an answer of this many bytes, its key's included, may be kept.
  bool Takes(size_t bytes) const { return bytes <= budget_ / 4; }
  // Keeps an answer made at generation gen. Answers of older generations are
  // dropped; one of a newer generation drops every older one first. When the
  // budget is full the cache starts over.
  void Keep(std::string key, uint64_t gen, KeptAnswer answer);

 private:
  mutable std::mutex mu_;
  uint64_t gen_ = 0;
  size_t bytes_ = 0;
  size_t budget_;
  std::unordered_map<std::string, std::shared_ptr<const KeptAnswer>> entries_;
};

// The largest request body whose answer may be kept (the key holds the body).
inline constexpr size_t kMaxAnswerKeyBody = size_t{64} << 10;

// The key of a request: its method as received, raw target, Host, scheme,
// every header with every value and the body as received, each
// length-prefixed. It holds the acting user, Accept, the credential and the
// origin (Host and the forwarded headers) among the rest, so two requests
// share a key only when a handler can tell them apart by nothing.
std::string AnswerKey(const HttpRequest& req);

}  // namespace runtime
