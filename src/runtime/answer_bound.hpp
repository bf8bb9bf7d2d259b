// The bound on what large answers hold, for each caller and in all, and the
// wait of a read whose large answer finds no room in it.
//
// A caller is one user from one peer (Callers::Key), keyed as Callers keys it. A
// large answer (Large: over kFreeBytes) counts from the moment it is
// admitted until its peer has taken its bytes (or its connection ends):
// what was known of it when admitted, then, once its value is weighed, its
// value and its bytes while they are made, then its bytes alone. A
// caller's answers count in all at most its part (half the bound), so
// however much one caller's readers hold, the others keep the other half.
//
// A read runs at once, as any request does: its size is learnt by building
// it. While its caller has no room (LargeMayGo false), its builders stop as
// soon as the answer is known to be large (AnswerRoom), so learning that it
// must wait costs about a small answer's building. Under the server lock,
// once its answer is built, the road asks (Share::Admit): a small answer
// always goes, whoever fills the bound, so a small read never waits for
// anyone's reader. A large one goes while its caller holds less than its
// part, all answers less than the whole, none of its caller's reads waits
// before it, and no answer of its caller admitted before it is still to be
// weighed; it counts at once what is known of it then (all its bytes when
// they are made already, as a kept answer's are, else the first of them).
// Otherwise the road takes the read back whole (its twin clock step with
// it: it never ran) and it waits for room holding nothing of its answer
// (Share::Wait), in the order its caller's reads came, then runs again. So
// what one caller holds is its part and the answer admitted last while it
// had room.
//
// A wait ends refused only when the answers it waits on stand still for
// Limits::stall: its caller's own when its caller holds its part, else
// (the whole is full of other callers' answers) every caller's. An answer
// moves when it is admitted, counted, made or given back, and when a slice
// of its bytes is written; a small answer or a refusal never moves. A
// caller whose answers are being read is never refused however many reads
// it sends at once; one whose readers do not read is refused within about
// the stall. A read refused never ran, so its caller may ask again.
//
// Anything but a read (a change, whose answer was made under the server
// lock and acknowledges what it did) never waits: its answer is counted,
// like any other, and goes at once.
//
// Thread-safety: all members may be called from any thread; a Share belongs
// to one request's thread, but for Moved, which the listener's watchdog may
// call too while the share's answer is being written (nothing else of the
// share changes meanwhile).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/callers.hpp"

namespace runtime {

// The message of a read refused for want of room.
inline constexpr std::string_view kAnswersBusy = "too many answer bytes in flight, try again later";

class AnswerBound {
  struct Caller;
  struct Waiter;

 public:
  struct Limits {
    // What large answers hold together; a caller's part is half of it.
    uint64_t memory = uint64_t{128} << 20;
    // How long the answers a read waits on may stand still before it is
    // refused.
    std::chrono::milliseconds stall = std::chrono::seconds(2);
    // What the request bodies one caller's waiting reads keep (to run them
    // again) may hold together: a read whose body would take them past it
    // is refused at once, so that however many reads a caller leaves
    // waiting, the other callers' bodies keep the rest of their bound.
    uint64_t waitingBodies = UINT64_MAX;
  };
  // An answer of at most this many bytes is small: never counted, and it
  // never waits. A connection holds one answer at a time, so these hold at
  // most this much for each connection.
  static constexpr uint64_t kFreeBytes = 64 * 1024;
  static constexpr bool Large(uint64_t bytes) { return bytes > kFreeBytes; }

  explicit AnswerBound(const Limits& limits);
  AnswerBound(const AnswerBound&) = delete;
  AnswerBound& operator=(const AnswerBound&) = delete;

  // One request's part in the bound, given back when it is destroyed.
  class Share {
   public:
    Share(AnswerBound& bound, std::string caller) : b_(bound), caller_(std::move(caller)) {}
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Under the server lock, before a read's answer is built: whether a
    // large answer would go now (Admit), so that its building need not go
    // on once the answer is known to be large.
    bool LargeMayGo();
    // A read's answer is built (under the server lock), and holds at least
    // `bytes` (`whole`: all of them, its bytes being made already; else what
    // was counted of them): whether it may go. A small one always may.
    // False: the read is to be taken back and Wait.
    // Throws std::bad_alloc when there is no memory to count its caller.
    bool Admit(uint64_t bytes, bool whole = true);
    // A read taken back waits for room, holding no lock and keeping a
    // request body of `body` bytes; true when it may run again (its next
    // Admit comes before the reads of its caller that came after it), false
    // when it is refused (the bound is closed, its body would take its
    // caller's waiting bodies past Limits::waitingBodies, or the answers it
    // waits on stood still past the stall). It waits as one of `who`'s
    // waiting requests, when given: throws CallerBusy when its caller has
    // as many waiting as it may, ClientGone once its client has left (as
    // any refusal, it gives its place up first).
    bool Wait(uint64_t body = 0, const Callers::Ticket* who = nullptr);
    // The answer's value is weighed (after the server lock): from now on it
    // holds `making` bytes in place of what its admission counted (a small
    // answer holds nothing the bound counts). Never waits.
    void Count(uint64_t bytes, uint64_t making);
    // The answer's bytes are made: it holds them alone.
    void Made(uint64_t bytes);
    // Some of the answer's bytes were written.
    void Moved() noexcept;

   private:
    friend class AnswerBound;
    Caller& caller();
    void end() noexcept;

    AnswerBound& b_;
    const std::string caller_;
    Caller* mine_ = nullptr;  // while the share counts with its caller
    bool admitted_ = false;   // admitted, its answer not weighed yet
    bool partly_ = false;     // and counted in part
    bool first_ = false;      // let out of its caller's line, not admitted yet
    uint64_t held_ = 0;
  };

  // Ends every wait, refused, and refuses every later one (a shutdown:
  // the connections are being cut).
  void Close();

  // What the bound counts now: for one caller, and in all.
  struct Counts {
    uint64_t held = 0;
    size_t admitted = 0;  // large answers admitted, not weighed yet
    size_t waiting = 0;
    int64_t moved = 0;    // when an answer last moved (steady clock nanoseconds)
    uint64_t bodies = 0;  // what the bodies of the waiting reads hold
  };
  Counts Of(const std::string& caller) const;
  Counts All() const;

 private:
  // A caller's answers under way.
  struct Caller {
    uint64_t held = 0;
    size_t admitted = 0;
    size_t partly = 0;    // of those, counted in part
    size_t released = 0;  // reads let out of its line, not admitted yet
    size_t shares = 0;
    uint64_t bodies = 0;  // what the bodies of its waiting reads hold
    std::deque<Waiter*> line;  // its reads waiting, in the order they came
    // When one of its answers last moved (steady clock nanoseconds);
    // written without the lock as bytes go out.
    std::atomic<int64_t> moved{0};
  };

  uint64_t part() const;
  // Whether a caller's next large answer may go: its answers hold less than
  // its part, all less than the whole, and none of them is counted in part
  // (mu_ held; so are the rest).
  bool room(const Caller& c) const;
  // When the answers a read of c waits on last moved.
  int64_t lastMoved(const Caller& c, int64_t since, int64_t now) const;
  // Ends a share's being admitted and not counted.
  void settle(Share& s, Caller& c);
  // A share let out of its caller's line gives its place up: the next of
  // the line may go.
  void release(Share& s, Caller& c);
  // Adds n to what a caller's answers hold, and its part of that to what
  // all hold.
  void add(Caller& c, int64_t n);
  // An answer of c moved.
  void stamp(Caller& c);
  void wakeLine(const Caller& c);
  void wakeAll();

  const Limits limits_;
  mutable std::mutex mu_;  // guards the rest
  std::map<std::string, Caller, std::less<>> callers_;  // those with a share under way
  std::atomic<size_t> live_{0};  // callers_.size(), read without the lock
  uint64_t all_ = 0;  // what all callers' answers count
  size_t admitted_ = 0;
  size_t waiting_ = 0;  // reads waiting for room
  // When any answer last moved; written without the lock as bytes go out.
  std::atomic<int64_t> moved_{0};
  bool open_ = true;
};

}  // namespace runtime
