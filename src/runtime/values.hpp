// Value functions every handler, resolver and reducer applies to records and
// decoded JSON, plus the small text formats the whole runtime shares: twin
// instants and RFC 3339, SHA digests.
//
// Records are reference objects: the Store keeps the record object itself and
// hands out that same object, so a change through a handed-out record is a
// change to the world. Never read a record with operator[] (it inserts null);
// use Field and the As* helpers, which never throw.
//
// Thread-safety: pure functions; records themselves are guarded by the server
// lock like the rest of the world.
#pragma once

#include "json/json.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {

using Record = std::shared_ptr<json::Object>;
// A record handed out to read only.
using ConstRecord = std::shared_ptr<const json::Object>;

// A new empty record.
Record NewRecord();
// Wraps an object as a record: moved in, or copied (without recursion: a
// record may keep a value as deep as the reader allows).
Record MakeRecord(json::Object&& o);
Record MakeRecord(const json::Object& o);

// The member of a record, or nullptr when absent (or the record is null).
const json::Value* Field(const json::Object* rec, std::string_view key);
inline const json::Value* Field(const json::Object& rec, std::string_view key) {
  return Field(&rec, key);
}
inline const json::Value* Field(const Record& rec, std::string_view key) {
  return Field(rec.get(), key);
}
inline const json::Value* Field(const ConstRecord& rec, std::string_view key) {
  return Field(rec.get(), key);
}
// The member of a record when it is an object, else nullptr.
inline const json::Object* ObjectField(const json::Object* rec, std::string_view key) {
  const json::Value* v = Field(rec, key);
  return v ? v->if_object() : nullptr;
}
inline const json::Object* ObjectField(const json::Object& rec, std::string_view key) {
  return ObjectField(&rec, key);
}

// Numbers (truncated toward zero), integers, decimal or float text; anything
// else 0. Values beyond the 64-bit range give the nearest bound; NaN gives 0.
int64_t AsInt64(const json::Value* v);
inline int64_t AsInt64(const json::Value& v) { return AsInt64(&v); }

// A text value unchanged; any other value (absence included) the empty text.
std::string AsString(const json::Value* v);
inline std::string AsString(const json::Value& v) { return AsString(&v); }
// The text of a record field, or "" (the view is valid while the record is).
std::string_view StringField(const json::Object* rec, std::string_view key);
inline std::string_view StringField(const Record& rec, std::string_view key) {
  return StringField(rec.get(), key);
}
inline std::string_view StringField(const ConstRecord& rec, std::string_view key) {
  return StringField(rec.get(), key);
}
inline std::string_view StringField(const json::Object& rec, std::string_view key) {
  return StringField(&rec, key);
}

// A copy of a record, nested objects and arrays included (a Boost.JSON value
// owns its children, so nothing is shared with the original); an absent
// record gives an empty one.
Record CopyRecord(const json::Object* rec);
inline Record CopyRecord(const Record& rec) { return CopyRecord(rec.get()); }
inline Record CopyRecord(const ConstRecord& rec) { return CopyRecord(rec.get()); }

// ---- instants ---------------------------------------------------------------

// An instant with its zone offset. Seconds are 64-bit so that any year a
// document names stays representable.
struct Instant {
  int64_t sec = 0;     // Unix seconds
  int32_t nsec = 0;    // 0 .. 999999999
  int32_t offset = 0;  // zone offset east of UTC, in seconds

  static Instant FromUnix(int64_t sec, int32_t nsec = 0, int32_t offset = 0) {
    return Instant{sec, nsec, offset};
  }
  // Adds milliseconds, saturating at the 64-bit range.
  Instant AddMillis(int64_t ms) const;
  bool operator==(const Instant& o) const {
    return sec == o.sec && nsec == o.nsec && offset == o.offset;
  }
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

// RFC 3339 in the instant's own zone. Whole seconds (truncated):
// 2026-02-01T00:00:00Z. With fraction: up to nine digits, trailing zeros
// dropped, none at all when zero: 2026-02-01T00:00:00.001Z.
std::string FormatRFC3339(const Instant& t);
std::string FormatRFC3339Nano(const Instant& t);
// The most bytes an instant takes written (a year of 19 digits, a fraction
// and a zone).
inline constexpr size_t kRFC3339Bytes = 64;
// The same into `out`, which allocates nothing when out has room for
// kRFC3339Bytes already.
void FormatRFC3339Nano(const Instant& t, std::string& out);

// Reads an RFC 3339 date-time (Z or a numeric offset, optional fraction).
std::optional<Instant> ParseRFC3339(std::string_view s);

// Numbers truncated, RFC 3339 text, or decimal text -> Unix seconds.
std::optional<int64_t> ParseUnixSeconds(const json::Value* v);
inline std::optional<int64_t> ParseUnixSeconds(const json::Value& v) {
  return ParseUnixSeconds(&v);
}

// ---- small text helpers -------------------------------------------------------

// Whole text is a decimal integer with optional sign that fits 64 bits.
std::optional<int64_t> ParseDecimalInt64(std::string_view s);

// Standard padded Base64 and the Unicode text helpers live beside the JSON
// code so that every library of the program can reach them.
using json::Base64Decode;
using json::Base64Encode;

std::string Sha1Hex(std::string_view data);
std::string Sha256Bytes(std::string_view data);  // 32 raw bytes
std::string Sha256Hex(std::string_view data);

// The Unicode text helpers live beside Quote in src/json; the runtime keeps
// its names for them.
using json::EqualFold;
using json::FoldCase;
using json::SplitSpace;
using json::ToLower;
using json::ToUpper;
using json::TrimSpace;

}  // namespace runtime
