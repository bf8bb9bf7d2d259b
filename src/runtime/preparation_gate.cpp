#include "runtime/preparation_gate.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace runtime {

namespace {

// The whole text of a small system file, empty when it cannot be read.
std::string readSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return in ? text.str() : std::string();
}

// The CPU quota of this process's cgroup (the unified hierarchy), the
// tightest of its own and its parents', in processors; none without one.
std::optional<size_t> cgroupCpus() {
  // The unified hierarchy's line: "0::/path".
  const std::string self = "\n" + readSmallFile("/proc/self/cgroup");
  const size_t at = self.find("\n0::/");
  if (at == std::string::npos) return std::nullopt;
  const size_t from = at + 4;
  std::string dir = self.substr(from, self.find('\n', from) - from);
  std::optional<size_t> cpus;
  for (;;) {
    if (auto q = PreparationGate::CpusOfQuota(readSmallFile("/sys/fs/cgroup" + dir + "/cpu.max"))) {
      cpus = std::min(cpus.value_or(*q), *q);
    }
    if (dir == "/" || dir.empty()) break;
    dir.erase(dir.find_last_of('/'));
    if (dir.empty()) dir = "/";
  }
  return cpus;
}

}  // namespace

PreparationGate::PreparationGate(const Limits& limits, MemoryBurst& burst) : weights_(limits.weights), burst_(burst) {
  for (size_t i = 0; i <= weights_.size(); ++i) {
    const size_t room = i < limits.rooms.size() ? limits.rooms[i] : 1;
    parts_.emplace_back(std::max<size_t>(limits.turns, 1), std::max<size_t>(room, 1));
  }
}

std::optional<size_t> PreparationGate::CpusOfQuota(std::string_view cpuMax) {
  const size_t blank = cpuMax.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view quotaText = cpuMax.substr(0, blank);
  std::string_view periodText = cpuMax.substr(blank + 1);
  if (!periodText.empty() && periodText.back() == '\n') periodText.remove_suffix(1);
  uint64_t quota = 0, period = 0;
  auto whole = [](std::string_view t, uint64_t& v) {
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    return !t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size();
  };
  if (!whole(quotaText, quota) || !whole(periodText, period) || quota == 0 || period == 0) return std::nullopt;
  return static_cast<size_t>(quota / period + (quota % period != 0));
}

size_t PreparationGate::DefaultTurns() {
  size_t cpus = std::thread::hardware_concurrency();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<size_t>(CPU_COUNT(&set));
  if (auto quota = cgroupCpus()) cpus = std::min(cpus, *quota);
  return std::max<size_t>(cpus, 2);
}

PreparationGate::Turn& PreparationGate::Turn::operator=(Turn&& o) noexcept {
  if (this != &o) {
    End();
    gate_ = o.gate_;
    part_ = o.part_;
    caller_ = std::move(o.caller_);
    o.gate_ = nullptr;
  }
  return *this;
}

void PreparationGate::Turn::End() noexcept {
  if (gate_) gate_->endTurn(*this);
  gate_ = nullptr;
}

PreparationGate::Room& PreparationGate::Room::operator=(Room&& o) noexcept {
  if (this != &o) {
    End();
    gate_ = o.gate_;
    bytes_ = o.bytes_;
    part_ = o.part_;
    heavy_ = o.heavy_;
    caller_ = std::move(o.caller_);
    o.gate_ = nullptr;
  }
  return *this;
}

void PreparationGate::Room::End() noexcept {
  if (gate_) gate_->endRoom(*this);
  gate_ = nullptr;
}

bool PreparationGate::Line::callerFits(std::string_view caller, size_t units) const {
  if (caller.empty()) return true;
  auto it = callers.find(caller);
  const size_t has = it == callers.end() ? 0 : it->second.held;
  return has == 0 || has + units <= Callers::ShareOf(capacity);
}

void PreparationGate::Line::hold(std::string_view caller, size_t units) {
  if (!caller.empty()) {
    // A waiter's caller is there already: only a caller taking units at
    // once (which may throw, holding nothing yet) is added.
    auto it = callers.find(caller);
    if (it == callers.end()) it = callers.emplace(std::string(caller), Of{}).first;
    it->second.held += units;
  }
  held += units;
}

void PreparationGate::Line::letGo(std::string_view caller, size_t units) {
  held -= units;
  if (caller.empty()) return;
  auto it = callers.find(caller);
  if (it == callers.end()) return;
  it->second.held -= units;
  if (it->second.held == 0 && it->second.waiting == 0) callers.erase(it);
}

void PreparationGate::take(std::unique_lock<std::mutex>& lk, Line& line, size_t units, const Callers::Ticket* who) {
  const std::string_view caller = who && *who ? std::string_view(who->Key()) : std::string_view();
  if (line.waiting.empty() && line.fits(units) && line.callerFits(caller, units)) {
    line.hold(caller, units);
    return;
  }
  Waiter w(units, caller);
  // What may fail (the caller's entry, the waiter's place) comes before
  // anything is counted.
  auto entry = line.callers.try_emplace(w.caller).first;
  Line::Of& of = entry->second;
  w.round = of.waiting > 0 ? of.round + 1 : line.round;
  w.seq = line.seq;
  const auto at = std::upper_bound(line.waiting.begin(), line.waiting.end(), &w, [](const Waiter* a, const Waiter* b) {
    return a->round != b->round ? a->round < b->round : a->seq < b->seq;
  });
  try {
    line.waiting.insert(at, &w);
  } catch (...) {
    if (of.held == 0 && of.waiting == 0) line.callers.erase(entry);
    throw;
  }
  ++line.seq;
  of.round = w.round;
  ++of.waiting;
  // It may go at once: what waits before it may wait on its caller's part.
  admit(line);
  try {
    Callers::Ticket::WaitFor(who, lk, w.cv, [&] { return w.admitted; });
  } catch (...) {
    // Dropped (its client left, or its caller has too many waiting): what
    // it was given, if anything, goes back, and its place.
    if (w.admitted) {
      give(line, w.caller, w.units);
    } else {
      line.waiting.erase(std::find(line.waiting.begin(), line.waiting.end(), &w));
      if (auto it = line.callers.find(w.caller); it != line.callers.end()) {
        --it->second.waiting;
        if (it->second.held == 0 && it->second.waiting == 0) line.callers.erase(it);
      }
      admit(line);
    }
    throw;
  }
}

void PreparationGate::admit(Line& line) {
  for (size_t i = 0; i < line.waiting.size();) {
    Waiter* w = line.waiting[i];
    // In order: one whose caller holds its part lets the others' pass; a
    // body the line has no room for holds those after it back, so that
    // none waits for ever.
    if (!line.callerFits(w->caller, w->units)) {
      ++i;
      continue;
    }
    if (!line.fits(w->units)) break;
    line.waiting.erase(line.waiting.begin() + static_cast<std::ptrdiff_t>(i));
    line.round = std::max(line.round, w->round);
    if (auto it = line.callers.find(w->caller); it != line.callers.end()) --it->second.waiting;
    line.hold(w->caller, w->units);
    w->admitted = true;
    w->cv.notify_one();
  }
}

void PreparationGate::give(Line& line, std::string_view caller, size_t units) {
  line.letGo(caller, units);
  admit(line);
}

size_t PreparationGate::partOf(size_t bytes) const {
  size_t part = 0;
  while (part < weights_.size() && bytes > weights_[part]) ++part;
  return part;
}

PreparationGate::Turn PreparationGate::Enter(const Room& room, const Callers::Ticket* who) {
  // Its caller's key is copied before anything is taken: once the turn is
  // held, nothing may fail before the Turn that gives it back is whole.
  Turn turn;
  turn.part_ = room.part_;
  if (who && *who) turn.caller_ = who->Key();
  std::unique_lock<std::mutex> lk(mu_);
  take(lk, parts_[turn.part_].turns, 1, who);
  turn.gate_ = this;
  return turn;
}

PreparationGate::Room PreparationGate::Reserve(size_t bytes, const Callers::Ticket* who) {
  Room room;
  room.part_ = partOf(bytes);
  room.bytes_ = bytes;
  if (who && *who) room.caller_ = who->Key();
  // A body waiting for room is part of the burst already: the burst is not
  // over while bodies wait.
  room.heavy_ = burst_.Heavy(bytes);
  burst_.Join(room.heavy_);
  try {
    std::unique_lock<std::mutex> lk(mu_);
    take(lk, parts_[room.part_].room, bytes, who);
  } catch (...) {
    burst_.Leave(room.heavy_);
    throw;
  }
  room.gate_ = this;
  burst_.Held(bytes);
  return room;
}

bool PreparationGate::Fit(Room& room, size_t bytes) {
  if (!room.gate_) return false;
  std::lock_guard<std::mutex> lk(mu_);
  Line& from = parts_[room.part_].room;
  if (bytes <= room.bytes_) {
    give(from, room.caller_, room.bytes_ - bytes);
    room.bytes_ = bytes;
    return true;
  }
  // A body grown past its part is admitted to the part it now belongs to.
  const size_t part = std::max(room.part_, partOf(bytes));
  Line& to = parts_[part].room;
  const bool same = &to == &from;
  const size_t others = same ? to.held - room.bytes_ : to.held;
  if (!to.waiting.empty() || (others != 0 && others + bytes > to.capacity)) return false;
  // Nor past its caller's part, unless it is all its caller holds there.
  if (!room.caller_.empty()) {
    auto it = to.callers.find(room.caller_);
    const size_t mine = (it == to.callers.end() ? 0 : it->second.held) - (same ? room.bytes_ : 0);
    if (mine != 0 && mine + bytes > Callers::ShareOf(to.capacity)) return false;
  }
  if (same) {
    to.hold(room.caller_, bytes - room.bytes_);
  } else {
    to.hold(room.caller_, bytes);
    give(from, room.caller_, room.bytes_);
  }
  burst_.Held(bytes - room.bytes_);
  room.bytes_ = bytes;
  room.part_ = part;
  return true;
}

void PreparationGate::Settle(Room& room, size_t bytes) {
  if (!room.gate_) return;
  std::lock_guard<std::mutex> lk(mu_);
  Line& line = parts_[room.part_].room;
  if (bytes <= room.bytes_) {
    give(line, room.caller_, room.bytes_ - bytes);
  } else {
    line.hold(room.caller_, bytes - room.bytes_);
    burst_.Held(bytes - room.bytes_);
  }
  room.bytes_ = bytes;
}

size_t PreparationGate::Held() const {
  std::lock_guard<std::mutex> lk(mu_);
  size_t n = 0;
  for (const Part& p : parts_) n += p.turns.held;
  return n;
}

size_t PreparationGate::Waiting() const {
  std::lock_guard<std::mutex> lk(mu_);
  size_t n = 0;
  for (const Part& p : parts_) n += p.turns.waiting.size();
  return n;
}

size_t PreparationGate::RoomHeld() const {
  std::lock_guard<std::mutex> lk(mu_);
  size_t n = 0;
  for (const Part& p : parts_) n += p.room.held;
  return n;
}

size_t PreparationGate::RoomWaiting() const {
  std::lock_guard<std::mutex> lk(mu_);
  size_t n = 0;
  for (const Part& p : parts_) n += p.room.waiting.size();
  return n;
}

void PreparationGate::endTurn(Turn& turn) noexcept {
  std::lock_guard<std::mutex> lk(mu_);
  give(parts_[turn.part_].turns, turn.caller_, 1);
}

void PreparationGate::endRoom(Room& room) noexcept {
  {
    std::lock_guard<std::mutex> lk(mu_);
    give(parts_[room.part_].room, room.caller_, room.bytes_);
  }
  // The body's part of the burst is over; the give-back the burst's end
  // asks for runs elsewhere, never under the server lock a room often ends
  // under.
  burst_.Leave(room.heavy_);
}

}  // namespace runtime
