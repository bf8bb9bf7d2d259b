// The activity log (every request, effect and control operation, stamped with
// twin time), the egress log (the effects handlers emit, numbered in order)
// and the event printer that writes one line per activity event.
//
// Thread-safety: each log has a small lock of its own that guards only its own
// fields and is never held while calling out. They may be used with or without
// the server lock held; neither takes the server lock.
#pragma once

#include "json/json.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace runtime {

struct Event {
  int64_t Seq = 0;
  std::string Kind;  // "request", "effect" or "control"
  std::string At;    // RFC 3339 with up to nine fractional digits
  json::Object Data;  // left out when empty; owned (never aliases the world)

  Event() = default;
  Event(const Event& o) : Seq(o.Seq), Kind(o.Kind), At(o.At), Data(json::Copy(o.Data)) {}
  Event(Event&&) noexcept = default;
  Event& operator=(const Event&) = delete;
  Event& operator=(Event&&) noexcept = default;
  // Its data may hold a value as deep as the reader allows.
  ~Event() { json::Dispose(Data); }

  // {"seq", "kind", "at", "data"?} in that order.
  json::Object ToJSON() const;
};

// The set of event classes the printer shows.
struct PrintScope {
  bool priv = false, pub = false, writes = false, reads = false, control = false;
  bool Empty() const { return !priv && !pub && !writes && !reads && !control; }
  std::string String() const;
  // Every class.
  static PrintScope All() { return {true, true, true, true, true}; }
};

// What a printed line shows at most: a longer line is cut (formatEvent), and
// so is each value it shows (printedValue).
inline constexpr size_t kPrintedLineBytes = 400;
inline constexpr size_t kPrintedValueBytes = 80;

// The start of a text (a request's method or path) as far as a printed line
// can show it: what an event keeps of what a caller sent.
std::string_view ShownInLine(std::string_view text);
// An event's payload (msg: its "msg" member alone when that is a non-empty
// object, as an effect's line shows it) or detail as far as its line shows
// it: the members a line reaches, each value that holds more than a KiB
// kept as the start of its printed text that the line cuts alike. The line is the same as the whole object's;
// what a caller put in it (a comment's body, a list it sent) stays behind.
json::Object PrintedMembers(const json::Object& o, bool msg);

// An event as the activity log holds it: whole, or a request's record whose
// place is taken and whose status is not filled in yet (ActivityLog::Reserve).
// Nothing reads an event before it is whole, and nothing changes it after
// but that fill, which allocates nothing.
struct LoggedEvent {
  explicit LoggedEvent(Event e);
  Event event;
  // What it holds (its block, its texts, its data), weighed once as it is
  // made: the log and its queues bound what they keep by it.
  size_t bytes = 0;
  std::atomic<bool> whole{true};
  // Offered to a subscriber's queue: written under the log's lock as the
  // event takes its place, and read by the thread that placed it (Fill) or
  // under that lock.
  bool queued = false;
};

// A bounded queue of events for one subscriber; offers never wait.
//
// Events come out in the order they took their places, so an event not
// whole yet (a request whose answer is being made) holds back those behind
// it. Those are the twin's to hold, not the reader's: they never count
// against the queue's `cap` events, which bound only what was ready to be
// taken when it came (so only a reader that falls behind by that many loses
// events), and are bounded on their own by `heldBytes` of what they hold.
// A queue finished (a stop whose grace is over) waits for nothing: an event
// not whole yet is left out, and those behind it come out.
class EventQueue {
 public:
  // What events held behind one not whole yet may hold together.
  static constexpr size_t kHeldBytes = size_t{32} << 20;
  explicit EventQueue(size_t cap, size_t heldBytes = kHeldBytes) : cap_(cap), heldCap_(heldBytes) {}
  // False when the queue has no room for it or is closed (the event is
  // missed). Called under the log's lock.
  bool Offer(const std::shared_ptr<const LoggedEvent>& e);
  // Blocks until the oldest event is whole, or the queue is closed and
  // empty, or abandoned (then null).
  std::shared_ptr<const Event> Take();
  // Blocks as Take does, then hands out every event that is whole in a row
  // from the oldest on, at most `max`: none once the queue has ended.
  std::vector<std::shared_ptr<const Event>> TakeSome(size_t max);
  // No more events come: Take hands out what the queue holds, then null.
  void Close();
  // Closes the queue, and from now on Take leaves out every event not whole
  // yet: it hands out the whole ones the queue holds, in order, then null.
  void Finish();
  // Take returns null from now on, whatever the queue still holds (a
  // reader that can wait no longer).
  void Abandon();
  // An event the queue holds became whole.
  void Wake(const LoggedEvent* e);

  // What the queue holds: events ready when they came, and the bytes of
  // those held behind one not whole yet.
  size_t Ready() const;
  size_t HeldBytes() const;

 private:
  struct Entry {
    std::shared_ptr<const LoggedEvent> e;
    size_t held = 0;  // the bytes it holds when it came held back; 0 otherwise
  };
  std::shared_ptr<const Event> takeLocked();
  // Takes the oldest entry out of the counts and the queue.
  void popLocked() noexcept;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> q_;
  std::vector<const LoggedEvent*> unfilled_;  // those in q_ not whole yet
  size_t ready_ = 0;
  size_t held_ = 0;
  size_t cap_;
  size_t heldCap_;
  bool closed_ = false;
  bool finished_ = false;
  bool abandoned_ = false;
};

class ActivityLog {
 public:
  // An event made ready to be added: everything it needs is allocated, so
  // adding it (Place) cannot fail. Adding is what numbers it.
  class Pending {
   public:
    // The event, to complete before it is added.
    Event* event() const { return entry_ ? &entry_->event : nullptr; }

   private:
    friend class ActivityLog;
    std::shared_ptr<LoggedEvent> entry_;
    std::list<std::shared_ptr<const LoggedEvent>> node_;  // holds entry_ alone
  };

  // An event that has taken its place in the log (Reserve) but is not whole
  // yet: Fill makes it so. One never filled is made whole as it stands when
  // this goes.
  class Reserved {
   public:
    Reserved() = default;
    Reserved(Reserved&& o) noexcept : log_(o.log_), entry_(std::move(o.entry_)) {
      o.log_ = nullptr;
      gone_.splice(gone_.end(), o.gone_);
    }
    Reserved& operator=(Reserved&& o) noexcept;
    Reserved(const Reserved&) = delete;
    Reserved& operator=(const Reserved&) = delete;
    ~Reserved();
    explicit operator bool() const { return entry_ != nullptr; }
    // The event, to complete before it is filled: nothing reads it before.
    Event* event() const { return entry_ ? &entry_->event : nullptr; }

   private:
    friend class ActivityLog;
    ActivityLog* log_ = nullptr;
    std::shared_ptr<LoggedEvent> entry_;
    // The oldest event its place pushed out of the log, let go with this
    // rather than where the place was taken (under the server lock).
    std::list<std::shared_ptr<const LoggedEvent>> gone_;
  };

  // What the events kept may hold together, besides their count: the
  // oldest go first past it (the newest always stays). A log of 1,000
  // requests holds about 1 MiB.
  static constexpr size_t kMaxBytes = size_t{4} << 20;
  explicit ActivityLog(size_t max = 1000, size_t maxBytes = kMaxBytes) : max_(max), maxBytes_(maxBytes) {}
  void Append(std::string kind, std::string at, json::Object data);
  static Pending Prepare(std::string kind, std::string at, json::Object data);
  // Adds a prepared event. A subscriber whose queue has no room (full, or
  // no memory) misses it, as a slow one does.
  void Place(Pending&& p) noexcept;
  // Adds a prepared event that is not whole yet: it is numbered and takes
  // its place in the log and in the queue of every subscriber whose scope
  // holds it now, in the order of what is added, and is read (Events, a
  // subscriber) once it is filled.
  Reserved Reserve(Pending&& p) noexcept;
  // Makes the reserved event whole (once only), completed as it stands.
  void Fill(Reserved& r) noexcept;
  // Sets an integer member the reserved event's data already has (so
  // nothing is allocated) and makes the event whole.
  void Fill(Reserved& r, std::string_view key, int64_t value) noexcept;
  // A queue of 256 events that gets the events of the scope's classes, and
  // its cancel function (runs once).
  std::pair<std::shared_ptr<EventQueue>, std::function<void()>> Subscribe(const PrintScope& scope = PrintScope::All());
  void Clear();
  // Empties the log and adds the prepared events, in order, as one change:
  // what a new world recorded while it was built, once it stands.
  void Restart(std::vector<Pending>&& events) noexcept;
  // The events the log holds that are whole, oldest first.
  std::vector<Event> Events() const;
  // What the events it keeps hold (LoggedEvent::bytes, and their places).
  size_t Bytes() const;

 private:
  struct Subscriber {
    std::shared_ptr<EventQueue> queue;
    PrintScope scope;
  };
  // Adds the event; what it pushes out of the log goes into `gone` when
  // given (to be let go later), else here.
  void placeLocked(Pending& p, std::list<std::shared_ptr<const LoggedEvent>>* gone = nullptr) noexcept;
  void clearLocked() noexcept;
  // Makes a reserved event whole and wakes the subscribers that hold it.
  void makeWhole(LoggedEvent& e) noexcept;

  mutable std::mutex mu_;
  // A list, so that an event made ahead is added by moving its node in.
  std::list<std::shared_ptr<const LoggedEvent>> events_;
  int64_t seq_ = 0;
  size_t max_;
  size_t maxBytes_;
  size_t bytes_ = 0;
  std::vector<Subscriber> subs_;
};

struct EgressEvent {
  int64_t Seq = 0;
  std::string Effect;
  std::string Type;
  std::string Owner;     // left out when empty
  json::Object Payload;  // left out when empty

  EgressEvent() = default;
  EgressEvent(int64_t seq, std::string effect, std::string type, std::string owner)
      : Seq(seq), Effect(std::move(effect)), Type(std::move(type)), Owner(std::move(owner)) {}
  EgressEvent(const EgressEvent& o)
      : Seq(o.Seq), Effect(o.Effect), Type(o.Type), Owner(o.Owner), Payload(json::Copy(o.Payload)) {}
  EgressEvent(EgressEvent&&) noexcept = default;
  EgressEvent& operator=(const EgressEvent&) = delete;
  EgressEvent& operator=(EgressEvent&&) noexcept = default;
  // Its payload may hold a value as deep as the reader allows.
  ~EgressEvent() { json::Dispose(Payload); }

  // {"seq", "effect", "type", "owner"?, "payload"?} in that order.
  json::Object ToJSON() const;
};

// The effects emitted, numbered in order. Each is kept as its encoded text
// (a payload may carry whole records, and its tree costs several times its
// text), and what the log keeps is bounded twice: by the retention count
// (trimmed in batches, as the count setting says) and by a ceiling on the
// bytes it holds, past which the oldest effects go first. Below the ceiling
// the count alone decides, so a long run without a reset holds steady.
class EgressLog {
  struct Stored;

 public:
  using EmitHook = std::function<void(int64_t seq, const std::string& effect, const std::string& type,
                                      const std::string& owner, const json::Object& payload)>;

  static constexpr size_t kDefaultMaxBytes = size_t{64} << 20;

  // An effect made ready to be kept: its text is encoded and its place
  // allocated, so that keeping it (Place) cannot fail. Keeping it is what
  // numbers it.
  class Pending {
    friend class EgressLog;
    std::list<Stored> node_;  // the effect alone
  };

  void EmitFor(std::string owner, std::string effect, std::string type, json::Object payload);
  static Pending Prepare(std::string owner, std::string effect, std::string type, const json::Object& payload);
  // Keeps a prepared effect, with no call to the emit hook; returns its
  // sequence number.
  int64_t Place(Pending&& p) noexcept;
  void SetRetain(int64_t n);
  int64_t Retain() const;
  // The ceiling on the bytes the kept effects hold (0: none).
  void SetMaxBytes(size_t n);
  // What the kept effects hold now, in bytes, and how many there are.
  size_t Bytes() const;
  size_t Count() const;
  int64_t Len() const;
  std::pair<std::vector<EgressEvent>, int64_t> EventsSince(int64_t seq) const;
  void Clear();
  void SetOnEmit(EmitHook hook);

  // Every effect kept and the numbering, taken out whole: a new world is
  // built beside an emptied log, and the log it found is put back if that
  // fails.
  class Contents {
    friend class EgressLog;
    std::list<Stored> events;
    int64_t next = 0;
    int64_t base = 0;
    size_t bytes = 0;
  };
  // Leaves the log empty, as Clear does, and hands out what it held.
  Contents TakeContents() noexcept;
  // Makes the contents taken out the log's again; what it held is dropped.
  void PutBack(Contents&& kept) noexcept;

 private:
  void dropOldest() noexcept;

  mutable std::mutex mu_;
  // A list, so that an effect made ahead is kept by moving its node in.
  std::list<Stored> events_;
  int64_t next_ = 0;
  int64_t base_ = 0;
  int64_t retain_ = 0;
  size_t maxBytes_ = kDefaultMaxBytes;
  size_t bytes_ = 0;
  EmitHook onEmit_;
};

struct EgressLog::Stored {
  std::string effect;
  std::string type;
  std::string owner;
  // The payload's encoding in its own key order ("" for an empty one); a
  // payload that cannot be encoded (a non-finite number) is kept whole.
  std::string text;
  std::shared_ptr<const json::Object> whole;
  size_t Bytes() const;
};

// Parses "on", "off", "all" or a comma list of classes; error text otherwise.
std::optional<PrintScope> ParsePrintScope(std::string_view text, std::string* err);

// The class of an event: "private", "public", "reads", "writes" or "control".
std::string EventClass(const Event& e);

// One printed line of an event (without newline): one line of the twin's,
// whatever it shows of what a caller sent. Its own words (the kind, the
// separators, a request's status and duration) stand as they are; every
// text the event carries (its time, a method, a path, an effect's type,
// owner and members, a control operation and its detail, keys and values
// alike) is escaped: the backslash, the controls (C0, DEL and C1) and the
// blank as \\, \n, \r, \t or \xNN, each byte that begins no valid UTF-8
// sequence as \xNN, and each character that could hide or move text or pass
// for a blank (every space and separator, the format characters, those
// drawn as nothing) and the cut mark "…" as \uNNNN or \UNNNNNNNN; other valid
// UTF-8 stands as it is, so un-escaping a text gives back what it was made
// of. A raw "…" is always a cut: a value longer than kPrintedValueBytes
// keeps its longest start of whole characters within one byte less, and a
// line longer than kPrintedLineBytes is cut inside its texts to the longest
// start of whole characters and escapes that leaves room, within one byte
// less, for a request's status and duration, which follow the mark whole.
std::string formatEvent(const Event& e);
std::string printedClock(std::string_view at);
// A value as a line shows it before it is escaped, followed by "…" when cut.
std::string printedValue(const json::Value& v);

// Prints events from the queue until it is closed, collapsing repeated
// control operations.
void PrintEvents(EventQueue& q, std::ostream& out, const PrintScope& scope);

}  // namespace runtime
