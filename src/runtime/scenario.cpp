// Scenarios: decoding and loading scenario files.
#include "runtime/scenario.hpp"

#include "runtime/values.hpp"

#include "json/validate.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace runtime {

// ---- decoding ----------------------------------------------------------------------------

namespace {

const char* kindName(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
    case boost::json::kind::string: return "string";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::null: return "null";
    default: return "number";
  }
}

std::string numberText(const json::Value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_double()) return json::FormatDouble(v.get_double());
  return "";
}

// Decodes into known fields the way a struct decoder does: the first type
// error is kept and reported once the whole object was walked.
struct FieldDecoder {
  std::string where;  // "Scenario" or "Scenario.tape"
  std::string err;

  void fail(const json::Value& v, std::string_view field, std::string_view type) {
    if (!err.empty()) return;
    std::string what = kindName(v);
    if (what == "number") what += " " + numberText(v);
    err = "json: cannot unmarshal " + what + " into Go struct field " + where + "." + std::string(field) +
          " of type " + std::string(type);
  }
  void text(const json::Value& v, std::string_view field, std::string& out) {
    if (v.is_string()) out = std::string(v.get_string());
    else fail(v, field, "string");
  }
  void flag(const json::Value& v, std::string_view field, bool& out) {
    if (v.is_bool()) out = v.get_bool();
    else fail(v, field, "bool");
  }
  bool int64(const json::Value& v, std::string_view field, int64_t& out) {
    if (v.is_int64()) {
      out = v.get_int64();
    } else if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v.get_uint64());
    } else {
      fail(v, field, "int64");
      return false;
    }
    return true;
  }
};

// The known key a document key names (exactly, else ignoring case), or "".
std::string_view knownKey(std::string_view key, std::initializer_list<std::string_view> known) {
  for (std::string_view k : known)
    if (k == key) return k;
  for (std::string_view k : known)
    if (EqualFold(k, key)) return k;
  return {};
}

const std::initializer_list<std::string_view> kScenarioKeys = {
    "name", "summary", "capability", "seed", "clock", "rng_seed", "network", "tape", "loop"};

// ---- raw values of a document that is already known to be valid JSON ----
// Seeds and network bodies are kept as the exact bytes of the document, so
// nothing has to write them back out (and a deep value costs no recursion).

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The end of the value that starts at s[i].
size_t valueEnd(std::string_view s, size_t i) {
  size_t depth = 0;
  bool inString = false;
  size_t quote = 0;  // the next quote at or after i, when quote >= i
  for (; i < s.size(); ++i) {
    if (inString) {
      // Straight to the next quote or backslash: most of a world is text.
      if (quote < i) {
        const void* q = std::memchr(s.data() + i, '"', s.size() - i);
        quote = q ? static_cast<size_t>(static_cast<const char*>(q) - s.data()) : s.size();
      }
      const void* b = std::memchr(s.data() + i, '\\', quote - i);
      if (b) {
        i = static_cast<size_t>(static_cast<const char*>(b) - s.data()) + 1;  // past the escaped byte
        continue;
      }
      i = quote;
      if (i >= s.size()) break;
      inString = false;
      if (depth == 0) return i + 1;
      continue;
    }
    const char c = s[i];
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    } else if (depth == 0) {  // a number or a literal
      while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
             s[i] != '\n' && s[i] != '\r')
        ++i;
      return i;
    }
  }
  return s.size();
}

// The members of an object (key decoded, value raw) or the elements of an
// array (key empty), in document order.
std::vector<std::pair<std::string, std::string_view>> rawItems(std::string_view s) {
  std::vector<std::pair<std::string, std::string_view>> out;
  size_t i = skipSpace(s, 0);
  if (i >= s.size() || (s[i] != '{' && s[i] != '[')) return out;
  const bool object = s[i] == '{';
  i = skipSpace(s, i + 1);
  while (i < s.size() && s[i] != '}' && s[i] != ']') {
    std::string key;
    if (object) {
      const size_t keyEnd = valueEnd(s, i);
      json::ParseResult k = json::Parse(s.substr(i, keyEnd - i));
      if (const auto* str = k.value.if_string()) key.assign(str->data(), str->size());
      i = skipSpace(s, skipSpace(s, keyEnd) + 1);  // past the colon
    }
    const size_t end = valueEnd(s, i);
    out.emplace_back(std::move(key), s.substr(i, end - i));
    i = skipSpace(s, end);
    if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
  }
  return out;
}

void decodeFrame(std::string_view raw, FieldDecoder& d, ScenarioFrame& f) {
  // Read in place: what a frame holds is taken from its text below.
  const json::ParseResult frame = json::Parse(raw);
  const json::Value& v = frame.value;
  if (v.is_null()) return;
  if (!v.is_object()) {
    d.fail(v, "tape", "runtime.ScenarioFrame");
    return;
  }
  FieldDecoder fd{"Scenario.tape", ""};
  for (const auto& [key, item] : rawItems(raw)) {
    if (item == "null") continue;
    const std::string_view k = knownKey(key, {"at_ms", "seed", "network"});
    if (k == "at_ms") fd.int64(json::Parse(item).value, k, f.AtMs);
    else if (k == "seed") f.Seed = item;
    else if (k == "network") f.Network = item;
  }
  if (d.err.empty()) d.err = fd.err;
}

}  // namespace

std::optional<Scenario> DecodeScenario(std::string_view doc, std::string* err, std::shared_ptr<const void> owner) {
  // The whole document is only checked, never built (a world may be large);
  // each member is then read from its own bytes.
  const json::CheckResult checked = json::Check(doc);
  if (!checked.ok) {
    *err = checked.error;
    return std::nullopt;
  }
  if (!owner) {
    auto copy = std::make_shared<const std::string>(doc);
    doc = *copy;
    owner = std::move(copy);
  }
  Scenario sc;
  sc.Bytes = std::move(owner);
  const size_t start = skipSpace(doc, 0);
  const char first = start < doc.size() ? doc[start] : 'n';
  if (first == 'n') return sc;  // null
  if (first != '{') {
    const char* kind = first == '[' ? "array" : first == '"' ? "string" : first == 't' || first == 'f' ? "bool" : "number";
    *err = std::string("json: cannot unmarshal ") + kind + " into Go value of type runtime.Scenario";
    return std::nullopt;
  }
  FieldDecoder d{"Scenario", ""};
  json::Object extra;
  for (const auto& [key, raw] : rawItems(doc)) {
    const bool known = std::find(kScenarioKeys.begin(), kScenarioKeys.end(), key) != kScenarioKeys.end();
    if (raw == "null") {
      if (!known) extra[key] = nullptr;
      continue;
    }
    const std::string_view k = knownKey(key, kScenarioKeys);
    if (k == "seed" || k == "network") {
      (k == "seed" ? sc.Seed : sc.Network) = raw;
      if (!known) extra[key] = std::move(json::Parse(raw).value);
      continue;
    }
    json::Value v = std::move(json::Parse(raw).value);
    if (k == "name") d.text(v, k, sc.Name);
    else if (k == "summary") d.text(v, k, sc.Summary);
    else if (k == "capability") d.text(v, k, sc.Capability);
    else if (k == "clock") d.text(v, k, sc.Clock);
    else if (k == "loop") d.flag(v, k, sc.Loop);
    else if (k == "rng_seed") {
      int64_t n = 0;
      if (d.int64(v, k, n)) sc.RngSeed = n;
    } else if (k == "tape") {
      if (!v.is_array()) {
        d.fail(v, k, "[]runtime.ScenarioFrame");
      } else {
        sc.Tape.clear();
        for (const auto& item : rawItems(raw)) {
          ScenarioFrame f;
          decodeFrame(item.second, d, f);
          sc.Tape.push_back(std::move(f));
        }
      }
    }
    if (!known) extra[key] = std::move(v);
  }
  if (!d.err.empty()) {
    *err = d.err;
    return std::nullopt;
  }
  if (!extra.empty()) sc.Extra = json::MakeShared(std::move(extra));
  return sc;
}

// ---- gzip -----------------------------------------------------------------------------------

namespace {

// Checks the gzip member header at the start of b; false with the reader's
// error text when it is not one.
bool gzipHeader(std::string_view b, std::string* why) {
  if (b.empty()) {
    *why = "EOF";
    return false;
  }
  if (b.size() < 10) {
    *why = "unexpected EOF";
    return false;
  }
  const auto u = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  if (u(0) != 0x1f || u(1) != 0x8b || u(2) != 8 || (u(3) & 0xE0) != 0) {
    *why = "gzip: invalid header";
    return false;
  }
  const unsigned flags = u(3);
  size_t i = 10;
  if (flags & 0x04) {  // FEXTRA
    if (b.size() < i + 2) return *why = "unexpected EOF", false;
    const size_t n = u(i) | (u(i + 1) << 8);
    i += 2 + n;
    if (b.size() < i) return *why = "unexpected EOF", false;
  }
  for (unsigned bit : {0x08u, 0x10u}) {  // FNAME, FCOMMENT: zero-terminated
    if (!(flags & bit)) continue;
    const size_t z = b.find('\0', i);
    if (z == std::string_view::npos) return *why = "unexpected EOF", false;
    i = z + 1;
  }
  if ((flags & 0x02) && b.size() < i + 2) return *why = "unexpected EOF", false;
  return true;
}

std::string baseName(std::string_view name) {
  const size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

}  // namespace

std::optional<std::string> inflateScenario(std::string_view fileName, std::string_view bytes, std::string* err) {
  const std::string base = baseName(fileName);
  std::string why;
  if (!gzipHeader(bytes, &why)) {
    *err = base + ": not gzip: " + why;
    return std::nullopt;
  }
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    *err = base + ": inflate: out of memory";
    return std::nullopt;
  }
  std::string out;
  char buf[64 * 1024];
  size_t pos = 0;
  auto fail = [&](std::string text) -> std::optional<std::string> {
    inflateEnd(&zs);
    *err = base + ": inflate: " + text;
    return std::nullopt;
  };
  for (;;) {
    // zlib counts in 32 bits: feed the input in slices.
    const size_t slice = std::min<size_t>(bytes.size() - pos, 1u << 30);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + pos));
    zs.avail_in = static_cast<uInt>(slice);
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    pos += slice - zs.avail_in;
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) {
      if (pos == bytes.size()) break;
      // Another member follows.
      if (!gzipHeader(bytes.substr(pos), &why)) return fail(why == "gzip: invalid header" ? why : "unexpected EOF");
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_OK) {
      // All input taken, room left for output, and the stream goes on: cut short.
      if (pos == bytes.size() && zs.avail_out != 0) return fail("unexpected EOF");
      continue;
    }
    if (rc == Z_BUF_ERROR) return fail("unexpected EOF");
    if (rc == Z_MEM_ERROR) return fail("out of memory");
    const std::string msg = rc == Z_DATA_ERROR && zs.msg ? zs.msg : "";
    if (msg == "incorrect data check" || msg == "incorrect length check") return fail("gzip: invalid checksum");
    return fail("flate: corrupt input before offset " + std::to_string(pos));
  }
  inflateEnd(&zs);
  return out;
}

// ---- loading --------------------------------------------------------------------------------

namespace {

struct FileCache {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, Scenario> entries;  // (file name, SHA-256) -> scenario
};

FileCache& fileCache() {
  static FileCache* cache = new FileCache;  // process-wide, never destroyed
  return *cache;
}

}  // namespace

namespace {

// Whether [begin, end) lies in one read-only private mapping of a file: the
// program's own read-only data, where a built-in file lives. Dropping such
// pages loses nothing; the next read brings them back from the file.
bool readOnlyFilePages(uintptr_t begin, uintptr_t end) {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (!maps) return false;
  bool found = false;
  char line[512];
  while (!found && std::fgets(line, sizeof line, maps)) {
    unsigned long lo = 0, hi = 0, inode = 0;
    char perms[5] = {};
    if (std::sscanf(line, "%lx-%lx %4s %*s %*s %lu", &lo, &hi, perms, &inode) != 4) continue;
    if (begin < lo || begin >= hi) continue;
    found = true;
    if (end > hi || inode == 0 || std::string_view(perms, 4) != "r--p") {
      std::fclose(maps);
      return false;
    }
  }
  std::fclose(maps);
  return found;
}

}  // namespace

void releaseScenarioBytes(std::string_view bytes) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(bytes.data()) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(bytes.data()) + bytes.size()) & ~(page - 1);
  if (end > begin && readOnlyFilePages(begin, end)) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::optional<Scenario> parseScenarioFile(const std::shared_ptr<const EmbeddedFS>& fs, std::string_view dir,
                                          std::string_view file, std::string* err) {
  std::string path = dir.empty() || dir == "." ? std::string(file) : std::string(dir) + "/" + std::string(file);
  auto bytes = fs->ReadFile(path);
  if (!bytes) {
    *err = "open " + path + ": file does not exist";
    return std::nullopt;
  }
  // A large world is decoded by each server that loads it rather than kept
  // twice (hashing it for the key would cost as much as decoding it).
  const bool cached = bytes->size() <= kLargeScenarioBytes;
  std::pair<std::string, std::string> key{std::string(file), cached ? Sha256Bytes(*bytes) : std::string()};
  if (cached) {
    auto& c = fileCache();
    std::lock_guard<std::mutex> lk(c.mu);
    auto it = c.entries.find(key);
    if (it != c.entries.end()) return it->second;
  }
  std::string_view doc = *bytes;
  std::shared_ptr<const void> owner = fs;
  if (endsWith(file, ".gz")) {
    auto in = inflateScenario(file, *bytes, err);
    if (!in) return std::nullopt;
    auto inflated = std::make_shared<const std::string>(std::move(*in));
    doc = *inflated;
    owner = std::move(inflated);
  }
  auto sc = DecodeScenario(doc, err, std::move(owner));
  if (!sc) return std::nullopt;
  if (sc->Name.empty()) {
    std::string_view n = file;
    if (endsWith(n, ".gz")) n.remove_suffix(3);
    if (endsWith(n, ".json")) n.remove_suffix(5);
    sc->Name = std::string(n);
  }
  if (!cached) {
    releaseScenarioBytes(*bytes);
    return sc;
  }
  auto& c = fileCache();
  std::lock_guard<std::mutex> lk(c.mu);
  c.entries.emplace(std::move(key), *sc);
  return sc;
}

LoadedScenarios loadScenarioPacks(const std::vector<ScenarioPack>& packs) {
  LoadedScenarios out;
  auto failed = [&](std::string text) {
    LoadedScenarios bad;
    bad.err = std::move(text);
    return bad;
  };
  for (const auto& pack : packs) {
    const std::string dir = pack.Dir.empty() ? "." : pack.Dir;
    if (!pack.FS) return failed("scenario pack " + dir + ": no file tree");
    std::string err;
    auto entries = pack.FS->ReadDir(dir, &err);
    if (!entries) return failed("scenario pack " + dir + ": " + err);
    for (const auto& e : *entries) {
      if (e.IsDir || !(endsWith(e.Name, ".json") || endsWith(e.Name, ".json.gz"))) continue;
      auto sc = parseScenarioFile(pack.FS, pack.Dir, e.Name, &err);
      if (!sc) return failed("scenario " + e.Name + ": " + err);
      std::string name = sc->Name;
      out.byName.insert_or_assign(std::move(name), std::move(*sc));
    }
  }
  for (const auto& kv : out.byName) out.names.push_back(kv.first);
  return out;
}

}  // namespace runtime
