// The request context handed to every handler: the routed request, the world
// (Store, Registers, EgressLog), the request's step (its twin time), the
// credential and the response writer.
//
// Thread-safety: a Ctx is used by one thread at a time, the request thread
// that holds the server lock. Nothing in it locks.
#pragma once

#include "json/json.hpp"
#include "runtime/callers.hpp"
#include "runtime/http_util.hpp"
#include "runtime/journal.hpp"
#include "runtime/logs.hpp"
#include "runtime/store.hpp"
#include "runtime/values.hpp"
#include "runtime/world_memo.hpp"

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace runtime {

class Ctx;

// What the program built on the runtime hangs on every request context: the
// server hands each Ctx the one object set with Server::SetCtxExtension and
// never looks inside it; the program casts it back to its own type.
class CtxExtension {
 public:
  virtual ~CtxExtension() = default;
};

using Handler = std::function<void(Ctx&)>;

// Thrown by BodyResult and RawBody of a context whose body has not been read
// yet (Ctx::withheld): the request road then reads the body and runs the
// handler again, from the start, with the body.
struct BodyWithheld {};

enum BodyDecode {
  BodyOK = 0,           // decoded to an object, or empty
  BodyMalformed = 1,    // not valid JSON
  BodyNotObject = 2,    // valid JSON but not an object (null included)
  BodyUnsupported = 3,  // content type not among the route's encodings
};

struct CredentialKind {
  std::string Kind;
  std::string KeyPrefix;
};
struct CredentialTransport {
  std::string Scheme;
  std::string Param;
};

// How the credential of a request is read. Empty means one Authorization
// header carrying a bearer token.
struct AuthSpec {
  std::string Scheme;  // "", "bearer", "basic", "header", "query", "none"
  std::string Header;  // "" means "Authorization"
  std::string Param;
  std::string KeyPrefix;
  std::string BasicPassword;  // "empty" demands an empty password
  std::vector<CredentialKind> Kinds;
  std::vector<CredentialTransport> Alternatives;
};

struct Credential {
  std::string key;
  bool valid = false;
  bool presented = false;
};

struct StepState {
  std::map<std::string, json::Value> scratch;
  std::vector<Handler> hooks;
  std::optional<Instant> now;
  // The step's time was handed to a handler (Now), not only advanced
  // (StepClock): an answer may then show it.
  bool timeRead = false;
};

// Where an answer goes. The front door's writer keeps a JSON value and
// encodes it after the server lock is released; other writers encode at once.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual HeaderMap& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view bytes) = 0;
  // The same for bytes the writer may take over rather than copy.
  virtual void WriteOwned(std::string&& bytes) { Write(bytes); }
  // A JSON answer: status, Content-Type "application/json", the compact
  // encoding and one newline (500 with a message when it cannot be encoded).
  virtual void WriteJSON(int status, json::Value v, const json::WriteOptions& opts = {});
  // The status written so far (0 until written).
  virtual int Status() const = 0;
};

// The JSON writer of every answer of the runtime and the twin.
void writeJSON(ResponseWriter& w, int status, json::Value v, const json::WriteOptions& opts = {});
// The bytes writeJSON sends for a value: the encoding and a newline, or the
// 500 fallback (then *status is set to 500).
std::string encodeJSONAnswer(const json::Value& v, const json::WriteOptions& opts, int* status);
// The 500 fallback of an answer whose value could not be encoded (`err`
// says why); *status is set to 500.
std::string encodeJSONFailure(std::string_view err, int* status);

// Collects an answer in memory (in-process calls and tests).
class memResponseWriter : public ResponseWriter {
 public:
  HeaderMap& Header() override { return hdr; }
  void WriteHeader(int status) override { code = status; }
  void Write(std::string_view bytes) override;
  void WriteJSON(int status, json::Value v, const json::WriteOptions& opts = {}) override;
  int Status() const override { return code; }

  HeaderMap hdr;
  int code = 0;
  std::string buf;
  json::OptionalValue value;  // the JSON value written, kept as it was given
};

class Ctx {
 public:
  // ---- routed request (Method, PathParams and Query may be reassigned) ----
  std::string Method;
  std::map<std::string, std::string> PathParams;
  QueryMap Query;
  HeaderMap Headers;

  // ---- world -------------------------------------------------------------
  runtime::Store* Store = nullptr;
  runtime::Registers* Regs = nullptr;
  runtime::EgressLog* Egress = nullptr;
  // The request's journal: while it is active, effects are held back until
  // the request ends well (Emit), and a failing in-process call is taken
  // back (Capture). Null or inactive outside requests.
  Journal* journal = nullptr;
  // The program's own per-server object (see CtxExtension); may be null.
  std::shared_ptr<CtxExtension> Extension;

  // ---- body and its decoding settings -------------------------------------
  std::string rawBody;
  Record body;
  bool parsed = false;
  BodyDecode decode = BodyOK;
  std::string bodyPolicy;
  std::vector<std::string> bodyAccepted;
  bool bodyCTSelects = false;
  std::string formStyle;
  // What the route's body preparation (Server::PrepareBody) made of the body
  // before the server lock was taken; empty when it has none.
  std::any prepared;
  // What it holds, as the preparation counted it.
  uint64_t preparedBytes = 0;
  // Who sent the request (Callers), for the waits of its preparation; none
  // for a request made in process.
  const Callers::Ticket* caller = nullptr;
  // Set by the preparation for a body whose run may be long (a large GraphQL
  // document): the request queues for the server lock in this line of its
  // caller's first (Callers::Ticket::Take; 0: none), so that at most one
  // such request of each caller waits for the lock beside those that have
  // none.
  size_t lockLine = 0;
  // Set by the preparation when the request cannot change the world (a
  // GraphQL document whose operation to run is a query, or one refused
  // before it runs): it is a read, as GET and HEAD are, and its answer is
  // looked at for room before anything of it is kept (AnswerScale::Fits).
  bool readOnly = false;
  // Set when the handler runs before the body is read, to answer from the
  // request's head alone what it decides without the body: reading the body
  // then throws BodyWithheld.
  bool withheld = false;
  // Weighs the decoding of a JSON body while it is set (the request road
  // sets it for the decoding it does before the server lock). A decoding
  // its scale refuses leaves no body and sets bodyRefused; the request is
  // then refused before its handler runs.
  json::Scale* bodyScale = nullptr;
  bool bodyRefused = false;

  // ---- origin and service hosts (URL rewriting) ---------------------------
  std::string origin;
  std::vector<std::string> serviceHosts;

  // ---- identity and credential settings -----------------------------------
  std::string actorKeyHeader;
  std::string identityFamily;
  std::string identityField;
  AuthSpec auth;
  std::shared_ptr<Credential> credential;

  // ---- answer and step ----------------------------------------------------
  ResponseWriter* w = nullptr;
  bool written = false;
  std::shared_ptr<StepState> step;
  // Set by ReusableAnswer on this context (copies do not pass it back).
  bool reusable = false;
  // What went wrong inside the handler that it caught and answered anyway
  // (an exception inside one part of a larger answer): the request road logs
  // each as it logs an exception that escaped a handler, and never keeps the
  // answer. Set through Fault on this context (copies do not pass it back).
  std::vector<std::string> faults;
  // Set by the request road when facts of pure reads may be kept: the memo
  // and the world's generation when the handler began.
  WorldMemo* memo = nullptr;
  uint64_t memoGen = 0;

  // Request data.
  std::string Path(std::string_view name) const;
  std::pair<Record, BodyDecode> BodyResult();
  // The decoded body when it is a JSON object, else an empty object; read
  // in place (the request keeps its body), never copied.
  const json::Object& BodyObject();
  const std::string& RawBody() const;

  // World and time. Now advances the clock's step on first use and reads
  // the step's time; StepClock only advances it, for an operation that steps
  // the clock on every answer but shows the time only in some.
  // Both change the shared step and the Registers, never the context itself.
  Instant Now() const;
  void StepClock() const;
  int64_t NextSeq(std::string_view kind);
  std::string NextUUID(std::string_view kind);
  void Emit(std::string effect, std::string type, json::Object payload);

  // Answers. No value (nullopt) writes the status alone.
  void JSON(int status, std::optional<json::Value> v);
  void JSONWithHeaders(int status, std::optional<json::Value> v, const std::map<std::string, std::string>& headers);
  // A JSON answer written with the writer's options: for answers whose key
  // order or escaping differs from the plain rule of JSON above (sorted keys,
  // <, > and & as they are), such as a GraphQL response.
  void JSONWithOptions(int status, json::Value v, const json::WriteOptions& opts);
  void Write(int status, std::string_view contentType, std::string_view bytes,
             const std::map<std::string, std::string>& headers = {});
  // The same, the bytes taken over rather than copied (a large answer made
  // before the server lock).
  void WriteOwned(int status, std::string_view contentType, std::string&& bytes);

  // Identity and credential.
  std::string Actor() const;
  Record CallerIdentity() const;
  std::optional<std::string> CallerLogin() const;
  std::string PresentedLogin() const;
  std::optional<std::string> APIKey() const;

  // In-process calls: a copy with a decoded body; running a handler on a copy
  // whose answer is captured (status 200 when it wrote none; the body when it
  // is a JSON object, else none). A handler that throws there has what it
  // changed taken back before the exception goes on.
  Ctx WithBody(json::Object b) const;
  std::pair<int, Record> Capture(const Handler& h) const;

  void EndStep();

  // Declares this answer a pure read: it follows from the world and the
  // request alone, and the handler changes nothing in the world, in place or
  // otherwise (StepClock is allowed). The request road may then keep the
  // answer's bytes and give them again, with the same clock step, until the
  // world changes. An answer whose handler read the time (Now), minted a
  // number or recorded an effect is never kept, declared or not.
  void ReusableAnswer() { reusable = true; }
  // Reports a fault the handler caught and answered anyway (see faults).
  void Fault(std::string what) { faults.push_back(std::move(what)); }

  // The fact `key` names, made by compute() -> T, or the one made earlier at
  // this generation of the world. Kept only for a declared pure read (which
  // changes nothing, so the world it read is the world at the generation)
  // and only when compute did not read the twin time. The key must name
  // every input of compute besides the world and the acting login, and
  // begin with the name of its caller (one key, one type).
  template <class T, class Compute>
  std::shared_ptr<const T> Remembered(const std::string& key, Compute&& compute) const {
    const bool usable = memo && reusable && Store && step;
    std::string full;
    if (usable) {
      full = Store->Actor() + '\0' + key;
      if (auto kept = memo->Find(full, memoGen)) return std::static_pointer_cast<const T>(kept);
    }
    const bool timeReadBefore = step && step->timeRead;
    auto fact = std::make_shared<const T>(compute());
    if (usable && !timeReadBefore && !step->timeRead) memo->Keep(std::move(full), memoGen, fact);
    return fact;
  }

 private:
  void setHeaders(const std::map<std::string, std::string>& headers);
};

// A point in a request to which what follows can be taken back: every change
// recorded by the request's journal since, the step's closing work (hooks)
// registered since, and the step's time when it was first drawn since (the
// clock it came from goes back with it). Nothing happens outside a
// journaled request.
class Savepoint {
 public:
  explicit Savepoint(const Ctx& c);
  // A span that was not taken back ends well.
  ~Savepoint();
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  // Takes the span back; at most once.
  void Rollback();

 private:
  Journal* journal_ = nullptr;
  Journal::Mark mark_;
  std::shared_ptr<StepState> step_;
  std::optional<Instant> now_;
  bool timeRead_ = false;
  size_t hooks_ = 0;  // the step's closing work registered before the span
};

// Decoding helpers the request road also uses.
std::string EncodingForMediaType(std::string_view mediaType);
Credential extractCredential(const HeaderMap& headers, const QueryMap& query, std::string_view rawBody,
                             const AuthSpec& auth);
std::string actorFromHeaders(const HeaderMap& headers, std::string_view actorKeyHeader);
// Form bodies: "json_fields" style or nested bracket names.
Record decodeForm(std::string_view body, std::string_view style);

}  // namespace runtime
