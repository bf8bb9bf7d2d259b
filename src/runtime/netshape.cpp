/*
 * Turns the JSON text of a network body into a prepared profile, and draws delays and rejections
 * from the profile installed. DecodeNetworkChange checks the text whole, walks it as spans with
 * Decoder, validates the profile and has prepare make its digest and shown text, while one
 * DecodeWeight tells a scale what is held and stops once it refuses. NetShaper::install then swaps
 * the result in, and draw and drawReject read it through a shared pointer, with the correlation
 * state kept per key in ar_. Random numbers come from the caller's stream, so the number and order
 * of draws are part of the behaviour.
 */
#include "runtime/netshape.hpp"

#include "json/validate.hpp"
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

namespace runtime {

// ---- raw JSON spans ------------------------------------------------------------
//
// Profile documents are decoded from their text rather than from a parsed
// tree: member order and duplicates must follow the document (the last
// duplicate wins), and a rejection "body" is kept exactly as written. The
// text is checked whole first; then only the members the decoder reads are
// looked at, one at a time, so that what a body holds while it is decoded is
// the profile it makes, whatever else the text carries.

namespace {

// A value's place in the document: b and e are offsets into the whole text, with e one past the
// last byte. It owns nothing, so the text must outlive it.
struct Span {
  char kind = 0;  // first byte: '{', '[', '"', 't', 'f', 'n', or a number
  size_t b = 0, e = 0;
};

size_t skipWS(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// End of the value starting at i in a document already known to be valid.
size_t skipValue(std::string_view s, size_t i) {
  int depth = 0;
  bool inStr = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (inStr) {
      // Steps over the escaped character, so that an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') {
        inStr = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') inStr = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      // Back at depth 0, this bracket closes the container that began at i, and the end lies just
      // past it. Below 0, the bracket belongs to the parent of a bare value and is left out: in
      // {"a":12} the value starting at 1 ends at the closing brace, giving 12.
      if (--depth == 0) return i + 1;
      if (depth < 0) return i;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      return i;
    }
  }
  // Reached by a bare value that runs to the end of the text, such as a document that is just 12.
  return i;
}

Span spanAt(std::string_view s, size_t i) {
  Span sp;
  i = skipWS(s, i);
  sp.b = i;
  sp.kind = i < s.size() ? s[i] : 0;
  sp.e = skipValue(s, i);
  return sp;
}

// Calls f(key, value) for each member of an object span, in document order;
// stops when f returns false, and returns whether it went through.
template <typename F>
bool forEachMember(std::string_view s, const Span& obj, F&& f) {
  size_t j = skipWS(s, obj.b + 1);
  // An empty object has to be caught here, as the loop below takes for granted that a key comes
  // next.
  if (j < s.size() && s[j] == '}') return true;
  for (;;) {
    j = skipWS(s, j);
    const size_t ke = skipValue(s, j);
    // The key goes through the parser rather than being cut from its quotes, so that a key written
    // with escapes matches the same name written plainly.
    json::ParseResult key = json::Parse(s.substr(j, ke - j));
    j = skipWS(s, ke);
    // No check that this is a colon: the text is known to be valid, so nothing else can stand here
    // after the white space.
    ++j;  // ':'
    const Span v = spanAt(s, j);
    if (!f(key.ok ? AsString(key.value) : std::string(), v)) return false;
    j = skipWS(s, v.e);
    if (j < s.size() && s[j] == ',') {
      ++j;
      continue;
    }
    return true;
  }
}

const char* kindName(char k) {
  switch (k) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    default: return "number";
  }
}

// What a decoded profile holds, as its parts are made: a tree node of a map
// (its links and colour), a text's room, a few words of a container.
constexpr size_t kNodeBytes = 48;
// A text of up to 15 characters is taken to sit inside the string object, which its holder already
// counts, so it adds 0. A capacity of 30 counts as 30 + 1 + 16 = 47.
size_t textBytes(const std::string& t) { return t.capacity() > 15 ? t.capacity() + 1 + 16 : 0; }

// A weighing of the decoding as a whole: the profile made so far and what a
// step of it reads on top (a rejection body read to be shown, say).
class DecodeWeight {
 public:
  // A null scale is allowed: nothing is then refused, and Step gives null as well.
  explicit DecodeWeight(json::Scale* scale) : scale_(scale) {}
  DecodeWeight(const DecodeWeight&) = delete;
  DecodeWeight& operator=(const DecodeWeight&) = delete;
  // The decoding keeps `bytes` more; false once the scale refuses.
  bool Keep(size_t bytes) {
    kept_ += bytes;
    return Hold(0);
  }
  // What the decoding holds now: what it keeps and `passing` on top.
  bool Hold(size_t passing) {
    // A refusal sticks: once the scale has said no it is not asked again, and each later Keep or
    // Hold fails, which unwinds the decoding.
    if (refused_) return false;
    const size_t now = kept_ + passing;
    // The scale is asked only when the total has grown by at least kWeighStep since it was last
    // told, so many small parts do not each cost a call. told_ never goes down, so a passing peak
    // also raises the mark for the next question.
    if (!scale_ || now < told_ + json::kWeighStep) return true;
    told_ = now;
    refused_ = !scale_->Hold(now);
    return !refused_;
  }
  bool Refused() const { return refused_; }
  // A scale for one step's own decoding, on top of what is kept.
  json::Scale* Step() { return scale_ ? &step_ : nullptr; }

 private:
  // Lets a nested json::Parse report its own bytes while the scale behind it sees them added to
  // kept_. It points back at its owner, which is why DecodeWeight cannot be copied.
  struct StepScale final : json::Scale {
    DecodeWeight* w;
    explicit StepScale(DecodeWeight* d) : w(d) {}
    bool Hold(size_t bytes) override { return w->Hold(bytes); }
  };
  json::Scale* scale_;
  size_t kept_ = 0;
  size_t told_ = 0;
  bool refused_ = false;
  StepScale step_{this};
};

// Each method decodes one span into out and returns false to stop the whole walk. A false with err
// empty means the scale refused, so a caller must look at the weight before it reports err. A null
// is accepted for every field, but its effect differs: number, integer and string leave out as it
// was, while the methods with an optional out reset it.
struct Decoder {
  std::string_view text;
  std::string err;
  DecodeWeight* weight = nullptr;

  std::string_view raw(const Span& sp) const { return text.substr(sp.b, sp.e - sp.b); }

  bool typeError(const Span& sp, const std::string& field, const char* goType) {
    // Only the first error is kept, so the message names the earliest fault in document order.
    if (err.empty()) {
      std::string what = kindName(sp.kind);
      if (sp.kind != '{' && sp.kind != '[' && sp.kind != '"' && sp.kind != 't' && sp.kind != 'f')
        what = "number " + json::Shown(raw(sp));
      err = "json: cannot unmarshal " + what + " into Go struct field " + field + " of type " + goType;
    }
    return false;
  }

  // Counts what the profile keeps; false once the scale refuses it.
  bool keep(size_t bytes) { return !weight || weight->Keep(bytes); }

  bool number(const Span& sp, const std::string& field, double& out) {
    if (sp.kind == 'n') return true;
    if (!(sp.kind == '-' || (sp.kind >= '0' && sp.kind <= '9'))) return typeError(sp, field, "float64");
    // The span is parsed on its own, and whichever number type the parser picks is widened to
    // double, so 5 and 5.0 give the same value.
    auto r = json::Parse(raw(sp));
    if (!r.ok) return typeError(sp, field, "float64");
    if (r.value.is_double()) out = r.value.get_double();
    else if (r.value.is_int64()) out = static_cast<double>(r.value.get_int64());
    else if (r.value.is_uint64()) out = static_cast<double>(r.value.get_uint64());
    return true;
  }

  bool integer(const Span& sp, const std::string& field, int64_t& out) {
    if (sp.kind == 'n') return true;
    if (!(sp.kind == '-' || (sp.kind >= '0' && sp.kind <= '9'))) return typeError(sp, field, "int");
    // Read from the text itself and not by way of a double, so a large integer loses no digits.
    auto v = ParseDecimalInt64(raw(sp));
    if (!v) return typeError(sp, field, "int");
    out = *v;
    return true;
  }

  bool string(const Span& sp, const std::string& field, std::string& out) {
    if (sp.kind == 'n') return true;
    if (sp.kind != '"') return typeError(sp, field, "string");
    auto r = json::Parse(raw(sp));
    // Parsed to undo the escapes, and the weight is charged for the decoded text rather than for
    // its length in the document.
    out = AsString(r.value);
    return keep(textBytes(out));
  }

  bool boolean(const Span& sp, const std::string& field, std::optional<bool>& out) {
    if (sp.kind == 'n') {
      out.reset();
      return true;
    }
    if (sp.kind != 't' && sp.kind != 'f') return typeError(sp, field, "bool");
    out = sp.kind == 't';
    return true;
  }

  // Visits each member whose key names one of the fields (exactly, else
  // ignoring case).
  template <typename F>
  bool fields(const Span& sp, const std::string& type, const std::vector<const char*>& names, F f) {
    if (sp.kind != '{') return typeError(sp, type, ("runtime." + type).c_str());
    return forEachMember(text, sp, [&](const std::string& key, const Span& val) {
      const char* hit = nullptr;
      for (const char* n : names)
        if (key == n) hit = n;
      // Ignoring case is only a fallback: "Rate" finds rate here, but an exact name has already
      // been taken above. With several candidates the first in names wins.
      if (!hit)
        for (const char* n : names)
          if (EqualFold(key, n)) {
            hit = n;
            break;
          }
      // An unknown key returns true, which skips its value and goes on. Only a false from f ends
      // the walk.
      return !hit || f(std::string(hit), val);
    });
  }

  bool delay(const Span& sp, const std::string& path, std::optional<DelaySpec>& out) {
    if (sp.kind == 'n') {
      out.reset();
      return true;
    }
    // Starts from what is already there, so an object given twice is merged field by field:
    // "in":{"base_ms":5} followed by "in":{"jitter_ms":2} ends with both set, whereas a null
    // between them would clear the first. The work is done on a copy, and out changes only if the
    // whole object decodes.
    DelaySpec d = out.value_or(DelaySpec{});
    bool ok = fields(sp, path, {"base_ms", "jitter_ms", "correlation", "quantiles_ms"},
                     [&](const std::string& n, const Span& v) {
                       const std::string f = path + "." + n;
                       if (n == "base_ms") return number(v, f, d.BaseMs);
                       if (n == "jitter_ms") return number(v, f, d.JitterMs);
                       if (n == "correlation") return number(v, f, d.Correlation);
                       if (v.kind == 'n') {
                         d.QuantilesMs.clear();
                         return true;
                       }
                       if (v.kind != '{') return typeError(v, f, "map[string]float64");
                       return forEachMember(text, v, [&](const std::string& qk, const Span& qv) {
                         // Set to 0 because number leaves it alone on null, so a null quantile is
                         // stored as 0.
                         double x = 0;
                         if (!number(qv, f, x)) return false;
                         d.QuantilesMs[qk] = x;
                         // Counted for each member read, so a key given twice is charged twice
                         // though the map holds it once. The weight may run over what is held, not
                         // under it for that reason.
                         return keep(kNodeBytes + sizeof(std::pair<const std::string, double>) + textBytes(qk));
                       });
                     });
    if (ok) out = std::move(d);
    return ok;
  }

  bool reject(const Span& sp, const std::string& path, std::optional<RejectSpec>& out) {
    if (sp.kind == 'n') {
      out.reset();
      return true;
    }
    RejectSpec r = out.value_or(RejectSpec{});
    bool ok = fields(sp, path, {"rate", "status", "body", "body_text", "content_type"},
                     [&](const std::string& n, const Span& v) {
                       const std::string f = path + "." + n;
                       if (n == "rate") return number(v, f, r.Rate);
                       if (n == "status") return integer(v, f, r.Status);
                       if (n == "body") {
                         // The body is copied as written, white space included. A null becomes the
                         // empty string, which the rest of the code takes as no body.
                         r.Body = v.kind == 'n' ? std::string() : std::string(raw(v));
                         return keep(textBytes(r.Body));
                       }
                       if (n == "body_text") return string(v, f, r.BodyText);
                       return string(v, f, r.ContentType);
                     });
    if (ok) out = std::move(r);
    return ok;
  }

  bool shape(const Span& sp, const std::string& path, std::optional<EndpointShape>& out) {
    if (sp.kind == 'n') {
      out.reset();
      return true;
    }
    // As in delay, a repeated object is merged into the earlier one, and a failure leaves out
    // untouched.
    EndpointShape s = out.value_or(EndpointShape{});
    bool ok = fields(sp, path, {"in", "out", "reject"}, [&](const std::string& n, const Span& v) {
      const std::string f = path + "." + n;
      if (n == "in") return delay(v, f, s.In);
      if (n == "out") return delay(v, f, s.Out);
      return reject(v, f, s.Reject);
    });
    if (ok) out = std::move(s);
    return ok;
  }

  bool profile(const Span& sp, std::optional<NetworkProfile>& out) {
    if (sp.kind == 'n') {
      out.reset();
      return true;
    }
    NetworkProfile p = out.value_or(NetworkProfile{});
    const std::string path = "networkBody.profile";
    bool ok = fields(sp, path, {"id", "enabled_by_default", "default", "endpoints", "effects"},
                     [&](const std::string& n, const Span& v) {
                       // Paths grow by field name and leave out map keys. A string given as
                       // base_ms under an endpoint's in is reported as "json: cannot unmarshal
                       // string into Go struct field networkBody.profile.endpoints.in.base_ms of
                       // type float64", without naming the endpoint.
                       const std::string f = path + "." + n;
                       if (n == "id") return string(v, f, p.ID);
                       if (n == "enabled_by_default") {
                         std::optional<bool> b = p.EnabledByDefault;
                         if (!boolean(v, f, b)) return false;
                         p.EnabledByDefault = b.value_or(false);
                         return true;
                       }
                       if (n == "default") return shape(v, f, p.Default);
                       if (n == "endpoints") {
                         if (v.kind == 'n') {
                           p.Endpoints.reset();
                           return true;
                         }
                         if (v.kind != '{') return typeError(v, f, "map[string]runtime.EndpointShape");
                         // An empty object still makes a map, which keeps {} apart from null or an
                         // absent member: appendProfile writes the one as {} and the other as
                         // null, so their digests differ.
                         if (!p.Endpoints) p.Endpoints.emplace();
                         return forEachMember(text, v, [&](const std::string& k, const Span& ev) {
                           // Starts empty for each entry, unlike the struct fields above: an
                           // endpoint key given twice is replaced whole by its last value, not
                           // merged.
                           std::optional<EndpointShape> s;
                           if (!shape(ev, f, s)) return false;
                           (*p.Endpoints)[k] = s.value_or(EndpointShape{});
                           return keep(kNodeBytes + sizeof(std::pair<const std::string, EndpointShape>) + textBytes(k));
                         });
                       }
                       if (v.kind == 'n') {
                         p.Effects.clear();
                         return true;
                       }
                       if (v.kind != '{') return typeError(v, f, "map[string]runtime.DelaySpec");
                       return forEachMember(text, v, [&](const std::string& k, const Span& ev) {
                         std::optional<DelaySpec> d;
                         if (!delay(ev, f, d)) return false;
                         p.Effects[k] = d.value_or(DelaySpec{});
                         return keep(kNodeBytes + sizeof(std::pair<const std::string, DelaySpec>) + textBytes(k));
                       });
                     });
    if (ok) out = std::move(p);
    return ok;
  }
};

// Zero fields are left out, so a delay with nothing set is written as {}. Quantiles come out in
// the map's key order, whatever order the document gave. The digest is taken of this text, so a
// change of form here changes the digest of an unchanged profile.
void appendDelay(std::string& out, const DelaySpec& d, bool esc) {
  out += '{';
  bool first = true;
  auto sep = [&] {
    if (!first) out += ',';
    first = false;
  };
  if (d.BaseMs != 0) {
    sep();
    out += "\"base_ms\":" + json::FormatDouble(d.BaseMs);
  }
  if (d.JitterMs != 0) {
    sep();
    out += "\"jitter_ms\":" + json::FormatDouble(d.JitterMs);
  }
  if (d.Correlation != 0) {
    sep();
    out += "\"correlation\":" + json::FormatDouble(d.Correlation);
  }
  if (!d.QuantilesMs.empty()) {
    sep();
    out += "\"quantiles_ms\":{";
    bool f2 = true;
    for (const auto& [k, v] : d.QuantilesMs) {
      if (!f2) out += ',';
      f2 = false;
      out += json::StringLiteral(k, esc) + ":" + json::FormatDouble(v);
    }
    out += '}';
  }
  out += '}';
}

// Writes a rejection body (its raw text) into out; false stops the writing.
using BodyOut = std::function<bool(const std::string& raw, std::string& out)>;

bool appendShape(std::string& out, const EndpointShape& s, bool esc, const BodyOut& body) {
  out += '{';
  bool first = true;
  auto sep = [&] {
    if (!first) out += ',';
    first = false;
  };
  if (s.In) {
    sep();
    out += "\"in\":";
    appendDelay(out, *s.In, esc);
  }
  if (s.Out) {
    sep();
    out += "\"out\":";
    appendDelay(out, *s.Out, esc);
  }
  if (s.Reject) {
    sep();
    const RejectSpec& r = *s.Reject;
    // Rate and status are written even when 0, unlike the delay fields and the three texts that
    // follow.
    out += "\"reject\":{\"rate\":" + json::FormatDouble(r.Rate) + ",\"status\":" + std::to_string(r.Status);
    if (!r.Body.empty()) {
      out += ",\"body\":";
      // On false the text stops in the middle of an object, so a caller has to throw out away.
      if (!body(r.Body, out)) return false;
    }
    if (!r.BodyText.empty()) out += ",\"body_text\":" + json::StringLiteral(r.BodyText, esc);
    if (!r.ContentType.empty()) out += ",\"content_type\":" + json::StringLiteral(r.ContentType, esc);
    out += '}';
  }
  out += '}';
  return true;
}

// A profile's JSON form: fields in order, with the omissions of their types,
// its rejection bodies written by `body`; false when that stopped it.
bool appendProfile(std::string& out, const NetworkProfile& p, bool esc, const BodyOut& body) {
  out += "{\"id\":" + json::StringLiteral(p.ID, esc);
  if (p.EnabledByDefault) out += ",\"enabled_by_default\":true";
  if (p.Default) {
    out += ",\"default\":";
    if (!appendShape(out, *p.Default, esc, body)) return false;
  }
  out += ",\"endpoints\":";
  if (!p.Endpoints) {
    out += "null";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : *p.Endpoints) {
      if (!first) out += ',';
      first = false;
      out += json::StringLiteral(k, esc) + ":";
      if (!appendShape(out, v, esc, body)) return false;
    }
    out += '}';
  }
  if (!p.Effects.empty()) {
    out += ",\"effects\":{";
    bool first = true;
    for (const auto& [k, v] : p.Effects) {
      if (!first) out += ',';
      first = false;
      out += json::StringLiteral(k, esc) + ":";
      appendDelay(out, v, esc);
    }
    out += '}';
  }
  out += '}';
  return true;
}

std::optional<std::string> checkDelay(const std::string& label, const DelaySpec& d) {
  if (d.BaseMs < 0 || d.JitterMs < 0) return label + ": base_ms/jitter_ms must be >= 0";
  // At exactly 1, sample would give a new draw the weight 1 - 1 = 0 and the delay would stay on
  // its earlier state for good.
  if (d.Correlation < 0 || d.Correlation >= 1) return label + ": correlation must be in [0,1)";
  if (!d.QuantilesMs.empty()) {
    // p50 is the base that icdfMs falls back on when p90 or p99 is absent, so it cannot be left
    // out itself.
    if (!d.QuantilesMs.count("p50")) return label + ": quantiles_ms requires p50";
    for (const auto& [k, v] : d.QuantilesMs) {
      if (k != "p50" && k != "p90" && k != "p99")
        return label + ": unknown quantile " + json::ShownQuote(k) + " (want p50/p90/p99)";
      if (v < 0) return label + ": quantile " + k + " must be >= 0";
    }
  }
  return std::nullopt;
}

std::optional<std::string> checkShape(const std::string& label, const EndpointShape& s) {
  if (s.In)
    if (auto e = checkDelay(label + ".in", *s.In)) return e;
  if (s.Out)
    if (auto e = checkDelay(label + ".out", *s.Out)) return e;
  if (s.Reject) {
    const RejectSpec& r = *s.Reject;
    const std::string l = label + ".reject";
    // Put as a negation so that a NaN, which fails both comparisons, is refused too.
    if (!(r.Rate >= 0 && r.Rate <= 1)) return l + ": rate must be in [0,1]";
    // This also makes status required: left out, it stays 0 and fails here.
    if (r.Status < 100 || r.Status > 599) return l + ": status must be a valid HTTP status";
    if (!r.Body.empty() && !json::Check(r.Body).ok) return l + ": body must be valid JSON";
    if (!r.Body.empty() && !r.BodyText.empty()) return l + ": body and body_text are exclusive";
  }
  return std::nullopt;
}

}  // namespace

std::string compactJSON(std::string_view raw, bool escapeHTML) {
  std::string out;
  // Enough room when nothing is escaped; each escape lengthens the text, and the string then grows
  // as needed.
  out.reserve(raw.size());
  bool inStr = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (inStr) {
      // An escape pair is copied whole, so an escaped quote does not end the string and escapes
      // already in the text stay as they are.
      if (c == '\\' && i + 1 < raw.size()) {
        out += c;
        out += raw[++i];
        continue;
      }
      if (c == '"') inStr = false;
      if (escapeHTML && (c == '<' || c == '>' || c == '&')) {
        out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
        continue;
      }
      // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9. All three must match, since
      // other characters also begin with E2.
      if (escapeHTML && c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
          (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
        out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 2;
        continue;
      }
      out += c;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inStr = true;
    out += c;
  }
  return out;
}

namespace {

// A network body {"enabled"?: bool, "profile"?: profile} as its text says
// it: unknown keys are ignored, field names match exactly or ignoring case,
// null counts as absent.
struct NetworkBody {
  // Without a value when the member is absent or null, which DecodeNetworkChange tells apart from
  // an explicit false.
  std::optional<bool> Enabled;
  std::optional<NetworkProfile> Profile;
};

std::optional<NetworkBody> decodeNetworkBody(std::string_view text, std::string* err, DecodeWeight* weight) {
  auto prefix = [&](const std::string& e) {
    if (err) *err = "body must be {enabled?: bool, profile?: {...}} \xE2\x80\x94 " + e;
  };
  // Checked whole, building nothing: only the profile is made.
  const json::CheckResult checked = json::Check(text);
  if (!checked.ok) {
    prefix(text.empty() ? std::string("unexpected end of JSON input") : checked.error);
    return std::nullopt;
  }
  const Span root = spanAt(text, 0);
  Decoder d{text, {}, weight};
  NetworkBody body;
  // A bare null decodes to a body with neither member, which DecodeNetworkChange then turns down
  // for setting nothing.
  if (root.kind == 'n') return body;
  if (root.kind != '{') {
    prefix(std::string("json: cannot unmarshal ") + kindName(root.kind) + " into Go value of type runtime.networkBody");
    return std::nullopt;
  }
  bool ok = d.fields(root, "networkBody", {"enabled", "profile"}, [&](const std::string& n, const Span& v) {
    if (n == "enabled") return d.boolean(v, "networkBody.enabled", body.Enabled);
    return d.profile(v, body.Profile);
  });
  // Must come before the test of ok: a refusal also makes fields return false, but with d.err
  // empty, and would otherwise be reported as a fault in the body.
  if (weight && weight->Refused()) return std::nullopt;
  if (!ok) {
    prefix(d.err);
    return std::nullopt;
  }
  return body;
}

// Gives null only when the scale refuses. The compact text is weighed as passing and freed at the
// end of its block, before the shown text is made, so the two are not held together; the shown
// text is then kept.
std::shared_ptr<const PreparedProfile> prepare(NetworkProfile p, DecodeWeight& weight) {
  auto out = std::make_shared<PreparedProfile>();
  out->profile = std::move(p);
  {
    std::string compact = out->profile.ToJSON(true);
    if (!weight.Hold(compact.capacity())) return nullptr;
    out->digest = NetworkProfile::DigestOf(compact);
  }
  // Shown as the writer writes what the reader reads of its compact form:
  // a rejection body's texts and numbers in the writer's own form, a key
  // given twice once, in its first place with its last value. Each body is
  // read on its own, and let go once written.
  bool unreadable = false;
  // Fails in two ways that the caller must tell apart: a refusal leaves unreadable false and gives
  // up the profile, while a body that cannot be read or written sets it and only costs the shown
  // text.
  const BodyOut reread = [&](const std::string& raw, std::string& text) {
    if (!weight.Hold(text.capacity())) return false;
    json::ParseResult r = json::Parse(raw, json::ParseOptions{nullptr, weight.Step()});
    if (r.refused) return false;
    if (!r.ok || !json::Write(r.value, text, json::WriteOptions{json::Order::Insertion})) {
      unreadable = true;
      return false;
    }
    return true;
  };
  if (!appendProfile(out->shown, out->profile, false, reread)) {
    if (!unreadable) return nullptr;
    out->shown = "null";  // as a profile shows whose form does not read back
  }
  if (!weight.Keep(out->shown.capacity())) return nullptr;
  return out;
}

}  // namespace

// Does not validate p, which DecodeNetworkChange does before it calls prepare. The weight starts
// from nothing here, so what p itself already holds is not counted.
std::shared_ptr<const PreparedProfile> PrepareProfile(NetworkProfile p, json::Scale* scale) {
  DecodeWeight weight(scale);
  return prepare(std::move(p), weight);
}

NetworkChange DecodeNetworkChange(std::string_view body, json::Scale* scale) {
  NetworkChange change;
  DecodeWeight weight(scale);
  std::string err;
  std::optional<NetworkBody> decoded = decodeNetworkBody(body, &err, &weight);
  // Asked before decoded is looked at, because a refusal also comes back as no value, with no
  // error text to show.
  if (weight.Refused()) {
    change.Refused = true;
    return change;
  }
  if (!decoded) {
    change.Error = std::move(err);
    return change;
  }
  if (!decoded->Enabled && !decoded->Profile) {
    change.Error = "network body must set enabled and/or profile";
    return change;
  }
  change.Enabled = decoded->Enabled;
  if (decoded->Profile) {
    // Validated before it is prepared, so that no digest or shown text is made for a profile that
    // will be turned down.
    if (auto e = decoded->Profile->validate()) {
      change.Error = std::move(e);
      return change;
    }
    change.Profile = prepare(std::move(*decoded->Profile), weight);
    if (!change.Profile) change.Refused = true;
  }
  return change;
}

// ---- profile -----------------------------------------------------------------------

std::optional<std::string> NetworkProfile::validate() const {
  // Empty keys are looked for ahead of any shape, so this error is reported even when the default
  // shape is faulty as well.
  if (Endpoints)
    for (const auto& [k, v] : *Endpoints)
      if (k.empty()) return std::string("endpoints: empty key");
  if (Default)
    if (auto e = checkShape("default", *Default)) return e;
  if (Endpoints)
    for (const auto& [k, v] : *Endpoints)
      if (auto e = checkShape(json::Shown(k), v)) return e;
  for (const auto& [k, v] : Effects)
    if (auto e = checkDelay("effects." + json::Shown(k), v)) return e;
  return std::nullopt;
}

std::string NetworkProfile::ToJSON(bool esc) const {
  std::string out;
  // This body writer never returns false, so appendProfile cannot stop early and its result needs
  // no look.
  appendProfile(out, *this, esc, [esc](const std::string& raw, std::string& text) {
    text += compactJSON(raw, esc);
    return true;
  });
  return out;
}

std::string NetworkProfile::DigestOf(std::string_view compact) { return "sha256:" + Sha256Hex(compact); }

// ---- rejection -----------------------------------------------------------------------

void RejectSpec::writeTo(ResponseWriter& w) const {
  // A content type given in the profile wins; otherwise it follows from the body that is sent.
  // With no type and no body, no header is set here.
  std::string ct = ContentType;
  if (ct.empty()) {
    if (!Body.empty()) ct = "application/json";
    else if (!BodyText.empty()) ct = "text/plain; charset=utf-8";
  }
  if (!ct.empty()) w.Header()["Content-Type"] = {ct};
  // The narrowing loses nothing for a validated profile, whose status lies in 100 to 599.
  w.WriteHeader(static_cast<int>(Status));
  if (!Body.empty()) w.Write(Body);
  else if (!BodyText.empty()) w.Write(BodyText);
}

// ---- shaper ----------------------------------------------------------------------------

double icdfMs(const std::map<std::string, double>& q, double u) {
  auto get = [&](const char* k, double dflt) {
    auto it = q.find(k);
    return it == q.end() ? dflt : it->second;
  };
  const double p50 = get("p50", 0);
  // A missing quantile takes the one below it, so with p50 alone every u gives p50.
  const double p90 = get("p90", p50);
  const double p99 = get("p99", p90);
  // The lower end mirrors the distance from p50 to p90, but not below 0. With p50 = 100, p90 = 180
  // and p99 = 400 it is 20; then u = 0.25 gives 20 + 0.5 * 80 = 60, u = 0.7 gives 140, u = 0.945
  // gives 290, and from 0.99 on it stays at 400.
  const double floor = std::max(0.0, 2 * p50 - p90);
  if (u <= 0.5) return floor + 2 * u * (p50 - floor);
  if (u <= 0.9) return p50 + (u - 0.5) / 0.4 * (p90 - p50);
  if (u < 0.99) return p90 + (u - 0.9) / 0.09 * (p99 - p90);
  return p99;
}

size_t NetShaper::EndpointCount() const {
  auto p = Profile();
  return p && p->Endpoints ? p->Endpoints->size() : 0;
}

std::shared_ptr<const NetworkProfile> NetShaper::Profile() const {
  std::shared_ptr<const PreparedProfile> p = Installed();
  if (!p) return nullptr;
  // Points at the inner profile but shares ownership of the whole PreparedProfile, so it stays
  // valid after another is installed.
  return std::shared_ptr<const NetworkProfile>(p, &p->profile);
}

std::string NetShaper::DigestText() const {
  std::shared_ptr<const PreparedProfile> p = Installed();
  return p ? p->digest : std::string();
}

std::shared_ptr<const PreparedProfile> NetShaper::install(std::shared_ptr<const PreparedProfile> p,
                                                          std::string source) {
  // Readers that took the old pointer keep their own share of it, so the swap does not disturb
  // them.
  std::shared_ptr<const PreparedProfile> was = std::atomic_exchange(&installed_, std::move(p));
  // The old states were drawn under the old profile; left in place, they would pull the first
  // delays of the new one.
  ar_.clear();
  source_ = std::move(source);
  return was;
}

NetShaper::Kept NetShaper::Keep() const { return Kept{Enabled(), Installed(), ar_, source_}; }

// The maps and strings are swapped rather than copied, so nothing is allocated and the noexcept
// holds. What was in force ends up in kept, except the profile, whose share is dropped by the
// store.
void NetShaper::PutBack(Kept&& kept) noexcept {
  enabled_.store(kept.enabled);
  std::atomic_store(&installed_, std::move(kept.profile));
  ar_.swap(kept.ar);
  source_.swap(kept.source);
}

NetShaper::Status NetShaper::Shown() const {
  return Status{Enabled(), Installed(), source_.empty() ? std::string("none") : source_};
}

std::string NetShaper::Status::JSON() const {
  std::string out = std::string("{\"enabled\":") + (enabled ? "true" : "false") + ",\"profile\":";
  // The shown text is put in as it is, so no rejection body is parsed to answer.
  out += profile ? profile->shown : std::string("null");
  out += ",\"source\":" + json::StringLiteral(source) + "}";
  return out;
}

// An endpoint's own shape replaces the default whole: one that sets only in gets no rejection from
// the default. The pointer leads into p, so the caller must hold the profile while it uses it.
const EndpointShape* NetShaper::shapeFor(const NetworkProfile& p, const std::string& key) const {
  if (p.Endpoints) {
    auto it = p.Endpoints->find(key);
    if (it != p.Endpoints->end()) return &it->second;
  }
  return p.Default ? &*p.Default : nullptr;
}

std::chrono::nanoseconds NetShaper::sample(const std::optional<DelaySpec>& spec, const std::string& stateKey,
                                           RandomStream& rng) {
  // Neither an absent spec nor one with base and jitter both 0 takes a random number, while a base
  // with no jitter still takes one. Changing that would shift every later draw from the same seed.
  if (!spec) return std::chrono::nanoseconds(0);
  const DelaySpec& d = *spec;
  double ms;
  // Quantiles take over completely: base and jitter are ignored when any are given.
  if (!d.QuantilesMs.empty()) {
    double u = rng.Float64();
    if (d.Correlation > 0) {
      const double p = ar_.count(stateKey) ? ar_[stateKey] : 0.0;
      u = u * (1 - d.Correlation) + p * d.Correlation;
      ar_[stateKey] = u;
    }
    ms = icdfMs(d.QuantilesMs, u);
  } else {
    if (d.BaseMs == 0 && d.JitterMs == 0) return std::chrono::nanoseconds(0);
    // Spreads the draw evenly about the base: 0 becomes -1, 0.5 becomes 0.
    double e = 2 * rng.Float64() - 1;
    if (d.Correlation > 0) {
      // A key with no state yet counts as 0. With base 100, jitter 20 and correlation 0.25, a draw
      // of 0.9 gives e = 0.8, mixed to 0.8 * 0.75 = 0.6, or 112 ms; the same draw again gives 0.6
      // + 0.6 * 0.25 = 0.75, or 115 ms.
      const double p = ar_.count(stateKey) ? ar_[stateKey] : 0.0;
      e = e * (1 - d.Correlation) + p * d.Correlation;
      ar_[stateKey] = e;
    }
    ms = d.BaseMs + e * d.JitterMs;
  }
  // Jitter larger than the base can go below 0: base 10 and jitter 30 with e = -0.5 make -5, which
  // becomes no delay. The negated test catches NaN too.
  if (!(ms > 0)) return std::chrono::nanoseconds(0);
  const double ns = std::trunc(ms * 1000000.0);
  // Converting a double beyond the int64_t range is undefined, so the value is capped a little
  // below that limit, before the cast.
  if (ns >= 9.2e18) return std::chrono::nanoseconds(INT64_MAX);
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> NetShaper::draw(const std::string& key,
                                                                             RandomStream& rng) {
  auto p = Profile();
  if (!p) return {};
  const EndpointShape* s = shapeFor(*p, key);
  if (!s) return {};
  // Two statements fix the order, inbound first, which arguments of a single call would not. The
  // suffixes keep a correlation state for each direction. The enabled flag is not looked at here
  // or in drawReject; that is left to the caller.
  auto in = sample(s->In, key + "|in", rng);
  auto out = sample(s->Out, key + "|out", rng);
  return {in, out};
}

std::optional<RejectSpec> NetShaper::drawReject(const std::string& key, RandomStream& rng) {
  auto p = Profile();
  if (!p) return std::nullopt;
  const EndpointShape* s = shapeFor(*p, key);
  if (!s || !s->Reject) return std::nullopt;
  // A number is taken whenever the shape has a rejection, even at rate 0, which no draw can fall
  // below. The spec is returned as a copy, so it outlives a change of profile.
  if (rng.Float64() < s->Reject->Rate) return s->Reject;
  return std::nullopt;
}

void realDelayer::Sleep(std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> lk(mu_);
  // In steps of at most an hour: a deadline of now plus any nanosecond count
  // could overflow the clock.
  constexpr std::chrono::nanoseconds kStep = std::chrono::hours(1);
  // Once interrupted_ is set nothing here clears it, so later sleeps return at once, as do those
  // of zero or less.
  while (d.count() > 0 && !interrupted_) {
    const std::chrono::nanoseconds step = std::min(d, kStep);
    const auto until = std::chrono::steady_clock::now() + step;
    // The wait lets go of mu_, so other sleepers and Interrupt can get in, and the predicate sends
    // a spurious wake-up back to waiting. A delay of two and a half hours runs as steps of 1 h, 1
    // h and 30 min.
    if (cv_.wait_until(lk, until, [&] { return interrupted_; })) return;
    d -= step;
  }
}

void realDelayer::Interrupt() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Set under the mutex so that a sleeper which has just found it false cannot miss the
    // notification before it starts to wait.
    interrupted_ = true;
  }
  cv_.notify_all();
}

}  // namespace runtime
