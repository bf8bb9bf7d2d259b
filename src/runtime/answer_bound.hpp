// The bound on what large answers hold, for each caller and in all, and the
// turns a caller's reads take for it.
//
// A caller is a peer's address and the acting user its request names. A
// large answer (over kFreeBytes) counts what it holds from the moment its
// value is built until its peer has taken its bytes (or its connection
// ends): its value and its bytes while they are made, then its bytes alone.
// A caller's answers count in all at most its part (half the bound), so
// however much one caller's readers hold, the others keep the other half.
//
// A read asks for its turn before its value is built (Share::Enter), holding
// nothing of its answer while it waits: it is let in, in the order its
// caller's reads came, once its caller holds less than its part and the
// bound less than its whole. A read let in looks again once it holds the
// server lock (Share::Keep), since the reads let in beside it may have been
// built and counted meanwhile: without room now, or while one of them has
// built an answer of a MiB or more not yet counted, it gives its turn back
// and waits again, first in its caller's line, holding nothing. So what one caller
// holds is its part and the answers of the reads that were built while it
// had room, at most.
//
// A read whose request holds what it prepared before the lock (a GraphQL
// document, read and checked) asks before preparing it, and a caller has at
// most Limits::preparedReads of those let in whose preparations are heavy
// (over kLightPreparation) or not done yet, and not yet counted: what its
// documents hold while they wait for the lock, or wait again, is bounded
// too, while its light ones go on as plain reads do. A plain read waiting
// behind documents that wait only for such a slot passes them.
//
// A wait ends refused only when the caller's earlier answers have not moved
// for Limits::stall: none was let in, past its preparation and not yet
// counted (it is waiting for the server lock or being built), none made or
// given back, no byte of one written. A caller whose answers are being read
// is let in however many reads it sends at once; one whose readers do not
// read is refused within about the stall. A read refused changed nothing, so its caller may ask
// again.
//
// Anything but a read (a change, whose answer was made under the server
// lock and acknowledges what it did) never waits: its answer is counted and
// goes at once.
//
// Thread-safety: all members may be called from any thread; a Share belongs
// to one request's thread.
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
    // How long a caller's answers may stand still before its waiting reads
    // are refused.
    std::chrono::milliseconds stall = std::chrono::seconds(2);
    // Reads of one caller let in with what they prepare, not yet counted.
    size_t preparedReads = 2;
  };
  // An answer of at most this many bytes is never counted: a connection
  // holds one answer at a time, so these hold at most this much for each
  // connection.
  static constexpr uint64_t kFreeBytes = 64 * 1024;
  // An answer this large, built and not yet counted, holds its caller's
  // other reads at the lock (Share::Built).
  static constexpr uint64_t kBuildingBytes = 1 << 20;
  // A preparation that holds at most this much is light (Share::Prepared).
  static constexpr uint64_t kLightPreparation = 1 << 20;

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

    // A read's turn, taken before its value is built (`prepares`: and
    // before its body is prepared): false when it is refused (the bound is
    // closed, or its caller's answers stood still past the stall). Throws
    // std::bad_alloc when there is no memory to count it.
    bool Enter(bool prepares = false);
    // A read let in, once it holds the server lock and before its value is
    // built: false when its caller has no room now, and the turn is given
    // back (the next Enter waits first in the caller's line).
    bool Keep();
    // A read let in that prepares has prepared, holding `bytes` until its
    // request is done with them: a light one no longer counts among its
    // caller's preparedReads.
    void Prepared(uint64_t bytes);
    // A read let in has built its value, under the server lock: `large`
    // when its answer's bytes reach kBuildingBytes. Until it is counted,
    // the caller's other reads let in give their turns back at the lock, as
    // its room may be gone once it counts; smaller answers built beside
    // each other hold none up.
    void Built(bool large);
    // The answer's value is built: from now on it holds `making` bytes
    // (a small answer, of at most kFreeBytes, holds nothing the bound
    // counts, and its read is settled when the share ends). Never waits.
    void Count(uint64_t bytes, uint64_t making);
    // The answer's bytes are made: it holds them alone.
    void Made(uint64_t bytes);
    // Some of the answer's bytes were written.
    void Moved() noexcept;

   private:
    friend class AnswerBound;
    void end() noexcept;

    AnswerBound& b_;
    const std::string caller_;
    Caller* mine_ = nullptr;  // while the share counts with its caller
    bool pending_ = false;           // let in, its answer not counted yet
    bool moving_ = false;            // and past its preparation
    bool first_ = false;             // gave its turn back: it waits first in line
    bool preparing_ = false;         // let in with what it prepares, not yet counted
    bool building_ = false;          // built a large answer, not yet counted
    uint64_t held_ = 0;
  };

  // Ends every wait, refused, and refuses every later one (a shutdown:
  // the connections are being cut).
  void Close();

  // What the bound counts now: for one caller, and in all.
  struct Counts {
    uint64_t held = 0;
    size_t pending = 0;
    size_t waiting = 0;
  };
  Counts Of(const std::string& caller) const;
  Counts All() const;

 private:
  // A caller's answers under way.
  // What a read let in looks at again under the server lock (held,
  // building, all_, open_) is written under mu_ and may be read without
  // it: that look takes mu_ only when it finds no room.
  struct Caller {
    std::atomic<uint64_t> held{0};
    size_t pending = 0;
    size_t moving = 0;     // of those, past their preparation (waiting for the lock, or built)
    size_t preparing = 0;  // of those let in with what they prepare (waiting again included)
    std::atomic<size_t> building{0};  // reads that built a large answer, not yet counted
    size_t shares = 0;
    std::deque<Waiter*> line;  // its reads waiting, in the order they came
    // When one of its answers last moved (steady clock nanoseconds); written
    // without the lock as bytes go out.
    std::atomic<int64_t> moved{0};
  };

  uint64_t part() const;
  // Whether a caller has room for a read let in: its answers hold less than
  // its part, all less than the whole, and none of its reads has built a
  // large answer not yet counted (mu_ held; so are the next three).
  bool room(const Caller& c) const;
  // Whether a read that prepares may take a slot to prepare in.
  bool slotFree(const Caller& c) const;
  // Whether the read waiting as w (null: one that just came) may go now.
  bool mayGo(const Caller& c, const Waiter* w, bool needsSlot) const;
  // Ends a share's being let in and not counted; one that gives its turn
  // back keeps its slot, as it still holds what it prepared.
  void settle(Share& s, Caller& c, bool keepSlot = false);
  // Wakes the waiters of one caller, or of all (mu_ held).
  void wakeLine(const Caller& c);
  // Adds n to what a caller's answers hold, and its part of that to what
  // all hold (mu_ held).
  void add(Caller& c, int64_t n);
  void wakeAll();

  const Limits limits_;
  mutable std::mutex mu_;  // guards the rest
  std::map<std::string, Caller, std::less<>> callers_;  // those with a share under way
  std::atomic<uint64_t> all_{0};  // what all callers' answers count
  size_t pending_ = 0;   // reads let in whose answers are not counted yet
  size_t waiting_ = 0;   // reads waiting for their turn
  std::atomic<bool> open_{true};
};

}  // namespace runtime
