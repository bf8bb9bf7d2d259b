/*
 * Gives a handler its request and carries its answer back. The credential, the acting user and the
 * body come from the headers, query and raw bytes; the body is decoded on first use and kept.
 * Answers go through the Ctx's writer, with service URLs rewritten in JSON and headers. Within a
 * step, copies of a Ctx share one sampled time, a journal and closing hooks: Savepoint can take a
 * span of these back, and EndStep runs the hooks that are left. Capture runs a handler on such a
 * copy against a memory writer.
 */
#include "runtime/ctx.hpp"

#include "json/validate.hpp"
#include "runtime/service_urls.hpp"

#include <algorithm>

namespace runtime {

// ---- writers -------------------------------------------------------------------

std::string encodeJSONAnswer(const json::Value& v, const json::WriteOptions& opts, int* status) {
  // Either outcome is a complete body ending in a newline. On failure, whatever Write had put in
  // out is dropped, so no half-written document is sent, and *status becomes 500.
  std::string out;
  std::string err;
  if (json::Write(v, out, opts, &err)) {
    out += '\n';
    return out;
  }
  return encodeJSONFailure(err, status);
}

std::string encodeJSONFailure(std::string_view err, int* status) {
  if (status) *status = 500;
  return "{\"message\":" + json::StringLiteral("twin could not encode its response: " + std::string(err), true) + "}\n";
}

void ResponseWriter::WriteJSON(int status, json::Value v, const json::WriteOptions& opts) {
  // Encoded before the header goes out, because a failure turns status into 500 and the client has
  // to see that one. The tree is disposed of before the bytes are written.
  std::string bytes = encodeJSONAnswer(v, opts, &status);
  json::Dispose(v);
  Header()["Content-Type"] = {"application/json"};
  WriteHeader(status);
  Write(bytes);
}

void writeJSON(ResponseWriter& w, int status, json::Value v, const json::WriteOptions& opts) {
  w.WriteJSON(status, std::move(v), opts);
}

void memResponseWriter::Write(std::string_view bytes) {
  if (code == 0) code = 200;
  buf.append(bytes);
}

void memResponseWriter::WriteJSON(int status, json::Value v, const json::WriteOptions& opts) {
  int st = status;
  std::string bytes = encodeJSONAnswer(v, opts, &st);
  hdr["Content-Type"] = {"application/json"};
  code = st;
  buf += bytes;
  // For a 200 that cannot be encoded st is 500: the tree is disposed of and the error text in buf
  // is all that stays. Otherwise the tree is kept as value, which spares Capture from parsing buf.
  if (st == status) {
    value = std::move(v);
  } else {
    json::Dispose(v);
  }
}

// ---- request data ----------------------------------------------------------------

std::string Ctx::Path(std::string_view name) const {
  auto it = PathParams.find(std::string(name));
  return it == PathParams.end() ? std::string() : it->second;
}

std::string EncodingForMediaType(std::string_view mediaType) {
  std::string_view t = mediaType.substr(0, mediaType.find(';'));
  std::string lower = ToLower(TrimSpace(t));
  if (lower == "application/json") return "json";
  if (lower == "application/x-www-form-urlencoded") return "form";
  return "";
}

namespace {

// Parses JSON for a body: (record, code); *refused set when the scale
// refused what it would hold.
std::pair<Record, BodyDecode> decodeJSONBody(std::string_view raw, json::Scale* scale, bool* refused) {
  // A body that is no object is only checked, never built: nothing reads
  // it, and the tree of a large array costs many times its bytes.
  const size_t first = raw.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || raw[first] != '{')
    return {nullptr, json::Check(raw).ok ? BodyNotObject : BodyMalformed};
  // A refusal is reported through *refused alone; the code returned beside it does not name it.
  json::ParseResult r = json::Parse(raw, json::ParseOptions{nullptr, scale});
  if (r.refused) *refused = true;
  if (!r.ok) return {nullptr, BodyMalformed};
  if (!r.value.is_object()) return {nullptr, BodyNotObject};
  return {MakeRecord(std::move(r.value.get_object())), BodyOK};
}

bool allDigitsKey(std::string_view k, int64_t& n) {
  std::string_view t = k;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  if (t.empty()) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  auto v = ParseDecimalInt64(k);
  if (!v) return false;
  n = *v;
  return true;
}

// Turns records whose keys are exactly 0..n-1 into lists, innermost first.
// Iterative over an explicit stack: the nesting comes from the request.
void listify(json::Object& top) {
  struct Frame {
    json::Value* v;
    bool expanded;
  };
  std::vector<Frame> stack;
  // The top record stays an object whatever its keys, since just its members are pushed: 0=a&1=b
  // gives {"0": "a", "1": "b"}.
  for (auto& kv : top) stack.push_back({&kv.value(), false});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (!f.v->is_object()) {
      stack.pop_back();
      continue;
    }
    if (!f.expanded) {
      f.expanded = true;
      // Copied out of the frame because push_back may move the stack's storage and leave f
      // dangling.
      json::Value* v = f.v;
      for (auto& kv : v->get_object()) stack.push_back({&kv.value(), false});
      continue;
    }
    json::Value* v = f.v;
    stack.pop_back();
    auto& o = v->get_object();
    if (o.empty()) continue;
    // One slot per member: when each key lands in range on a free slot, all slots are filled.
    // {"1": x, "0": y} becomes [y, x]; {"0": x, "2": y} stays an object, as 2 is not below its
    // size.
    std::vector<json::Value*> slots(o.size(), nullptr);
    bool ok = true;
    for (auto& kv : o) {
      int64_t n;
      if (!allDigitsKey(std::string_view(kv.key().data(), kv.key().size()), n) || n < 0 ||
          n >= static_cast<int64_t>(o.size()) || slots[static_cast<size_t>(n)]) {
        ok = false;
        break;
      }
      slots[static_cast<size_t>(n)] = &kv.value();
    }
    if (!ok) continue;
    // The members move into the list (they may nest deep: a form's keys
    // can name any depth), then the emptied object goes.
    json::Array a;
    a.reserve(slots.size());
    for (auto* s : slots) a.push_back(std::move(*s));
    *v = std::move(a);
  }
}

}  // namespace

// Under json_fields, names are taken whole and values that look like JSON are parsed; in other
// styles brackets in the names build nested records. Outside a [] list the last of repeated values
// wins. Null when the body does not parse.
Record decodeForm(std::string_view body, std::string_view style) {
  bool ok = true;
  QueryMap q = ParseQuery(body, &ok);
  if (!ok) return nullptr;
  auto rec = NewRecord();
  if (style == "json_fields") {
    for (auto& [name, values] : q) {
      const std::string& v = values.back();
      std::string_view t = TrimSpace(v);
      if (!t.empty() && (t[0] == '{' || t[0] == '[')) {
        json::ParseResult r = json::Parse(v);
        if (r.ok) {
          (*rec)[name] = std::move(r.value);
          continue;
        }
      }
      (*rec)[name] = v;
    }
    return rec;
  }
  for (auto& [name, values] : q) {
    // Segments: the text before the first "[", then each "[...]" pair.
    std::vector<std::string> segs;
    // "a[b][]" gives a, b and an empty segment; a plain name gives one, since lb is npos and the
    // loop does not start. An unclosed bracket, or text after a "]", ends the reading and the rest
    // is ignored.
    const size_t lb = name.find('[');
    segs.push_back(name.substr(0, lb));
    size_t i = lb;
    while (i != std::string::npos && i < name.size() && name[i] == '[') {
      const size_t rb = name.find(']', i);
      if (rb == std::string::npos) break;
      segs.push_back(name.substr(i + 1, rb - i - 1));
      i = rb + 1;
    }
    // With a[b][]=1&a[b][]=2 the empty segment goes and b inside a gets ["1", "2"]; a[]=1 is a
    // list even with one value.
    const bool listAll = segs.size() > 1 && segs.back().empty();
    if (listAll) segs.pop_back();
    json::Object* cur = rec.get();
    for (size_t k = 0; k + 1 < segs.size(); ++k) {
      json::Value& slot = (*cur)[segs[k]];
      // Whatever stood in the way, such as the text of a plain "a" met before "a[b]", is replaced
      // by an object.
      if (!slot.is_object()) slot = json::Object();
      cur = &slot.get_object();
    }
    if (listAll) {
      json::Array a;
      for (auto& v : values) a.push_back(json::Value(v));
      (*cur)[segs.back()] = std::move(a);
    } else {
      (*cur)[segs.back()] = values.back();
    }
  }
  // Done last, since only now are all keys of a record known: a[0]=x&a[1]=y has built {"0": "x",
  // "1": "y"} under a, which becomes ["x", "y"] here.
  listify(*rec);
  return rec;
}

const std::string& Ctx::RawBody() const {
  if (withheld) throw BodyWithheld{};
  return rawBody;
}

const json::Object& Ctx::BodyObject() {
  static const json::Object kNone;
  // rec is a local pointer, but body holds the same record, so the reference returned lasts as
  // long as this Ctx keeps that body.
  const Record rec = BodyResult().first;
  return rec ? *rec : kNone;
}

// Decodes once and returns the kept pair afterwards. The accepted list chooses the decoder if
// there is one, then bodyPolicy, then the content. BodyOK does not promise a record: an empty body
// gives null with BodyOK.
std::pair<Record, BodyDecode> Ctx::BodyResult() {
  if (parsed) return {body, decode};
  // Thrown before parsed is set, so asking again throws again instead of passing for a body
  // already decoded.
  if (withheld) throw BodyWithheld{};
  parsed = true;
  body = nullptr;
  decode = BodyOK;
  if (rawBody.empty()) return {body, decode};
  if (!bodyAccepted.empty()) {
    const std::string ct = HeaderGet(Headers, "Content-Type");
    std::string label;
    if (!ct.empty()) {
      label = EncodingForMediaType(ct);
    } else {
      label = std::find(bodyAccepted.begin(), bodyAccepted.end(), "form") != bodyAccepted.end() ? "form" : "json";
    }
    std::string use;
    // With just "json" accepted, a form's content type gives BodyUnsupported when bodyCTSelects is
    // set; without it the body is read as JSON, the first entry, whatever the header says.
    if (bodyCTSelects) {
      if (std::find(bodyAccepted.begin(), bodyAccepted.end(), label) == bodyAccepted.end()) {
        decode = BodyUnsupported;
        return {body, decode};
      }
      use = label;
    } else {
      use = bodyAccepted.front();
    }
    if (use == "form") {
      body = decodeForm(rawBody, formStyle);
    } else {
      std::tie(body, decode) = decodeJSONBody(rawBody, bodyScale, &bodyRefused);
    }
    return {body, decode};
  }
  if (bodyPolicy == "form") {
    body = decodeForm(rawBody, formStyle);
    return {body, decode};
  }
  if (bodyPolicy == "json") {
    std::tie(body, decode) = decodeJSONBody(rawBody, bodyScale, &bodyRefused);
    return {body, decode};
  }
  // Decoding by content.
  const std::string ct = HeaderGet(Headers, "Content-Type");
  if (ct.find("application/x-www-form-urlencoded") == std::string::npos) {
    size_t i = 0;
    while (i < rawBody.size() && (rawBody[i] == ' ' || rawBody[i] == '\t' || rawBody[i] == '\r' || rawBody[i] == '\n'))
      ++i;
    if (i < rawBody.size() && (rawBody[i] == '{' || rawBody[i] == '[')) {
      auto [rec, code] = decodeJSONBody(rawBody, bodyScale, &bodyRefused);
      body = code == BodyOK ? rec : nullptr;
      return {body, decode};
    }
  }
  body = decodeForm(rawBody, formStyle);
  if (!body) {
    auto [rec, code] = decodeJSONBody(rawBody, bodyScale, &bodyRefused);
    body = code == BodyOK ? rec : nullptr;
  }
  return {body, decode};
}

// ---- world and time ------------------------------------------------------------

Instant Ctx::Now() const {
  // Within a step each reader gets the same instant, sampled at the first need. timeRead records
  // that the time was asked for, which StepClock alone does not.
  if (!step) return Regs ? Regs->Now() : Instant{};
  StepClock();
  step->timeRead = true;
  return *step->now;
}

void Ctx::StepClock() const {
  if (step && !step->now) step->now = Regs ? Regs->SampleStep() : Instant{};
}

int64_t Ctx::NextSeq(std::string_view kind) { return Regs ? Regs->NextSeq(kind) : 0; }
std::string Ctx::NextUUID(std::string_view kind) { return Regs ? Regs->NextUUID(kind) : UUIDShaped(0); }

void Ctx::Emit(std::string effect, std::string type, json::Object payload) {
  if (!Egress) return;
  if (journal && journal->Active()) {
    // Stamped with the time of the call, since it is sent later. The time comes from Regs
    // directly, so emitting does not mark the step as having read the clock.
    journal->Defer({std::move(effect), std::move(type), std::move(payload), Regs ? Regs->Now() : Instant{}});
    return;
  }
  Egress->EmitFor("", std::move(effect), std::move(type), std::move(payload));
}

// ---- answers ------------------------------------------------------------------------

void Ctx::setHeaders(const std::map<std::string, std::string>& headers) {
  if (!w) return;
  for (const auto& [k, v] : headers) {
    const std::string name = CanonicalHeaderKey(k);
    w->Header()[name] = {rewriteServiceHeader(name, v, serviceHosts, origin)};
  }
}

void Ctx::JSON(int status, std::optional<json::Value> v) { JSONWithHeaders(status, std::move(v), {}); }

// No value means a status without a body, while a JSON null is a value and is written. The headers
// go in first, so the Content-Type that WriteJSON sets wins over one given here.
void Ctx::JSONWithHeaders(int status, std::optional<json::Value> v,
                          const std::map<std::string, std::string>& headers) {
  written = true;
  if (!w) {
    if (v) json::Dispose(*v);  // it may nest as deep as the reader allows
    return;
  }
  setHeaders(headers);
  if (v) {
    json::WriteOptions opts;
    opts.rewrite = ServiceURLRewriter::For(serviceHosts, origin);
    w->WriteJSON(status, std::move(*v), opts);
  } else {
    w->WriteHeader(status);
  }
}

void Ctx::JSONWithOptions(int status, json::Value v, const json::WriteOptions& opts) {
  written = true;
  if (!w) return json::Dispose(v);
  json::WriteOptions withURLs = opts;
  withURLs.rewrite = ServiceURLRewriter::For(serviceHosts, origin);
  w->WriteJSON(status, std::move(v), withURLs);
}

void Ctx::Write(int status, std::string_view contentType, std::string_view bytes,
                const std::map<std::string, std::string>& headers) {
  written = true;
  if (!w) return;
  setHeaders(headers);
  w->Header()["Content-Type"] = {std::string(contentType)};
  w->WriteHeader(status);
  w->Write(bytes);
}

void Ctx::WriteOwned(int status, std::string_view contentType, std::string&& bytes) {
  written = true;
  if (!w) return;
  w->Header()["Content-Type"] = {std::string(contentType)};
  w->WriteHeader(status);
  w->WriteOwned(std::move(bytes));
}

// ---- identity ------------------------------------------------------------------------

std::string actorFromHeaders(const HeaderMap& headers, std::string_view actorKeyHeader) {
  // Just the first value of each header is looked at, and an empty one counts as absent, so the
  // search moves on to the next source.
  auto it = headers.find("X-Velmor-Actor");
  if (it != headers.end() && !it->second.empty() && !it->second.front().empty()) return it->second.front();
  if (!actorKeyHeader.empty()) {
    auto jt = headers.find(CanonicalHeaderKey(actorKeyHeader));
    if (jt != headers.end() && !jt->second.empty() && !jt->second.front().empty()) return jt->second.front();
  }
  return "member";
}

std::string Ctx::Actor() const { return actorFromHeaders(Headers, actorKeyHeader); }

Record Ctx::CallerIdentity() const {
  if (identityFamily.empty() || !Store) return nullptr;
  return Store->Lookup(identityFamily, identityField.empty() ? "login" : identityField, Actor());
}

std::optional<std::string> Ctx::CallerLogin() const {
  Record rec = CallerIdentity();
  if (!rec) return std::nullopt;
  std::string_view login = StringField(rec, identityField.empty() ? "login" : identityField);
  if (login.empty()) return std::nullopt;
  return std::string(login);
}

std::string Ctx::PresentedLogin() const {
  if (auto l = CallerLogin()) return *l;
  return Actor();
}

namespace {

// Splits at the first blank: (first word, rest trimmed).
std::pair<std::string_view, std::string_view> splitWord(std::string_view v) {
  const size_t sp = v.find(' ');
  if (sp == std::string_view::npos) return {v, {}};
  return {v.substr(0, sp), TrimSpace(v.substr(sp + 1))};
}

}  // namespace

// In the result, presented says that something was sent, valid that it has the right form, and key
// what it names. The form alternative is tried only when the scheme's own header or parameter is
// absent; an unusable one there still decides.
Credential extractCredential(const HeaderMap& headers, const QueryMap& query, std::string_view rawBody,
                             const AuthSpec& auth) {
  const std::string H = auth.Header.empty() ? "Authorization" : auth.Header;
  const std::string scheme = auth.Scheme.empty() ? "bearer" : auth.Scheme;
  const std::string hval = std::string(TrimSpace(HeaderGet(headers, H)));

  Credential primary;
  if (scheme == "bearer" || scheme == "basic") {
    auto [word, rest] = splitWord(hval);
    const char* want = scheme == "bearer" ? "Bearer" : "Basic";
    if (EqualFold(word, want)) {
      if (scheme == "bearer") {
        primary.key = std::string(rest);
        primary.valid = true;
      } else {
        auto dec = Base64Decode(rest);
        if (dec) {
          // "Basic dTpw" decodes to u:p and gives the key "u". The first colon splits, so a
          // password may hold others; without one the whole text is the user. Where BasicPassword
          // is "empty", "u:" passes and "u:p" does not, though it still counts as presented.
          const size_t colon = dec->find(':');
          const std::string user = dec->substr(0, colon);
          const std::string pass = colon == std::string::npos ? std::string() : dec->substr(colon + 1);
          if (!(auth.BasicPassword == "empty" && !pass.empty())) {
            primary.key = user;
            primary.valid = true;
          }
        }
      }
    }
    primary.presented = EqualFold(word, want) && !rest.empty();
  } else if (scheme == "header") {
    primary.key = hval;
    primary.valid = true;
    primary.presented = !hval.empty();
  } else if (scheme == "query") {
    if (!auth.Param.empty()) {
      const std::string v = std::string(TrimSpace(QueryGet(query, auth.Param)));
      primary.key = v;
      primary.valid = true;
      primary.presented = !v.empty();
    }
  } else if (scheme == "none") {
    primary.valid = true;
    return primary;
  } else {
    return primary;
  }

  // Count the values in the credential's place.
  bool placePresent = false;
  size_t count = 0;
  if (scheme == "query") {
    auto it = query.find(auth.Param);
    placePresent = it != query.end();
    count = placePresent ? it->second.size() : 0;
  } else {
    auto vals = HeaderValues(headers, H);
    placePresent = !vals.empty();
    count = vals.size();
  }
  if (placePresent) {
    // Several values, such as two Authorization headers, are ambiguous: none is picked, and the
    // result keeps only whether something was presented.
    if (count == 1) return primary;
    Credential several;
    several.presented = primary.presented;
    return several;
  }
  if (auth.Alternatives.size() == 1 && auth.Alternatives[0].Scheme == "form" && !auth.Alternatives[0].Param.empty() &&
      EncodingForMediaType(HeaderGet(headers, "Content-Type")) == "form") {
    bool ok = true;
    QueryMap form = ParseQuery(rawBody, &ok);
    Credential c;
    auto it = form.find(auth.Alternatives[0].Param);
    if (it != form.end())
      for (auto& v : it->second)
        if (!TrimSpace(v).empty()) c.presented = true;
    // The field has to occur exactly once in a form that parses whole; sent twice with text in it,
    // it is presented but not valid.
    if (ok && it != form.end() && it->second.size() == 1) {
      c.key = std::string(TrimSpace(it->second.front()));
      c.valid = !c.key.empty();
    }
    return c;
  }
  return primary;
}

std::optional<std::string> Ctx::APIKey() const {
  Credential c = credential ? *credential : extractCredential(Headers, Query, rawBody, auth);
  if (!c.valid) return std::nullopt;
  // Comes before the test for an empty key: scheme "none" carries no key, and its empty text is a
  // success, unlike nullopt.
  if (auth.Scheme == "none") return c.key;
  if (c.key.empty()) return std::nullopt;
  if (!auth.KeyPrefix.empty() && c.key.rfind(auth.KeyPrefix, 0) != 0) return std::nullopt;
  return c.key;
}

// ---- in-process calls --------------------------------------------------------------

Ctx Ctx::WithBody(json::Object b) const {
  Ctx c = *this;
  c.body = MakeRecord(std::move(b));
  // Marks the given record as already decoded, so that BodyResult returns it without turning to
  // the raw bytes.
  c.parsed = true;
  c.withheld = false;
  return c;
}

// Without an active journal it holds nothing, and both Rollback and the destructor do nothing.
// Otherwise it notes the step's time and number of hooks beside the journal's mark.
Savepoint::Savepoint(const Ctx& c) {
  if (!c.journal || !c.journal->Active()) return;
  journal_ = c.journal;
  mark_ = journal_->Open();
  step_ = c.step;
  if (step_) {
    now_ = step_->now;
    timeRead_ = step_->timeRead;
    hooks_ = step_->hooks.size();
  }
}

Savepoint::~Savepoint() {
  if (journal_) journal_->Release(mark_);
}

void Savepoint::Rollback() {
  if (!journal_) return;
  journal_->RollbackTo(mark_);
  // Cleared so that the destructor does not release a mark already rolled back, and a second
  // Rollback does nothing.
  journal_ = nullptr;
  if (step_) {
    step_->now = now_;
    step_->timeRead = timeRead_;
    // Closing work of a span taken back never runs.
    if (step_->hooks.size() > hooks_)
      step_->hooks.erase(step_->hooks.begin() + static_cast<std::ptrdiff_t>(hooks_), step_->hooks.end());
  }
}

// The copy shares the step and journal with this Ctx, so what h does there lasts when it returns;
// its answer alone is caught. If h throws, the savepoint takes the work back and the exception
// goes on.
std::pair<int, Record> Ctx::Capture(const Handler& h) const {
  Ctx c = *this;
  memResponseWriter mw;
  c.w = &mw;
  c.written = false;
  Savepoint before(c);
  try {
    h(c);
  } catch (...) {
    before.Rollback();
    throw;
  }
  const int status = mw.code == 0 ? 200 : mw.code;
  // value is the tree as the handler gave it, so service URLs rewritten in the text are not
  // rewritten here. An answer made with Write is parsed from buf instead; one that is no object
  // gives its status and null.
  if (mw.value) {
    if (mw.value->is_object()) return {status, MakeRecord(std::move(mw.value->get_object()))};
    return {status, nullptr};
  }
  if (mw.buf.empty()) return {status, nullptr};
  json::ParseResult r = json::Parse(mw.buf);
  if (r.ok && r.value.is_object()) return {status, MakeRecord(std::move(r.value.get_object()))};
  return {status, nullptr};
}

void Ctx::EndStep() {
  if (!step) return;
  // Moved out so that a hook which adds another does not disturb the loop; one added then is
  // cleared unrun. scratch goes last, so the hooks can still read it.
  auto hooks = std::move(step->hooks);
  step->hooks.clear();
  for (auto& h : hooks) h(*this);
  step->hooks.clear();
  step->scratch.clear();
}

}  // namespace runtime
