#include "runtime/store.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

namespace runtime {

Instant BuiltinEpoch() { return Instant::FromUnix(1767225600); }  // 2026-01-01T00:00:00Z

namespace {
constexpr uint64_t kNetSalt = 0x4E455457;  // "NETW"
}

Registers::Registers() : initialClock_(BuiltinEpoch()) { Reset(); }

void Registers::keepAll() {
  if (!recording()) return;
  journal_->OnUndo([this, seqs = seqs_, clock = clock_, steps = steps_, rng = rng_, netRng = netRng_,
                    seed = seed_]() mutable {
    ++gen_;
    seqs_ = std::move(seqs);
    clock_ = clock;
    steps_ = steps;
    rng_ = rng;
    netRng_ = netRng;
    seed_ = seed;
  });
}

int64_t Registers::NextSeq(std::string_view kind) {
  ++gen_;
  auto it = seqs_.find(kind);
  // Recorded before the counter is made or moved.
  if (recording())
    journal_->OnUndo([this, k = std::string(kind), old = it == seqs_.end() ? 0 : it->second] { restoreCounter(k, old); });
  if (it == seqs_.end()) it = seqs_.emplace(std::string(kind), 0).first;
  if (it->second < std::numeric_limits<int64_t>::max()) ++it->second;
  return it->second;
}

void Registers::AdvanceSeqTo(std::string_view kind, int64_t value) {
  if (recording() && Counter(kind) < value)
    journal_->OnUndo([this, k = std::string(kind), old = Counter(kind)] { restoreCounter(k, old); });
  auto it = seqs_.find(kind);
  if (it == seqs_.end()) {
    if (value <= 0) return;
    seqs_.emplace(std::string(kind), value);
  } else if (it->second < value) {
    it->second = value;
  } else {
    return;
  }
  ++gen_;  // a counter moved: answers kept before no longer hold
}

void Registers::restoreCounter(const std::string& kind, int64_t old) {
  ++gen_;
  // Steps are taken back newest first, so a counter that was there when the
  // step was recorded is there again now: nothing is allocated.
  auto it = seqs_.find(kind);
  if (old == 0) {
    if (it != seqs_.end()) seqs_.erase(it);
  } else if (it != seqs_.end()) {
    it->second = old;
  } else {
    seqs_.emplace(kind, old);
  }
}

void Registers::PutBack(Registers&& kept) noexcept {
  const uint64_t gen = gen_;
  *this = std::move(kept);
  gen_ = std::max(gen, gen_) + 1;
}

int64_t Registers::Counter(std::string_view kind) const {
  auto it = seqs_.find(kind);
  return it == seqs_.end() ? 0 : it->second;
}

std::string UUIDShaped(int64_t n) {
  const auto u = static_cast<uint64_t>(n);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08llx-%04llx-4%03llx-8%03llx-%012llx",
                static_cast<unsigned long long>(u & 0xFFFFFFFFULL),
                static_cast<unsigned long long>((u >> 32) & 0xFFFFULL),
                static_cast<unsigned long long>((u >> 48) & 0xFFFULL),
                static_cast<unsigned long long>(u & 0xFFFULL), static_cast<unsigned long long>(u));
  return buf;
}

std::string Registers::NextUUID(std::string_view kind) { return UUIDShaped(NextSeq(kind)); }

Instant Registers::Now() const { return clock_.AddMillis(steps_); }

Instant Registers::SampleStep() {
  if (recording()) journal_->OnUndo([this, old = steps_] { steps_ = old; }, std::string(Journal::kClockStep));
  if (steps_ < std::numeric_limits<int64_t>::max()) ++steps_;
  return Now();
}

void Registers::SetClock(Instant clock) {
  keepAll();
  ++gen_;
  clock_ = clock;
  steps_ = 0;
}

void Registers::Seed(int64_t n) {
  keepAll();
  ++gen_;
  seed_ = n;
  rng_ = RandomStream(static_cast<uint64_t>(n));
  netRng_ = RandomStream(static_cast<uint64_t>(n) ^ kNetSalt);
}

void Registers::Reset() {
  keepAll();
  ++gen_;
  seqs_.clear();
  clock_ = initialClock_;
  steps_ = 0;
  rng_ = RandomStream(static_cast<uint64_t>(seed_));
  netRng_ = RandomStream(static_cast<uint64_t>(seed_) ^ kNetSalt);
}

}  // namespace runtime
