#include "runtime/logs.hpp"

#include "json/held.hpp"
#include "json/written.hpp"

#include "runtime/values.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

namespace runtime {

json::Object Event::ToJSON() const {
  json::Object o;
  o["seq"] = Seq;
  o["kind"] = Kind;
  o["at"] = At;
  if (!Data.empty()) o["data"] = json::Copy(Data);
  return o;
}

json::Object EgressEvent::ToJSON() const {
  json::Object o;
  o["seq"] = Seq;
  o["effect"] = Effect;
  o["type"] = Type;
  if (!Owner.empty()) o["owner"] = Owner;
  if (!Payload.empty()) o["payload"] = json::Copy(Payload);
  return o;
}

// ---- event classes ---------------------------------------------------------------------

namespace {

enum class Class { Private, Public, Writes, Reads, Control };

std::string_view textOf(const json::Object& o, std::string_view key) { return StringField(&o, key); }

Class classOf(const Event& e) {
  if (e.Kind == "effect") return textOf(e.Data, "owner").empty() ? Class::Public : Class::Private;
  if (e.Kind == "request") {
    const std::string_view m = textOf(e.Data, "method");
    return (m == "GET" || m == "HEAD" || m == "OPTIONS") ? Class::Reads : Class::Writes;
  }
  return Class::Control;
}

bool inScope(const PrintScope& s, Class c) {
  switch (c) {
    case Class::Private: return s.priv;
    case Class::Public: return s.pub;
    case Class::Writes: return s.writes;
    case Class::Reads: return s.reads;
    case Class::Control: return s.control;
  }
  return false;
}

// What a text holds beyond its own slot: nothing while it fits in it.
size_t textBytes(const std::string& t) {
  static const size_t inPlace = std::string().capacity();
  return t.capacity() > inPlace ? json::AllocatedBytes(t.capacity() + 1) : 0;
}

// What an event holds: its block (made with its count, as make_shared
// makes it), its texts and its data, as the allocator hands them out.
size_t weigh(const Event& e) {
  constexpr size_t kCounts = 16;  // the shared count beside it
  return json::AllocatedBytes(sizeof(LoggedEvent) + kCounts) + textBytes(e.Kind) + textBytes(e.At) +
         json::HeldBytes(e.Data);
}

// A place in the log's list: its links and its pointer.
const size_t kLogPlaceBytes = json::AllocatedBytes(2 * sizeof(void*) + sizeof(std::shared_ptr<const LoggedEvent>));

}  // namespace

LoggedEvent::LoggedEvent(Event e) : event(std::move(e)), bytes(weigh(event)) {}

std::string EventClass(const Event& e) {
  switch (classOf(e)) {
    case Class::Private: return "private";
    case Class::Public: return "public";
    case Class::Writes: return "writes";
    case Class::Reads: return "reads";
    case Class::Control: return "control";
  }
  return "control";
}

// ---- EventQueue ------------------------------------------------------------------

bool EventQueue::Offer(const std::shared_ptr<const LoggedEvent>& e) {
  bool takeable = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return false;
    const bool whole = e->whole.load(std::memory_order_acquire);
    size_t held = 0;
    // The reader has fallen behind: what it has not taken of what was ready
    // fills its queue.
    if (ready_ >= cap_) return false;
    try {
      if (!unfilled_.empty()) {
        // Behind an event not whole yet: the twin holds it back, not the
        // reader, and it is bounded apart by what it holds and its place.
        held = e->bytes + sizeof(Entry);
        if (held > heldCap_ - held_) return false;
      }
      if (!whole) unfilled_.reserve(unfilled_.size() + 1);
      q_.push_back(Entry{e, held});
    } catch (...) {
      return false;  // no memory for its place: missed, as by a full queue
    }
    if (!whole) unfilled_.push_back(e.get());
    if (held > 0) {
      held_ += held;
    } else {
      ++ready_;
    }
    takeable = whole && q_.size() == 1;
  }
  if (takeable) cv_.notify_one();
  return true;
}

void EventQueue::popLocked() noexcept {
  const Entry& x = q_.front();
  if (x.held > 0) {
    held_ -= x.held;
  } else {
    --ready_;
  }
  q_.pop_front();
}

std::shared_ptr<const Event> EventQueue::takeLocked() {
  if (abandoned_) return nullptr;
  // Finished: what is not whole yet never will be in time, and is left out.
  while (finished_ && !q_.empty() && !q_.front().e->whole.load(std::memory_order_acquire)) {
    unfilled_.erase(std::remove(unfilled_.begin(), unfilled_.end(), q_.front().e.get()), unfilled_.end());
    popLocked();
  }
  if (q_.empty() || !q_.front().e->whole.load(std::memory_order_acquire)) return nullptr;
  std::shared_ptr<const LoggedEvent> e = std::move(q_.front().e);
  popLocked();
  const Event* event = &e->event;
  return std::shared_ptr<const Event>(std::move(e), event);
}

std::vector<std::shared_ptr<const Event>> EventQueue::TakeSome(size_t max) {
  std::vector<std::shared_ptr<const Event>> out;
  std::shared_ptr<const Event> first = Take();
  if (!first) return out;
  out.push_back(std::move(first));
  std::lock_guard<std::mutex> lk(mu_);
  while (out.size() < max) {
    std::shared_ptr<const Event> e = takeLocked();
    if (!e) break;
    out.push_back(std::move(e));
  }
  return out;
}

std::shared_ptr<const Event> EventQueue::Take() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (abandoned_) return nullptr;
    if (auto e = takeLocked()) return e;
    if (q_.empty() && closed_) return nullptr;
    if (closed_) {
      // Out of the log's subscribers, nothing wakes it when the event it
      // waits for is filled: it looks again now and then.
      cv_.wait_for(lk, std::chrono::milliseconds(10));
    } else {
      cv_.wait(lk);
    }
  }
}

void EventQueue::Close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void EventQueue::Finish() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    finished_ = true;
  }
  cv_.notify_all();
}

void EventQueue::Abandon() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    abandoned_ = true;
  }
  cv_.notify_all();
}

void EventQueue::Wake(const LoggedEvent* e) {
  bool front = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = std::find(unfilled_.begin(), unfilled_.end(), e);
    if (it == unfilled_.end()) return;
    unfilled_.erase(it);
    // Its reader waits on the oldest event alone.
    front = !q_.empty() && q_.front().e.get() == e;
  }
  if (front) cv_.notify_all();
}

size_t EventQueue::Ready() const {
  std::lock_guard<std::mutex> lk(mu_);
  return ready_;
}

size_t EventQueue::HeldBytes() const {
  std::lock_guard<std::mutex> lk(mu_);
  return held_;
}

// ---- ActivityLog -------------------------------------------------------------------

void ActivityLog::Append(std::string kind, std::string at, json::Object data) {
  Place(Prepare(std::move(kind), std::move(at), std::move(data)));
}

ActivityLog::Pending ActivityLog::Prepare(std::string kind, std::string at, json::Object data) {
  Event e;
  e.Kind = std::move(kind);
  e.At = std::move(at);
  e.Data = std::move(data);
  Pending p;
  p.entry_ = std::make_shared<LoggedEvent>(std::move(e));
  p.node_.push_back(p.entry_);
  return p;
}

void ActivityLog::Place(Pending&& p) noexcept {
  std::lock_guard<std::mutex> lk(mu_);
  placeLocked(p);
}

ActivityLog::Reserved ActivityLog::Reserve(Pending&& p) noexcept {
  Reserved r;
  if (p.node_.empty()) return r;
  p.entry_->whole.store(false, std::memory_order_relaxed);
  r.log_ = this;
  r.entry_ = p.entry_;
  std::lock_guard<std::mutex> lk(mu_);
  placeLocked(p, &r.gone_);
  return r;
}

void ActivityLog::Fill(Reserved& r) noexcept {
  if (!r.entry_) return;
  LoggedEvent& e = *r.entry_;
  if (!e.queued) {
    // In no queue: nothing waits for it, and the log reads it once whole.
    e.whole.store(true, std::memory_order_release);
  } else {
    std::lock_guard<std::mutex> lk(mu_);
    if (!e.whole.load(std::memory_order_relaxed)) makeWhole(e);
  }
  r.entry_.reset();
  r.log_ = nullptr;
}

void ActivityLog::Fill(Reserved& r, std::string_view key, int64_t value) noexcept {
  // The member is there already: assigning an integer allocates nothing.
  if (Event* e = r.event())
    if (json::Value* v = e->Data.if_contains(key)) *v = value;
  Fill(r);
}

void ActivityLog::makeWhole(LoggedEvent& e) noexcept {
  e.whole.store(true, std::memory_order_release);
  if (!e.queued) return;
  for (const Subscriber& s : subs_) s.queue->Wake(&e);
}

ActivityLog::Reserved& ActivityLog::Reserved::operator=(Reserved&& o) noexcept {
  if (this != &o) {
    Reserved gone(std::move(*this));
    log_ = std::exchange(o.log_, nullptr);
    entry_ = std::move(o.entry_);
    gone_.splice(gone_.end(), o.gone_);
  }
  return *this;
}

ActivityLog::Reserved::~Reserved() {
  if (!entry_ || !log_) return;
  std::lock_guard<std::mutex> lk(log_->mu_);
  if (!entry_->whole.load(std::memory_order_relaxed)) log_->makeWhole(*entry_);
}

void ActivityLog::placeLocked(Pending& p, std::list<std::shared_ptr<const LoggedEvent>>* gone) noexcept {
  if (p.node_.empty()) return;
  LoggedEvent& e = *p.entry_;
  e.event.Seq = ++seq_;
  events_.splice(events_.end(), p.node_);
  bytes_ += e.bytes + kLogPlaceBytes;
  // Bounded by count and by what the events hold; the newest always stays.
  while (events_.size() > max_ || (bytes_ > maxBytes_ && events_.size() > 1)) {
    bytes_ -= events_.front()->bytes + kLogPlaceBytes;
    if (gone) {
      gone->splice(gone->end(), events_, events_.begin());
    } else {
      events_.pop_front();
    }
  }
  if (subs_.empty()) return;
  // Offering takes only the queue's own lock, and never waits; a queue
  // whose scope does not hold the event never sees it.
  const Class c = classOf(e.event);
  for (const Subscriber& s : subs_)
    if (inScope(s.scope, c) && s.queue->Offer(p.entry_)) e.queued = true;
}

std::pair<std::shared_ptr<EventQueue>, std::function<void()>> ActivityLog::Subscribe(const PrintScope& scope) {
  auto q = std::make_shared<EventQueue>(256);
  {
    std::lock_guard<std::mutex> lk(mu_);
    subs_.push_back({q, scope});
  }
  auto once = std::make_shared<std::once_flag>();
  auto cancel = [this, q, once] {
    std::call_once(*once, [&] {
      {
        std::lock_guard<std::mutex> lk(mu_);
        subs_.erase(std::remove_if(subs_.begin(), subs_.end(), [&](const Subscriber& s) { return s.queue == q; }),
                    subs_.end());
      }
      q->Close();
    });
  };
  return {q, cancel};
}

void ActivityLog::clearLocked() noexcept {
  events_.clear();
  bytes_ = 0;
}

void ActivityLog::Clear() {
  std::lock_guard<std::mutex> lk(mu_);
  clearLocked();
}

void ActivityLog::Restart(std::vector<Pending>&& events) noexcept {
  std::lock_guard<std::mutex> lk(mu_);
  clearLocked();
  for (Pending& p : events) placeLocked(p);
}

size_t ActivityLog::Bytes() const {
  std::lock_guard<std::mutex> lk(mu_);
  return bytes_;
}

std::vector<Event> ActivityLog::Events() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<Event> out;
  out.reserve(events_.size());
  for (const auto& e : events_)
    if (e->whole.load(std::memory_order_acquire)) out.push_back(e->event);
  return out;
}

// ---- EgressLog ---------------------------------------------------------------------

size_t EgressLog::Stored::Bytes() const {
  // The texts and the entry itself; a payload kept whole counts as its text
  // would.
  return sizeof(Stored) + effect.size() + type.size() + owner.size() + text.size();
}

void EgressLog::dropOldest() noexcept {
  bytes_ -= events_.front().Bytes();
  events_.pop_front();
  ++base_;
}

void EgressLog::EmitFor(std::string owner, std::string effect, std::string type, json::Object payload) {
  Pending p = Prepare(owner, effect, type, payload);
  const int64_t seq = Place(std::move(p));
  EmitHook hook;
  {
    std::lock_guard<std::mutex> lk(mu_);
    hook = onEmit_;
  }
  if (hook) hook(seq, effect, type, owner, payload);
}

EgressLog::Pending EgressLog::Prepare(std::string owner, std::string effect, std::string type,
                                      const json::Object& payload) {
  Pending p;
  Stored& k = p.node_.emplace_back(Stored{std::move(effect), std::move(type), std::move(owner), {}, nullptr});
  if (!payload.empty() && !json::Write(payload, k.text, json::WriteOptions{json::Order::Insertion})) {
    k.whole = json::MakeShared(json::Copy(payload));
    k.text = json::ToString(payload);  // for its size only
  }
  return p;
}

int64_t EgressLog::Place(Pending&& p) noexcept {
  if (p.node_.empty()) return 0;
  std::lock_guard<std::mutex> lk(mu_);
  const int64_t seq = ++next_;
  bytes_ += p.node_.front().Bytes();
  events_.splice(events_.end(), p.node_);
  const auto size = static_cast<int64_t>(events_.size());
  if (retain_ > 0 && size > retain_ + retain_ / 4) {
    for (int64_t drop = size - retain_; drop > 0; --drop) dropOldest();
  }
  // Past the ceiling the oldest go first; the newest effect always stays.
  while (maxBytes_ > 0 && bytes_ > maxBytes_ && events_.size() > 1) dropOldest();
  return seq;
}

void EgressLog::SetRetain(int64_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  retain_ = n < 0 ? 0 : n;
}

int64_t EgressLog::Retain() const {
  std::lock_guard<std::mutex> lk(mu_);
  return retain_;
}

void EgressLog::SetMaxBytes(size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  maxBytes_ = n;
}

size_t EgressLog::Bytes() const {
  std::lock_guard<std::mutex> lk(mu_);
  return bytes_;
}

size_t EgressLog::Count() const {
  std::lock_guard<std::mutex> lk(mu_);
  return events_.size();
}

int64_t EgressLog::Len() const {
  std::lock_guard<std::mutex> lk(mu_);
  return next_;
}

std::pair<std::vector<EgressEvent>, int64_t> EgressLog::EventsSince(int64_t seq) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<EgressEvent> out;
  // The i-th kept effect carries sequence number base_ + i + 1, so the
  // first one above seq is found by walking back over those to return.
  const int64_t from = seq < base_ ? 0 : seq - base_;
  const auto size = static_cast<int64_t>(events_.size());
  auto it = events_.end();
  std::advance(it, -(size - std::min<int64_t>(from, size)));
  for (int64_t n = std::min<int64_t>(from, size) + base_ + 1; it != events_.end(); ++it, ++n) {
    const Stored& k = *it;
    EgressEvent e(n, k.effect, k.type, k.owner);
    if (k.whole) {
      e.Payload = json::Copy(*k.whole);
    } else if (!k.text.empty()) {
      // The text is the log's own encoding of an object: it reads back as one.
      if (auto o = json::ParseObject(k.text)) e.Payload = std::move(*o);
    }
    out.push_back(std::move(e));
  }
  return {out, next_};
}

void EgressLog::Clear() {
  std::lock_guard<std::mutex> lk(mu_);
  events_.clear();
  next_ = 0;
  base_ = 0;
  bytes_ = 0;
}

EgressLog::Contents EgressLog::TakeContents() noexcept {
  Contents out;
  std::lock_guard<std::mutex> lk(mu_);
  out.events.swap(events_);
  std::swap(out.next, next_);
  std::swap(out.base, base_);
  std::swap(out.bytes, bytes_);
  return out;
}

void EgressLog::PutBack(Contents&& kept) noexcept {
  std::lock_guard<std::mutex> lk(mu_);
  events_.swap(kept.events);
  std::swap(next_, kept.next);
  std::swap(base_, kept.base);
  std::swap(bytes_, kept.bytes);
}

void EgressLog::SetOnEmit(EmitHook hook) {
  std::lock_guard<std::mutex> lk(mu_);
  onEmit_ = std::move(hook);
}

// ---- print scope ---------------------------------------------------------------------

std::string PrintScope::String() const {
  if (Empty()) return "off";
  std::string out;
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (!out.empty()) out += ",";
    out += name;
  };
  add(priv, "private");
  add(pub, "public");
  add(writes, "writes");
  add(reads, "reads");
  add(control, "control");
  return out;
}

std::optional<PrintScope> ParsePrintScope(std::string_view text, std::string* err) {
  const std::string_view t = TrimSpace(text);
  PrintScope s;
  if (t.empty() || t == "on") {
    s.priv = s.writes = s.control = true;
    return s;
  }
  if (t == "all") {
    s.priv = s.pub = s.writes = s.reads = s.control = true;
    return s;
  }
  if (t == "off") return s;
  size_t start = 0;
  for (;;) {
    const size_t comma = t.find(',', start);
    const std::string_view piece = TrimSpace(t.substr(start, comma == std::string_view::npos ? t.npos : comma - start));
    if (piece == "private") s.priv = true;
    else if (piece == "public") s.pub = true;
    else if (piece == "writes") s.writes = true;
    else if (piece == "reads") s.reads = true;
    else if (piece == "control") s.control = true;
    else {
      if (err)
        *err = "unknown event class " + json::Quote(piece) +
               " (classes: private, public, writes, reads, control; or on/off/all)";
      return std::nullopt;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return s;
}

namespace {

// Where a line or a value is cut short. No text an event carries shows it
// as it stands (it is escaped there), so it is always the twin's own mark.
constexpr std::string_view kCutMark = "\xE2\x80\xA6";  // …

// Cuts a text longer than max to at most max - 1 bytes, never inside a
// character; true when it was cut (the mark is the caller's to add).
bool cutShort(std::string& s, size_t max) {
  if (s.size() <= max) return false;
  size_t end = max - 1;
  // A UTF-8 character is at most four bytes: its continuation bytes are
  // left out with it.
  for (int k = 0; k < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80; ++k) --end;
  s.resize(end);
  return true;
}

// Whether a character could end or split a line, hide text, move text
// about, or pass for one of the line's own blanks on a terminal that draws
// it: the controls, every space and separator, the format characters (the
// zero-width ones, the byte order mark, the direction marks, overrides and
// isolates among them), the characters meant to be drawn as nothing, and
// the braille blank, which Unicode counts as a symbol but is drawn blank.
bool unsafeInLine(int32_t cp) {
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      break;
  }
  return cp == 0x2800 || u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

// How a line shows one character of a text an event carries (or one byte
// that begins no valid UTF-8 sequence, cp -1); empty: as it stands. The
// blank is escaped too, so that such a text never holds the line's own
// separators, and so is the cut mark, so that it never passes for a cut.
std::string_view escapeOf(int32_t cp, unsigned char byte, char (&buf)[12]) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex = [&](std::string_view lead, unsigned v, int digits) {
    size_t n = 0;
    for (char c : lead) buf[n++] = c;
    for (int k = (digits - 1) * 4; k >= 0; k -= 4) buf[n++] = kHex[(v >> k) & 0xF];
    return std::string_view(buf, n);
  };
  if (cp < 0) return hex("\\x", byte, 2);
  switch (cp) {
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: break;
  }
  if (cp <= 0x20 || cp == 0x7F) return hex("\\x", static_cast<unsigned>(cp), 2);
  if (cp < 0x7F) return {};
  if (cp != 0x2026 && !unsafeInLine(cp)) return {};
  if (cp > 0xFFFF) return hex("\\U", static_cast<unsigned>(cp), 8);
  return hex("\\u", static_cast<unsigned>(cp), 4);
}

// A printed line as it is made: the twin's own words as they stand, and
// each text the event carries escaped (escapeOf). A line longer than
// kPrintedLineBytes is cut inside those texts, never in the tail (a
// request's status and duration), which comes whole after the mark: it
// keeps the longest start of whole characters and escapes that leaves its
// tail within one byte less.
class LineMaker {
 public:
  explicit LineMaker(std::string tail = {})
      : tail_(std::move(tail)), room_(kPrintedLineBytes - 1 - std::min(tail_.size(), kPrintedLineBytes - 1)) {}

  void own(std::string_view t) {
    if (!over()) out_ += t;
  }
  void mark() { own(kCutMark); }

  void text(std::string_view raw) {
    place();
    char buf[12];
    for (size_t i = 0; i < raw.size() && !over();) {
      int32_t cp;
      const size_t w = json::DecodeRune(raw, i, cp);
      const std::string_view esc = escapeOf(cp, static_cast<unsigned char>(raw[i]), buf);
      out_ += esc.empty() ? raw.substr(i, w) : esc;
      place();
      i += w;
    }
  }

  std::string finish() && {
    if (over()) {
      out_.resize(cut_);
      out_ += kCutMark;
    }
    out_ += tail_;
    return std::move(out_);
  }

 private:
  // Past the bound nothing more shows: the line is cut where it last could be.
  bool over() const { return out_.size() + tail_.size() > kPrintedLineBytes; }
  // The line may be cut here: the latest such place within its room.
  void place() {
    if (out_.size() <= room_) cut_ = out_.size();
  }

  std::string out_;
  std::string tail_;
  size_t room_;
  size_t cut_ = 0;
};

}  // namespace

std::string printedClock(std::string_view at) {
  auto t = ParseRFC3339(at);
  if (!t) return std::string(at);
  // Wall time of day in the instant's own zone, milliseconds truncated.
  int64_t local = t->sec + t->offset;
  int64_t rem = local % 86400;
  if (rem < 0) rem += 86400;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", static_cast<int>(rem / 3600),
                static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60), t->nsec / 1000000);
  return buf;
}

namespace {

// What a line shows of a value, before it is escaped: its text, cut to
// kPrintedValueBytes - 1 bytes at most; true when it was cut.
bool valueText(const json::Value& v, std::string& s) {
  switch (v.kind()) {
    case boost::json::kind::null: s = "null"; break;
    case boost::json::kind::bool_: s = v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: s = std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: s = std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: {
      const double d = v.get_double();
      if (!std::isfinite(d)) {
        s = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
      } else {
        char buf[512];
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
        s.assign(buf, r.ptr);
      }
      break;
    }
    case boost::json::kind::string: s = AsString(v); break;
    default: {
      std::string out;
      if (json::Write(v, out, {json::Order::Sorted, true})) {
        s = std::move(out);
      } else {
        s = "map[]";
      }
    }
  }
  return cutShort(s, kPrintedValueBytes);
}

}  // namespace

std::string printedValue(const json::Value& v) {
  std::string s;
  if (valueText(v, s)) s += kCutMark;
  return s;
}

namespace {

// The members of an object in the order a line shows them: by key, in byte
// order.
std::vector<std::pair<std::string_view, const json::Value*>> byKey(const json::Object& o) {
  std::vector<std::pair<std::string_view, const json::Value*>> kvs;
  kvs.reserve(o.size());
  for (const auto& kv : o) kvs.emplace_back(std::string_view(kv.key().data(), kv.key().size()), &kv.value());
  std::sort(kvs.begin(), kvs.end(), [](auto& a, auto& b) { return a.first < b.first; });
  return kvs;
}

// What a value may hold and still be kept as it came.
constexpr size_t kKeptWhole = 1024;

// The start of a value's text that a line cuts where it cuts the whole:
// one byte past what it keeps, and the rest of the character that byte
// begins (so the kept text stays whole characters).
std::string startShown(std::string_view t) {
  size_t n = std::min(t.size(), kPrintedValueBytes + 1);
  for (int k = 0; k < 3 && n < t.size() && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80; ++k) ++n;
  return std::string(t.substr(0, n));
}

// A value as a line shows it: itself when it holds little (or its printed
// form is whole), else the start of that printed form, a text (which prints
// as it stands and is cut where the whole is, so the line is the same). A
// large value's form is written only as far as it shows; the number that
// cannot be written, which makes a whole value's form "map[]", counts only
// where it is written (no value of the world holds one: the reader refuses
// them).
json::Value printedForm(const json::Value& v) {
  if (json::HeldBytes(v, kKeptWhole) <= kKeptWhole) return json::Copy(v);
  json::WriteOptions opts{json::Order::Sorted, true};
  if (v.is_string()) return json::Value(startShown(std::string_view(v.get_string().data(), v.get_string().size())));
  if (json::WrittenBytes(v, opts, kPrintedValueBytes) <= kPrintedValueBytes) return json::Copy(v);
  opts.stopAfter = kPrintedValueBytes;
  std::string out;
  if (!json::Write(v, out, opts)) out = "map[]";
  return json::Value(startShown(out));
}

}  // namespace

std::string_view ShownInLine(std::string_view text) { return text.substr(0, kPrintedLineBytes); }

json::Object PrintedMembers(const json::Object& o, bool msg) {
  // A line that shows a payload's "msg" member shows it alone, whatever
  // stands before it.
  if (const json::Value* m = msg ? o.if_contains("msg") : nullptr; m && m->is_object() && !m->get_object().empty()) {
    return json::Object{{"msg", PrintedMembers(m->get_object(), false)}};
  }
  // The members a line reaches, in the order it shows them; their forms
  // are made in that order, and the object keeps the order it had.
  std::vector<json::Value> forms(o.size());
  std::vector<bool> kept(o.size(), false);
  size_t shown = 0;
  for (const auto& [key, value] : byKey(o)) {
    if (shown > kPrintedLineBytes) break;
    const size_t i = static_cast<size_t>(o.find(key) - o.begin());
    forms[i] = printedForm(*value);
    kept[i] = true;
    shown += key.size() + 2 + printedValue(forms[i]).size();
  }
  json::Object out;
  out.reserve(static_cast<size_t>(std::count(kept.begin(), kept.end(), true)));
  for (size_t i = 0; i < o.size(); ++i)
    if (kept[i]) out.emplace((o.begin() + i)->key(), std::move(forms[i]));
  return out;
}

namespace {

// The members of an object as "key=value", by key, separated by blanks.
void kvLine(LineMaker& line, const json::Object& o) {
  bool first = true;
  std::string value;
  for (const auto& [k, v] : byKey(o)) {
    if (!first) line.own(" ");
    first = false;
    line.text(k);
    line.own("=");
    const bool cut = valueText(*v, value);
    line.text(value);
    if (cut) line.mark();
  }
}

std::string requestTail(const json::Object& d) {
  std::string tail = " -> " + std::to_string(AsInt64(Field(&d, "status")));
  if (const json::Value* ms = Field(&d, "duration_ms")) tail += " (" + std::to_string(AsInt64(ms)) + "ms)";
  return tail;
}

}  // namespace

std::string formatEvent(const Event& e) {
  const json::Object& d = e.Data;
  // A request's status and duration are the twin's: they end its line whole.
  LineMaker line(e.Kind == "request" ? requestTail(d) : std::string());
  line.text(printedClock(e.At));
  if (e.Kind == "effect") {
    line.own(" FX  ");
    std::string_view type = textOf(d, "type");
    line.text(type.empty() ? textOf(d, "effect") : type);
    std::string_view owner = textOf(d, "owner");
    if (!owner.empty()) {
      line.own(" owner=");
      line.text(owner);
    }
    const json::Value* p = Field(&d, "payload");
    if (p && p->is_object() && !p->get_object().empty()) {
      const json::Value* msg = Field(&p->get_object(), "msg");
      line.own(" ");
      kvLine(line, msg && msg->is_object() && !msg->get_object().empty() ? msg->get_object() : p->get_object());
    }
  } else if (e.Kind == "request") {
    line.own(" REQ ");
    line.text(textOf(d, "method"));
    line.own(" ");
    line.text(textOf(d, "path"));
  } else {
    line.own(" CTL ");
    line.text(textOf(d, "op"));
    const json::Value* det = Field(&d, "detail");
    if (det && det->is_object() && !det->get_object().empty()) {
      line.own(" ");
      kvLine(line, det->get_object());
    }
  }
  return std::move(line).finish();
}

void PrintEvents(EventQueue& q, std::ostream& out, const PrintScope& scope) {
  std::string lastOp;
  int64_t repeats = 0;
  std::string repeatLine;
  auto flushRepeats = [&] {
    if (repeats > 0) {
      out << repeatLine << " \xC3\x97" << repeats << "\n";
      repeats = 0;
    }
  };
  auto print = [&](const Event& e) {
    if (!inScope(scope, classOf(e))) return;
    std::string op = e.Kind == "control" ? std::string(textOf(e.Data, "op")) : std::string();
    const bool isControl = e.Kind != "request" && e.Kind != "effect";
    if (isControl && !lastOp.empty() && op == lastOp) {
      ++repeats;
      repeatLine = formatEvent(e);
      return;
    }
    flushRepeats();
    out << formatEvent(e) << "\n";
    lastOp = isControl ? op : std::string();
  };
  // The lines of the events taken together go out in one write.
  constexpr size_t kRun = 256;
  for (;;) {
    const std::vector<std::shared_ptr<const Event>> run = q.TakeSome(kRun);
    if (run.empty()) break;
    for (const auto& e : run) print(*e);
    out.flush();
  }
  flushRepeats();
  out.flush();
}

}  // namespace runtime
