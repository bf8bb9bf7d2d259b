/*
 * Reads numbers, text and times out of JSON values, and turns times and digests into text. Reads
 * that must give a number or text fall back to zero or empty when a value is missing or of another
 * kind, while the parsers return an empty optional, so callers can tell bad input from a real
 * zero. Times go both ways through the same day count: parsing builds seconds from a civil date
 * and takes the zone offset off, formatting adds the offset and splits the days again. No function
 * keeps state between calls.
 */
#include "runtime/values.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace runtime {

// Records are disposed of by their last holder without recursion: a record
// may keep a value as deep as the reader allows.
Record NewRecord() { return json::MakeShared(json::Object()); }
Record MakeRecord(json::Object&& o) { return json::MakeShared(std::move(o)); }
Record MakeRecord(const json::Object& o) { return json::MakeShared(json::Copy(o)); }

// The result points into rec, so it holds only while rec lives and that field is not removed or
// moved. A null rec reads like a missing key, which lets callers chain lookups without a check.
const json::Value* Field(const json::Object* rec, std::string_view key) {
  if (!rec) return nullptr;
  return rec->if_contains(boost::json::string_view(key.data(), key.size()));
}

namespace {

// Drops the fraction toward zero and saturates: 12.9 gives 12, -12.9 gives -12. The range checks
// must come before the cast, since casting a double outside the int64 range is undefined.
int64_t clampDouble(double d) {
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  // 2^63 is exactly representable; anything at or above it saturates.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  // Exactly -2^63 passes both checks and casts without loss.
  return static_cast<int64_t>(d);
}

std::optional<double> parseFloatText(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view t = s;
  bool neg = false;
  // The sign is taken off by hand because from_chars refuses a leading plus. A second sign is
  // refused here, as from_chars would otherwise accept the minus in "+-5".
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    t.remove_prefix(1);
    if (t.empty() || t[0] == '+' || t[0] == '-') return std::nullopt;
  }
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
  // The whole text must be used up, so "12abc" is no number. An out-of-range number still moves
  // ptr past its digits and reaches the next check.
  if (r.ptr != t.data() + t.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Out of range: strtod gives infinity for too large and zero for too small.
    const std::string tmp(t);
    d = std::strtod(tmp.c_str(), nullptr);
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -d : d;
}

}  // namespace

std::optional<int64_t> ParseDecimalInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view t = s;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  uint64_t acc = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests acc * 10 + d against the uint64 limit before computing it, so the sum never wraps
    // round to a small number that would look valid.
    if (acc > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    acc = acc * 10 + d;
  }
  if (neg) {
    if (acc > 9223372036854775808ULL) return std::nullopt;
    // The magnitude 2^63 has no positive int64 counterpart, so it is answered directly instead of
    // being cast and negated.
    if (acc == 9223372036854775808ULL) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(acc);
  }
  if (acc > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(acc);
}

int64_t AsInt64(const json::Value* v) {
  if (!v) return 0;
  switch (v->kind()) {
    case boost::json::kind::int64: return v->get_int64();
    case boost::json::kind::uint64: {
      const uint64_t u = v->get_uint64();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return std::numeric_limits<int64_t>::max();
      return static_cast<int64_t>(u);
    }
    case boost::json::kind::double_: return clampDouble(v->get_double());
    case boost::json::kind::string: {
      const auto& s = v->get_string();
      std::string_view sv(s.data(), s.size());
      // Whole numbers are tried first because a double would lose digits above 2^53:
      // "9007199254740993" stays exact. What fails here may still be read as a float: "1e3" gives
      // 1000, and "9223372036854775808" saturates to the largest int64.
      if (auto i = ParseDecimalInt64(sv)) return *i;
      if (auto d = parseFloatText(sv)) return clampDouble(*d);
      return 0;
    }
    default: return 0;
  }
}

std::string AsString(const json::Value* v) {
  if (!v || !v->is_string()) return {};
  const auto& s = v->get_string();
  return std::string(s.data(), s.size());
}

// Returns a view into the record, not a copy: it must not be kept past a change to that field. A
// missing field, a field of another kind and an empty string all give an empty view.
std::string_view StringField(const json::Object* rec, std::string_view key) {
  const json::Value* v = Field(rec, key);
  if (!v || !v->is_string()) return {};
  const auto& s = v->get_string();
  return std::string_view(s.data(), s.size());
}

// A null rec gives a new empty record, so the result can be filled in without a check.
Record CopyRecord(const json::Object* rec) {
  if (!rec) return NewRecord();
  // The default storage: a copy does not keep a large world's storage alive.
  return json::MakeShared(json::Copy(*rec, boost::json::storage_ptr()));
}

// ---- instants -----------------------------------------------------------------

Instant Instant::AddMillis(int64_t ms) const {
  Instant t = *this;
  const int64_t addSec = ms / 1000;
  // The remainder takes the sign of ms, so addNs may be negative. For -1500 ms on 10 s and
  // 200000000 ns, addSec is -1 and addNs is -500000000; the sum of -300000000 ns borrows a second,
  // giving 8 s and 700000000 ns.
  int64_t addNs = (ms % 1000) * 1000000;
  int64_t s;
  if (__builtin_add_overflow(t.sec, addSec, &s)) {
    s = addSec > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    t.sec = s;
    return t;
  }
  int64_t ns = t.nsec + addNs;
  if (ns >= 1000000000) {
    ns -= 1000000000;
    if (s < std::numeric_limits<int64_t>::max()) ++s;
  } else if (ns < 0) {
    ns += 1000000000;
    if (s > std::numeric_limits<int64_t>::min()) --s;
  }
  t.sec = s;
  t.nsec = static_cast<int32_t>(ns);
  return t;
}

// Howard Hinnant's civil-date algorithms, in 64-bit arithmetic.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day comes last and the month lengths follow one
  // formula. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
  // 135080 - 719468 is 0.
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0 to 399: year -1 falls in era -1
  // with yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil: day 0 gives era 4, doe 135080, yoe 369 and mp 10, hence January 1,
// and the last line moves the year from 1969 to 1970.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

namespace {

// Writes the time into buf (room for kRFC3339Bytes) and returns its length.
size_t formatRFC3339(const Instant& t, bool withFraction, char* buf) {
  // Local wall time in the instant's zone; clamp so the arithmetic never overflows.
  int64_t local = t.sec;
  if (local > std::numeric_limits<int64_t>::max() - 86400 * 2) local = std::numeric_limits<int64_t>::max() - 86400 * 2;
  if (local < std::numeric_limits<int64_t>::min() + 86400 * 2) local = std::numeric_limits<int64_t>::min() + 86400 * 2;
  local += t.offset;
  int64_t days = local / 86400;
  int64_t rem = local % 86400;
  // Division rounds toward zero, so times before 1970 need a step back: second -1 at offset 0
  // becomes day -1 with 86399 left, printed as 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days, y, mo, d);
  constexpr size_t cap = kRFC3339Bytes;
  int n;
  // Years outside four digits are printed in full, and ParseRFC3339 does not read them back.
  if (y >= 0 && y <= 9999) {
    n = std::snprintf(buf, cap, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), mo, d,
                      static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  } else {
    n = std::snprintf(buf, cap, "%lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), mo, d,
                      static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  }
  size_t len = static_cast<size_t>(n);
  if (withFraction && t.nsec != 0) {
    char frac[16];
    // Padding to nine digits keeps leading zeros: 5000000 ns is "005000000", trimmed to ".005". As
    // nsec is not zero here, at least one digit remains after the dot.
    std::snprintf(frac, sizeof frac, "%09d", t.nsec);
    size_t digits = 9;
    while (digits > 0 && frac[digits - 1] == '0') --digits;
    buf[len++] = '.';
    std::memcpy(buf + len, frac, digits);
    len += digits;
  }
  if (t.offset == 0) {
    // This overwrites the terminator left by snprintf, so the text is bounded by the returned
    // length alone.
    buf[len++] = 'Z';
  } else {
    // The sign is split off first so that hours and minutes both come out positive: -19800 prints
    // as -05:30.
    const int off = t.offset < 0 ? -t.offset : t.offset;
    len += static_cast<size_t>(std::snprintf(buf + len, cap - len, "%c%02d:%02d", t.offset < 0 ? '-' : '+',
                                             off / 3600, off / 60 % 60));
  }
  return len;
}

std::string formatRFC3339(const Instant& t, bool withFraction) {
  char buf[kRFC3339Bytes];
  return std::string(buf, formatRFC3339(t, withFraction, buf));
}

// Reads exactly n digits and sets out only on success; a range past the end of s fails instead of
// being read.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339(const Instant& t) { return formatRFC3339(t, false); }
std::string FormatRFC3339Nano(const Instant& t) { return formatRFC3339(t, true); }
// Replaces what out holds and can reuse its capacity, which spares an allocation when one string
// serves many calls.
void FormatRFC3339Nano(const Instant& t, std::string& out) {
  char buf[kRFC3339Bytes];
  out.assign(buf, formatRFC3339(t, true, buf));
}

std::optional<Instant> ParseRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)
  int y, mo, d, h, mi, se;
  // The size test stands before the first direct index into s; 20 is the shortest form, 19
  // characters and a Z.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int maxd = mo == 2 && leap ? 29 : mdays[mo - 1];
  if (d > maxd) return std::nullopt;
  size_t i = 19;
  int32_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits beyond the ninth are read but not counted, so the fraction is cut, not rounded:
      // ".25" gives 200000000 + 50000000 ns.
      if (scale > 0) {
        nsec += static_cast<int32_t>((s[i] - '0') * scale);
        scale /= 10;
      }
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  int32_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The fields are local time, so the offset comes off to give UTC: 1970-01-01T05:30:00+05:30 is
  // second 0. The offset is kept in the Instant so that formatting shows the same zone.
  const int64_t sec = days * 86400 + h * 3600 + mi * 60 + se - offset;
  return Instant{sec, nsec, offset};
}

// Stricter than AsInt64 for text: "1.5" or any other text that is neither a time nor a whole
// number gives no value instead of a guess. The fraction of a second is dropped.
std::optional<int64_t> ParseUnixSeconds(const json::Value* v) {
  if (!v) return std::nullopt;
  switch (v->kind()) {
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return AsInt64(v);
    case boost::json::kind::string: {
      const auto& s = v->get_string();
      std::string_view sv(s.data(), s.size());
      if (sv.empty()) return std::nullopt;
      if (auto t = ParseRFC3339(sv)) return t->sec;
      if (auto i = ParseDecimalInt64(sv)) return *i;
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// ---- digests --------------------------------------------------------------------

namespace {
std::string hex(const unsigned char* p, size_t n) {
  static const char h[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = h[p[i] >> 4];
    out[2 * i + 1] = h[p[i] & 0xF];
  }
  return out;
}
}  // namespace

std::string Sha1Hex(std::string_view data) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return hex(md, sizeof md);
}

// The result is raw bytes and may contain zeros, so its size must be used, not a C-string length.
std::string Sha256Bytes(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

std::string Sha256Hex(std::string_view data) {
  const std::string b = Sha256Bytes(data);
  return hex(reinterpret_cast<const unsigned char*>(b.data()), b.size());
}

}  // namespace runtime
