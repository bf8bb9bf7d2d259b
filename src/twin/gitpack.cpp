#include "twin/gitpack.hpp"

#include "runtime/server.hpp"
#include "twin/scenarios.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

namespace twin {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isHexId(std::string_view id) {
  return id.size() == 40 && std::all_of(id.begin(), id.end(), [](char c) { return hexDigit(c) >= 0; });
}

// Whether b begins with a complete gzip member header.
bool gzipHeader(std::string_view b) {
  if (b.size() < 10) return false;
  const auto u = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  if (u(0) != 0x1f || u(1) != 0x8b || u(2) != 8 || (u(3) & 0xE0) != 0) return false;
  const unsigned flags = u(3);
  size_t i = 10;
  if (flags & 0x04) {  // FEXTRA
    if (b.size() < i + 2) return false;
    i += 2 + (u(i) | (u(i + 1) << 8));
    if (b.size() < i) return false;
  }
  for (unsigned bit : {0x08u, 0x10u}) {  // FNAME, FCOMMENT: zero-terminated
    if (!(flags & bit)) continue;
    const size_t z = b.find('\0', i);
    if (z == std::string_view::npos) return false;
    i = z + 1;
  }
  return !(flags & 0x02) || b.size() >= i + 2;  // FHCRC
}

uint32_t bigEndian32(std::string_view b, size_t at) {
  const auto u = [&](size_t i) { return uint32_t{static_cast<unsigned char>(b[at + i])}; };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

std::string objectError(const std::string& id, std::string_view why) { return "object " + id + ": " + std::string(why); }

// Why a pushed object may not enter the world, or "" when it may.
std::string checkObject(const std::string& id, const gitwire::Object& obj) {
  if (obj.kind == "tree") {
    gitwire::Result<std::vector<gitwire::TreeEntry>> entries = gitwire::ParseTree(obj.body);
    if (!entries.ok()) return objectError(id, entries.status().message());
    static const std::set<std::string, std::less<>> kModes = {"100644", "100755", "100664", "120000", "40000",
                                                              "160000"};
    std::set<std::string_view> names;
    for (const gitwire::TreeEntry& e : *entries) {
      if (!names.insert(e.name).second) return objectError(id, "tree has a duplicate entry " + json::Quote(e.name));
      if (!kModes.count(e.mode))
        return objectError(id, "tree entry " + json::Quote(e.name) + " has mode " + e.mode);
      if (runtime::EqualFold(e.name, ".git")) return objectError(id, "tree entry " + json::Quote(e.name) + " is reserved");
    }
  } else if (obj.kind == "commit") {
    gitwire::Result<gitwire::Commit> commit = gitwire::ParseCommit(obj.body);
    if (!commit.ok()) return objectError(id, commit.status().message());
  } else if (obj.kind == "tag") {
    const std::string_view body = obj.body;
    if (body.size() < 48 || body.substr(0, 7) != "object " || !isHexId(body.substr(7, 40)) || body[47] != '\n' ||
        body.find("\ntype ") == std::string_view::npos)
      return objectError(id, "tag names no object");
  }
  return "";
}

// A file of an embedded tree as a positioned-read source. It keeps the tree
// alive, so the store reading it may outlive the scenario that named it.
class embeddedSource : public gitwire::RandomAccess {
 public:
  embeddedSource(std::shared_ptr<const runtime::EmbeddedFS> fs, std::string_view bytes)
      : fs_(std::move(fs)), bytes_(bytes) {}
  gitwire::Status ReadAt(uint64_t pos, char* out, size_t n, size_t* got) const override {
    *got = 0;
    if (pos >= bytes_.size()) return gitwire::Status::OK();
    *got = static_cast<size_t>(std::min<uint64_t>(n, bytes_.size() - pos));
    std::memcpy(out, bytes_.data() + pos, *got);
    return gitwire::Status::OK();
  }
  std::optional<std::string_view> Contiguous() const override { return bytes_; }

 private:
  std::shared_ptr<const runtime::EmbeddedFS> fs_;
  std::string_view bytes_;
};

}  // namespace

// ---- pkt-lines ------------------------------------------------------------------

namespace {

// Reads pkt-lines up to the first flush packet, handing each payload (a
// view into the body) to visit. Returns the error text, or "" with *end set
// past the flush packet.
std::string scanPkts(std::string_view body, size_t* end, const std::function<void(std::string_view)>& visit) {
  size_t pos = 0;
  while (true) {
    if (pos >= body.size()) return "pkt-line: EOF";
    char len[4] = {0, 0, 0, 0};
    const size_t have = std::min<size_t>(4, body.size() - pos);
    std::memcpy(len, body.data() + pos, have);
    pos += have;
    size_t n = 0;
    for (char c : len) {
      const int d = hexDigit(c);
      if (d < 0) return "pkt-line: bad length " + json::Quote(std::string_view(len, 4));
      n = n * 16 + static_cast<size_t>(d);
    }
    if (n == 0) {
      *end = pos;
      return "";
    }
    if (n < 4) return "pkt-line: length " + std::to_string(n);
    // A payload the body cannot hold ends the reading: the next length
    // would find nothing left.
    if (pos >= body.size() || body.size() - pos < n - 4) return "pkt-line: EOF";
    visit(body.substr(pos, n - 4));
    pos += n - 4;
  }
}

}  // namespace

PktLines ReadPkts(std::string_view body) {
  PktLines out;
  out.error = scanPkts(body, &out.end, [&](std::string_view p) { out.payloads.emplace_back(p); });
  if (!out.ok()) out.payloads.clear();
  return out;
}

std::string PktLine(std::string_view payload) {
  static const char kHex[] = "0123456789abcdef";
  const size_t n = std::min<size_t>(payload.size(), 0xffff - 4) + 4;
  std::string out;
  out.reserve(n);
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(n >> shift) & 0xf];
  out.append(payload.substr(0, n - 4));
  return out;
}

// ---- the receive-pack request --------------------------------------------------------

Gunzipped GunzipBody(std::string_view body, size_t cap) {
  Gunzipped g;
  if (!gzipHeader(body)) return g;
  g.gzip = true;
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return g;
  std::string buf(64 * 1024, '\0');
  size_t pos = 0;
  while (true) {
    // zlib counts in 32 bits: feed the input in slices.
    const size_t slice = std::min<size_t>(body.size() - pos, size_t{1} << 30);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data() + pos));
    zs.avail_in = static_cast<uInt>(slice);
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    pos += slice - zs.avail_in;
    const size_t produced = buf.size() - zs.avail_out;
    if (produced > cap - g.bytes.size()) {
      g.tooLarge = true;
      break;
    }
    g.bytes.append(buf.data(), produced);
    if (rc == Z_STREAM_END) {
      // Another member may follow; anything else after a member ends the body.
      if (pos == body.size() || !gzipHeader(body.substr(pos))) break;
      inflateReset(&zs);
      continue;
    }
    // Z_OK goes on; a broken or cut stream keeps what it yielded so far.
    if (rc != Z_OK) break;
  }
  inflateEnd(&zs);
  return g;
}

ReceivePackRequest ReadReceivePack(std::string_view body) {
  ReceivePackRequest req;
  // Commands are read as the packets come, so that a body of many small
  // packets holds no more than the commands a push may have; a broken
  // pkt-line anywhere still wins over a bad command.
  std::string refusal;
  size_t seen = 0, end = 0;
  const std::string error = scanPkts(body, &end, [&](std::string_view p) {
    const bool first = seen++ == 0;
    if (!refusal.empty()) return;
    if (req.commands.size() == kMaxPushCommands) {
      refusal = "more than " + std::to_string(kMaxPushCommands) + " ref commands\n";
      return;
    }
    if (!p.empty() && p.back() == '\n') p.remove_suffix(1);
    if (first) p = p.substr(0, p.find('\0'));
    const std::vector<std::string_view> f = runtime::SplitSpace(p);
    if (f.size() != 3 || f[0].size() != 40 || f[1].size() != 40) {
      refusal = "bad ref command\n";
      return;
    }
    req.commands.push_back({std::string(f[0]), std::string(f[1]), std::string(f[2])});
  });
  if (!error.empty()) refusal = error + "\n";
  if (!refusal.empty()) {
    req.refusal = std::move(refusal);
    req.commands.clear();
    return req;
  }
  req.pack = body.substr(end);
  if (req.commands.empty()) {
    // git asks whether a large push may come with a body that is a flush
    // packet alone; it must be answered like any push that changes nothing.
    if (req.pack.empty()) {
      req.probe = true;
    } else {
      req.refusal = "no ref commands\n";
    }
  }
  return req;
}

gitwire::PackLimits PushPackLimits() {
  gitwire::PackLimits limits;
  limits.maxObjectBytes = uint64_t{128} << 20;
  limits.maxTotalBytes = uint64_t{1} << 30;
  limits.maxDeltaDepth = 4096;
  return limits;
}

Unpacked UnpackPush(std::string_view pack, const gitwire::ObjectLookup& lookup) {
  Unpacked out;
  if (pack.empty()) return out;
  if (pack.size() >= 32 && pack.substr(0, 4) == "PACK") {
    const uint32_t count = bigEndian32(pack, 8);
    if (count > kMaxPushObjects) {
      out.error = "pack: " + std::to_string(count) + " objects, more than the " + std::to_string(kMaxPushObjects) +
                  " a push may carry";
      return out;
    }
  }
  gitwire::Result<std::map<std::string, gitwire::Object>> objects = gitwire::ReadPack(pack, lookup, PushPackLimits());
  if (!objects.ok()) {
    out.error = objects.status().message();
    return out;
  }
  for (auto& [id, obj] : *objects) {
    if (std::string why = checkObject(id, obj); !why.empty()) {
      out.error = std::move(why);
      out.objects->records.clear();
      return out;
    }
    std::optional<json::Object> rec = gitStructured(obj.kind, obj.body);
    std::optional<gitwire::Object> back = rec ? rgitEncodeObject(*rec) : std::nullopt;
    const std::string stored = back ? gitwire::Hash(back->kind, back->body) : std::string();
    if (stored != id) {
      out.error = objectError(id, stored.empty() ? "cannot be stored" : "would be stored as " + stored);
      out.objects->records.clear();
      return out;
    }
    std::string().swap(obj.body);
    out.objects->records.emplace(id, std::move(*rec));
  }
  return out;
}

// ---- the pack sidecar -----------------------------------------------------------------

std::string gitPackPath(std::string_view dir, std::string_view name, std::string_view ext) {
  std::string path(dir);
  if (!path.empty()) path += '/';
  path += name;
  path += ext;
  return path;
}

GitPackSidecar::World GitPackSidecar::world() const {
  World w;
  std::shared_ptr<const runtime::ActiveScenarioState> active = server_.ActiveScenario();
  if (!active) return w;
  w.gen = active->Gen;
  const json::Value* v = active->Extra ? runtime::Field(*active->Extra, "git_pack") : nullptr;
  if (v && v->is_string()) w.name = std::string(v->get_string());
  return w;
}

std::string GitPackSidecar::defaultDir() const {
  const std::vector<runtime::ScenarioPack>& packs = server_.spec().ScenarioPacks;
  return packs.empty() ? std::string(kScenarioDir) : packs.back().Dir;
}

std::optional<std::pair<std::shared_ptr<const runtime::EmbeddedFS>, std::string>> GitPackSidecar::find(
    std::string_view name, std::string_view ext) const {
  const std::vector<runtime::ScenarioPack>& packs = server_.spec().ScenarioPacks;
  for (auto it = packs.rbegin(); it != packs.rend(); ++it) {
    if (!it->FS) continue;
    std::string path = gitPackPath(it->Dir, name, ext);
    if (it->FS->Size(path)) return std::make_pair(it->FS, std::move(path));
  }
  return std::nullopt;
}

gitwire::Result<std::shared_ptr<gitwire::PackStore>> GitPackSidecar::open(const std::string& name,
                                                                          std::string* packPath) const {
  auto file = [&](std::string_view ext, std::string* path) -> gitwire::Result<std::shared_ptr<const gitwire::RandomAccess>> {
    auto found = find(name, ext);
    *path = found ? found->second : gitPackPath(defaultDir(), name, ext);
    std::optional<std::string_view> bytes = found ? found->first->ReadFile(found->second) : std::nullopt;
    if (!bytes) return gitwire::Status::NotFound("open " + *path + ": file does not exist");
    return std::shared_ptr<const gitwire::RandomAccess>(std::make_shared<embeddedSource>(found->first, *bytes));
  };
  std::string indexPath;
  auto pack = file(".pack", packPath);
  if (!pack.ok()) return pack.status();
  auto index = file(".idx", &indexPath);
  if (!index.ok()) return index.status();
  std::optional<std::string_view> whole = (*pack)->Contiguous();
  const auto size = static_cast<int64_t>(whole ? whole->size() : 0);
  auto store = gitwire::OpenPack(*pack, **index, size);
  if (!store.ok()) return store.status().Wrap(*packPath + ": ");
  return std::move(store).value();
}

rgitPack GitPackSidecar::Active(std::string* name) {
  World w = world();
  std::lock_guard<std::mutex> lk(mu_);
  if (!loaded_ || loadedFor_.name != w.name || loadedFor_.gen != w.gen) {
    // A failure of the files is remembered as no store, so it is not retried
    // until the scenario changes. A failure for lack of memory says nothing
    // of the files: it is this request's (std::bad_alloc), and nothing is
    // remembered, so the next request opens the pack again.
    rgitPack opened;
    if (!w.name.empty()) {
      std::string path;
      auto result = open(w.name, &path);
      gitwire::RethrowOutOfMemory(result.status());
      if (result.ok()) {
        opened = std::move(result).value();
      } else {
        server_.logLine("quayside: git_pack " + path + ": " + result.status().message());
      }
    }
    store_ = std::move(opened);
    loadedFor_ = std::move(w);
    loaded_ = true;
  }
  if (name) *name = store_ ? store_->Name() : std::string();
  return store_;
}

std::optional<std::string_view> GitPackSidecar::Bytes(std::string_view ext) {
  const World w = world();
  if (w.name.empty()) return std::nullopt;
  auto found = find(w.name, ext);
  if (!found) return std::nullopt;
  // The built-in trees live as long as the process; test trees as long as
  // their server's spec.
  return found->first->ReadFile(found->second);
}

std::shared_ptr<GitPackSidecar> gitPackInstall(runtime::Server& server) {
  auto sidecar = std::make_shared<GitPackSidecar>(server);
  server.SetCtxExtension(sidecar);
  return sidecar;
}

std::shared_ptr<GitPackSidecar> gitPackSidecarFor(const runtime::Ctx& ctx) {
  return std::dynamic_pointer_cast<GitPackSidecar>(ctx.Extension);
}

}  // namespace twin
