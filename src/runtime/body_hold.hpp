// What the large bodies of requests under way hold together, and each
// request's share of it, taken from its caller's part first (Callers). Kept
// apart from the body reader so that it needs no HTTP library.
//
// Thread-safety: a BodyBound is safe from any thread; a BodyHold belongs to
// its request's thread.
#pragma once

#include "runtime/callers.hpp"
#include "runtime/http_server.hpp"

#include <atomic>
#include <cstdint>

namespace runtime::front {

// The bytes the large bodies of requests under way hold together, at most
// limits.maxBodyMemory.
struct BodyBound {
  explicit BodyBound(const HttpLimits& l) : limits(l) {}
  const HttpLimits& limits;
  std::atomic<uint64_t> held{0};
};

// One request's share of the bound, given back when the request ends.
class BodyHold {
 public:
  explicit BodyHold(BodyBound& bound) : bound_(bound) {}
  ~BodyHold() { release(); }
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  uint64_t bytes() const { return bytes_; }
  // The caller whose share of the bound this is (Callers): set once, before
  // the share grows.
  void holdFor(const Callers::Ticket* who) { who_ = who && *who ? who : nullptr; }
  // Grows the share to n bytes; false, the share unchanged, when that
  // would take the bodies of all requests, or its caller's, past the bound.
  bool growTo(uint64_t n);
  // Gives back what the share holds past n bytes.
  void shrinkTo(uint64_t n);
  void release();

 private:
  BodyBound& bound_;
  const Callers::Ticket* who_ = nullptr;
  uint64_t bytes_ = 0;
};

}  // namespace runtime::front
