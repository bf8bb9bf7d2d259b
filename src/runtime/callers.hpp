// Who a request is, and what each caller holds of what all requests share.
//
// A caller is a user the world knows, from one peer: its login as the twin
// resolves it (without case; no acting header is the default user) and the
// peer's address, resolved once from the request's head. Requests that name
// no user the world knows are, from one peer, one caller together
// (kUnknownLogin), so made-up names buy nothing. Every bound kept per
// caller uses that one key: the connections, the answers' room, the
// bodies' bytes, the preparation turns and room, the lines to the server
// lock, and the requests under way and waiting, so that a user who spells
// its login two ways is still one caller, and one caller's requests never
// take more than its share (ShareOf) of anything from the others.
//
// A request holds a Ticket from its head to its end. Whatever it waits for
// (room for its answer, its caller's turn for the lock, a preparation turn
// or room), it waits as its ticket's, through one wait (Ticket::Await):
// the ticket counts it among its caller's waiting requests (past
// Limits::waiting the caller's own request is refused at once, CallerBusy),
// and a request that really waits looks at its client after each wait of
// its own: a client that has closed its connection ends the wait
// (ClientGone), the request is dropped unbuilt and what it held goes back
// at once. A request that goes straight through is never looked at, so a
// client that half-closes its connection after sending still gets its
// answer.
//
// Thread-safety: all members may be called from any thread; a Ticket
// belongs to its request's thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace runtime {

// The message of a request refused because its caller already has too
// many requests under way or waiting.
inline constexpr std::string_view kCallerBusy = "too many requests of this caller under way, try again later";

// The login of every request from one peer that names no user the world
// knows: no user's login is empty.
inline constexpr std::string_view kUnknownLogin = "";

// Thrown where a waiting request finds its client gone: the road drops it
// unanswered. Not a std::exception, so that no handler takes it for a
// failure of its own.
struct ClientGone {};
// Thrown where a request would wait while its caller already has as many
// waiting as it may: the road answers it 503 (kCallerBusy), unrun.
struct CallerBusy {};

// Whether a request's client is still there to read its answer.
class ClientProbe {
 public:
  virtual ~ClientProbe() = default;
  // True once the client has closed its connection (or the connection
  // failed). Cheap enough to ask a few times a second.
  virtual bool Gone() noexcept = 0;
};

class Callers {
  struct Record;

 public:
  struct Limits {
    // Requests of one caller under way at once (its connections' requests
    // from head to the last byte of their answers, Ticket::Answered): past
    // it its next is answered 503 at its head.
    size_t requests = 512;
    // Requests of one caller waiting at once, wherever they wait.
    size_t waiting = 128;
    // The bytes of large request bodies one caller's requests may hold.
    uint64_t bodyBytes = uint64_t{512} << 20;
  };
  // How often a waiting request looks at its client.
  static constexpr std::chrono::milliseconds kLookEvery{50};

  // What one caller may hold of anything all callers share (connections,
  // requests under way, large bodies' bytes, answer memory, preparation
  // turns and room): half of it, and at least one, so that no caller takes
  // the whole from the others.
  template <class T>
  static constexpr T ShareOf(T whole) {
    return std::max<T>(whole / 2, 1);
  }

  explicit Callers(const Limits& limits);
  Callers(const Callers&) = delete;
  Callers& operator=(const Callers&) = delete;

  // The key of a caller: the peer's address and the resolved login (kept to
  // a few hundred bytes; kUnknownLogin for a name the world does not know).
  static std::string Key(std::string_view peer, std::string_view login);

  // The lines a caller's requests take, one request at a time, on their way
  // to the server lock: reads of a caller with no room for their answers,
  // and the bodies of each preparation part but the smallest.
  static constexpr size_t kLines = 4;
  static constexpr size_t kAnswerLine = 0;

  class Ticket {
   public:
    Ticket() = default;
    ~Ticket();
    Ticket(Ticket&& o) noexcept;
    Ticket& operator=(Ticket&& o) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    explicit operator bool() const { return rec_ != nullptr; }
    const std::string& Key() const;
    // The request's answer is out, all but what its last write hands over:
    // from now on it no longer counts among its caller's requests under
    // way (Limits::requests), though the ticket lives on while its
    // connection finishes with it. Called before that last write, so that
    // a client that has read the answer whole never finds it still
    // counted. Once only; later calls do nothing.
    void Answered() noexcept;
    // Answered too soon: the answer did not reach its client after all (the
    // socket could not take it at once), so the request counts as under way
    // again, past its caller's share if another came meanwhile, until
    // Answered is said once more.
    void UnderWayAgain() noexcept;
    // Whether the request's client has gone (false without a probe).
    bool Gone() const noexcept { return probe_ && probe_->Gone(); }

    // Counts the request among its caller's waiting ones while it lives.
    // Throws CallerBusy when the caller already has Limits::waiting.
    class Waiting {
     public:
      explicit Waiting(const Ticket* t);
      ~Waiting();
      Waiting(const Waiting&) = delete;
      Waiting& operator=(const Waiting&) = delete;

     private:
      const Ticket* t_;
    };

    // The one wait of a request, on cv (its mutex held by lk, on entry and
    // on return) until ready() holds. ready() is asked at once, then after
    // each wake (kLookEvery at the longest). A request that has waited
    // looks at its client after each wait of its own, the last included,
    // before ready() is asked again: the client is looked at without lk (a
    // look is a system call, and the door's other waiters need the lock).
    // True once ready() holds; false when the client went while the request
    // waited. A request that never waits is never looked at. Without a
    // ticket it just waits. It counts nothing: the door counts its waiter.
    // A template, so that waiting allocates nothing: a door counts its
    // waiter before it waits, and a wait that could fail to begin would
    // leave that count behind.
    template <class Ready>
    static bool Await(const Ticket* t, std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Ready&& ready) {
      const bool looks = t && t->probe_;
      for (bool waited = false;; waited = true) {
        if (waited && looks) {
          lk.unlock();
          const bool gone = t->Gone();
          lk.lock();
          if (gone) return false;
        }
        if (ready()) return true;
        cv.wait_for(lk, kLookEvery);
      }
    }

    // Await as one of the caller's waiting requests (Waiting), unless
    // ready() holds at once. Throws ClientGone (the client left while it
    // waited) or CallerBusy (too many waiting); lk is held again either way.
    static void WaitFor(const Ticket* t, std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                        const std::function<bool()>& ready);

    // The caller's line `i` (one request at a time), held while it lives.
    class Line {
     public:
      Line() = default;
      ~Line() { Leave(); }
      Line(Line&& o) noexcept : t_(o.t_), i_(o.i_) { o.t_ = nullptr; }
      Line& operator=(Line&& o) noexcept;
      void Leave() noexcept;

     private:
      friend class Ticket;
      const Ticket* t_ = nullptr;
      size_t i_ = 0;
    };
    // Takes the caller's line i, waiting for it in the order they came,
    // as one of the caller's waiting requests. Throws as WaitFor; a request
    // dropped lets the next in the line take it.
    Line Take(size_t i) const;

    // Grows what the caller's large bodies hold by n: false, nothing
    // changed, when that passes Limits::bodyBytes.
    bool HoldBody(uint64_t n) const;
    void LetBodyGo(uint64_t n) const noexcept;

   private:
    friend class Callers;
    Callers* c_ = nullptr;
    Record* rec_ = nullptr;
    ClientProbe* probe_ = nullptr;
    bool underWay_ = false;  // counted among its caller's requests under way
  };

  // A request's ticket; an empty one (falsy) when its caller already has
  // Limits::requests under way, which its request is answered 503 for.
  Ticket Enter(std::string key, ClientProbe* probe);

  // What one caller holds now (zeros for one with nothing under way).
  struct Counts {
    size_t requests = 0;
    size_t waiting = 0;
    uint64_t bodyBytes = 0;
  };
  Counts Of(std::string_view key) const;
  // Callers with a ticket alive.
  size_t Live() const;

 private:
  struct LineState {
    bool held = false;
    std::deque<std::condition_variable*> waiting;
  };
  struct Record {
    std::string key;
    size_t tickets = 0;   // alive; the record goes with the last
    size_t requests = 0;  // of those, under way
    size_t waiting = 0;
    std::atomic<uint64_t> bodyBytes{0};
    LineState lines[kLines];
  };
  void leave(Record* r, bool underWay) noexcept;

  const Limits limits_;
  mutable std::mutex mu_;  // guards callers_ and every Record's counts and lines
  std::map<std::string, std::unique_ptr<Record>, std::less<>> callers_;
};

}  // namespace runtime
