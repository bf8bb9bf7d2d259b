/*
 * Answers git clients over plain HTTP: ref listings, HEAD, packs and loose objects for dumb
 * fetches, and the advertisement and receiving end of a push. The read handlers look the
 * repository or object up, check that the caller may read, and give one and the same 404 when
 * either fails. A push takes two steps: a body hook inflates and unpacks it before the server lock
 * and leaves the outcome in the request context, then gitReceivePack checks the caller's standing,
 * takes that outcome and hands it to the reducer. Failures met in the first step are carried along
 * and answered only in the second.
 */
#include "twin/gitserve.hpp"

#include "gitwire/object.hpp"
#include "runtime/server.hpp"
#include "twin/gitpack.hpp"
#include "twin/repository_git.hpp"
#include "twin/repository_git_push.hpp"
#include "twin/repository_git_reducer.hpp"
#include "twin/repository_standing.hpp"
#include "twin/routes.hpp"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace twin {

namespace {

constexpr std::string_view kPlain = "text/plain; charset=utf-8";

struct OwnerRepo {
  std::string owner, repo;
};

// Strips one ".git", in lower case only: "app.git" and "app" reach the same repository, while
// "app.git.git" becomes "app.git".
OwnerRepo ownerRepo(const runtime::Ctx& c) {
  OwnerRepo o{c.Path("owner"), c.Path("repo")};
  constexpr std::string_view kSuffix = ".git";
  if (o.repo.size() >= kSuffix.size() && o.repo.compare(o.repo.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
    o.repo.resize(o.repo.size() - kSuffix.size());
  return o;
}

// Error answers pass through here too, so a 404 carries the no-cache headers as well and is not
// replayed once the repository exists.
void answer(runtime::Ctx& c, int status, std::string_view contentType, std::string_view body) {
  c.Write(status, contentType, body, gitNoCacheHeaders());
}

void notFound(runtime::Ctx& c) { answer(c, 404, kPlain, "Not Found\n"); }

// A private repository exists only for callers with READ standing.
bool readable(const runtime::Ctx& c, const OwnerRepo& o) {
  return standingCanRead(c, rgitRepoRecord(c, o.owner, o.repo));
}

struct Listing {
  std::vector<std::pair<std::string, std::string>> refs;  // (name, id) in byte order of the names
  std::string defaultBranch;
  // False both for a missing repository and for one the caller may not read. True with empty refs
  // means a repository with nothing to list.
  bool found = false;
};

// Whether a ref can be written as a listing line: an id of 40 hexadecimal
// digits and a name without the bytes that separate lines and fields.
bool listable(const std::string& name, const std::string& id) {
  if (id.size() != 40 || name.empty()) return false;
  for (char ch : id)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  for (char ch : name) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test below; the cast
    // lets UTF-8 names through.
    const auto b = static_cast<unsigned char>(ch);
    if (b <= 0x20 || b == 0x7f) return false;
  }
  return true;
}

Listing listing(const runtime::Ctx& c, const OwnerRepo& o) {
  Listing out;
  AdvertisedRefs adv = ReducerAdvertisedRefs(c, o.owner, o.repo);
  if (!adv.found || !readable(c, o)) return out;
  out.found = true;
  out.defaultBranch = std::move(adv.defaultBranch);
  // A ref that cannot be written as a line is dropped by itself, and the others are still listed.
  for (auto& [name, id] : adv.refs)
    if (listable(name, id)) out.refs.emplace_back(name, std::move(id));
  return out;
}

bool isGzip(const runtime::Ctx& c) { return runtime::EqualFold(runtime::HeaderGet(c.Headers, "Content-Encoding"), "gzip"); }

// True only for an explicit boolean false. A missing or oddly typed "permissions" or "push" gives
// false, which leaves the decision to the caller's standing.
bool pushFlagFalse(const runtime::ConstRecord& repo) {
  const json::Value* perms = runtime::Field(repo, "permissions");
  const json::Object* p = perms ? perms->if_object() : nullptr;
  const json::Value* push = p ? runtime::Field(*p, "push") : nullptr;
  return push && push->is_bool() && !push->get_bool();
}

}  // namespace

void gitInfoRefs(runtime::Ctx& c) {
  const OwnerRepo o = ownerRepo(c);
  const Listing l = listing(c, o);
  if (!l.found) return notFound(c);
  if (runtime::QueryGet(c.Query, "service") == "git-receive-pack") {
    std::string body = PktLine("# service=git-receive-pack\n");
    body += kPktFlush;
    const std::string caps(kReceivePackCapabilities);
    if (l.refs.empty()) {
      // Capabilities travel behind a NUL on the first ref line, so a repository without refs needs
      // a placeholder line to carry them. The NUL is added as a char because a string literal
      // would end at it.
      body += PktLine(std::string(kZeroId) + " capabilities^{}" + '\0' + caps + "\n");
    } else {
      for (size_t i = 0; i < l.refs.size(); ++i) {
        const auto& [name, id] = l.refs[i];
        // Only the first line carries capabilities. A later line for refs/heads/main has 40 + 1 +
        // 15 + 1 = 57 bytes of payload, so its packet begins with 61 in hexadecimal, "003d".
        body += PktLine(i == 0 ? id + " " + name + '\0' + caps + "\n" : id + " " + name + "\n");
      }
    }
    body += kPktFlush;
    return answer(c, 200, "application/x-git-receive-pack-advertisement", body);
  }
  // Any other service (a smart fetch falls back to the dumb protocol), or none.
  std::string body;
  for (const auto& [name, id] : l.refs) body += id + "\t" + name + "\n";
  answer(c, 200, kPlain, body);
}

void gitHead(runtime::Ctx& c) {
  const Listing l = listing(c, ownerRepo(c));
  if (!l.found) return notFound(c);
  // The default branch is not looked up among the refs, so a repository without commits gets an
  // answer too.
  answer(c, 200, kPlain, "ref: refs/heads/" + l.defaultBranch + "\n");
}

void gitPacks(runtime::Ctx& c) {
  const OwnerRepo o = ownerRepo(c);
  if (!rgitLoad(c, o.owner, o.repo).found || !readable(c, o)) return notFound(c);
  std::shared_ptr<GitPackSidecar> sidecar = gitPackSidecarFor(c);
  std::string name;
  const rgitPack store = sidecar ? sidecar->Active(&name) : nullptr;
  answer(c, 200, kPlain, store ? "P " + name + ".pack\n\n" : "\n");
}

void gitPackFile(runtime::Ctx& c) {
  const OwnerRepo o = ownerRepo(c);
  std::shared_ptr<GitPackSidecar> sidecar = gitPackSidecarFor(c);
  std::string name;
  // Active fills in the store's own name, which the requested file must match. Bytes later finds
  // the file by the name the scenario gave, so the two names need not be equal.
  const rgitPack store = sidecar ? sidecar->Active(&name) : nullptr;
  if (!store || !rgitLoad(c, o.owner, o.repo).found || !readable(c, o)) return notFound(c);
  const std::string asked = c.Path("name");
  std::string_view ext, type;
  if (asked == name + ".pack") {
    ext = ".pack";
    type = "application/x-git-packed-objects";
  } else if (asked == name + ".idx") {
    ext = ".idx";
    type = "application/x-git-packed-objects-toc";
  } else {
    return notFound(c);
  }
  std::optional<std::string_view> bytes = sidecar->Bytes(ext);
  if (!bytes) return notFound(c);
  answer(c, 200, type, *bytes);
}

void gitObject(runtime::Ctx& c) {
  const OwnerRepo o = ownerRepo(c);
  const std::string id = c.Path("dir") + c.Path("name");
  std::optional<gitwire::Object> obj = rgitObjectFor(c, o.owner, o.repo, id, true);
  if (!obj || !readable(c, o)) return notFound(c);
  const gitwire::Result<std::string> loose = gitwire::Loose(obj->kind, obj->body);
  if (!loose.ok()) return answer(c, 500, kPlain, loose.status().message() + "\n");
  answer(c, 200, "application/x-git-loose-object", *loose);
}

namespace {

// A push body as read before the server lock: inflated, its commands read
// and its pack unpacked. It owns everything it holds (the request's body may
// move once this is made).
struct PreparedPush {
  bool tooLarge = false;  // a gzip body inflating past the push cap
  std::string refusal;    // the 400 answer's body
  bool probe = false;
  std::vector<PushCommand> commands;
  Unpacked unpacked;
};

// Reads a push body; `lookup` finds the objects a thin pack's deltas name.
PreparedPush readPush(const runtime::Ctx& c, const gitwire::ObjectLookup& lookup) {
  PreparedPush p;
  std::string_view body = c.RawBody();
  // Declared outside the branch because body, and later req.pack, may be views into its bytes
  // until UnpackPush returns.
  Gunzipped inflated;
  if (isGzip(c)) {
    inflated = GunzipBody(body, kMaxPushBodyBytes);
    if (inflated.tooLarge) {
      p.tooLarge = true;
      return p;
    }
    // A body labelled gzip but without a readable gzip header is read as it came.
    if (inflated.gzip) body = inflated.bytes;
  }
  ReceivePackRequest req = ReadReceivePack(body);
  p.refusal = std::move(req.refusal);
  p.probe = req.probe;
  p.commands = std::move(req.commands);
  // An unpack failure stays in unpacked.error and does not become a refusal: the client gets it in
  // a 200 report, not as a 400.
  if (p.refusal.empty() && !p.probe) p.unpacked = UnpackPush(req.pack, lookup);
  return p;
}

// Pass a null lock when the caller already holds the server lock, since std::mutex cannot be taken
// twice by one thread. Otherwise the lock is held for one object at a time. The context is
// captured by reference, so the lookup must not outlive the request.
gitwire::ObjectLookup objectsOf(const runtime::Ctx& c, const OwnerRepo& o, std::mutex* lock) {
  return [&c, o, lock](const std::string& id, gitwire::Object& out) {
    std::unique_lock<std::mutex> lk;
    if (lock) lk = std::unique_lock<std::mutex>(*lock);
    std::optional<gitwire::Object> obj = rgitObjectFor(c, o.owner, o.repo, id, false);
    if (!obj) return false;
    out = std::move(*obj);
    return true;
  };
}

}  // namespace

void gitReceivePack(runtime::Ctx& c) {
  const OwnerRepo o = ownerRepo(c);
  if (!rgitLoad(c, o.owner, o.repo).found) return notFound(c);
  const runtime::ConstRecord repoRec = rgitRepoRecord(c, o.owner, o.repo);
  // Comes before the login check, so an anonymous caller gets 404 for a private repository and 401
  // only for one it can read.
  if (!standingCanRead(c, repoRec)) return notFound(c);
  const std::optional<std::string> login = standingCallerLogin(c);
  if (!login) return answer(c, 401, kPlain, "Bad credentials\n");
  // Either test alone refuses: a caller with push standing still gets 403 when the record says
  // push is false.
  if (pushFlagFalse(repoRec) || !standingHasPush(standingPermission(c, repoRec, *login)))
    return answer(c, 403, kPlain,
                  "Permission to " + rgitFullName(c, o.owner, o.repo) + " denied to " + json::Shown(*login) + ".\n");

  // The pointer form of any_cast gives null when nothing was prepared, instead of throwing; the
  // body is then read here, with no lock to take.
  auto* made = std::any_cast<std::shared_ptr<PreparedPush>>(&c.prepared);
  PreparedPush push = made && *made ? std::move(**made) : readPush(c, objectsOf(c, o, nullptr));
  // Must be tested first: readPush returns early here with no refusal and no commands, which would
  // otherwise pass for an empty push.
  if (push.tooLarge) return answer(c, 413, kPlain, "push body inflates past its limit\n");
  if (!push.refusal.empty()) return answer(c, 400, kPlain, push.refusal);
  constexpr std::string_view kResult = "application/x-git-receive-pack-result";
  if (push.probe) return answer(c, 200, kResult, "");

  const PushResult result =
      ReducerPush(c, o.owner, o.repo, push.commands, *push.unpacked.objects, push.unpacked.error);

  // "unpack ok\n" is 10 bytes, so the report then starts with "000e". The reducer's lines follow,
  // one packet each, and a flush ends it.
  std::string out = PktLine(result.unpackStatus.empty() ? std::string("unpack ok\n")
                                                        : "unpack " + result.unpackStatus + "\n");
  for (const std::string& line : result.lines) out += PktLine(line + "\n");
  out += kPktFlush;
  answer(c, 200, kResult, out);
}

void gitRegisterRoutes(runtime::Server& s) {
  // Every reader of the git model, on these routes and all others, finds
  // the pack through the sidecar its request context carries.
  gitPackInstall(s);
  s.Handle("GET", "/{owner}/{repo}/info/refs", gitInfoRefs);
  s.Handle("GET", "/{owner}/{repo}/HEAD", gitHead);
  s.Handle("GET", "/{owner}/{repo}/objects/info/packs", gitPacks);
  s.Handle("GET", "/{owner}/{repo}/objects/pack/{name}", gitPackFile);
  s.Handle("GET", "/{owner}/{repo}/objects/{dir}/{name}", gitObject);
  s.Handle("POST", "/{owner}/{repo}/git-receive-pack", gitReceivePack);
  // A push brings up to the large body cap; it is inflated and unpacked
  // before the server lock, which is taken only for each object a thin
  // pack's deltas need from the repository.
  s.AllowLargeBody("POST", "/{owner}/{repo}/git-receive-pack");
  s.PrepareBody("POST", "/{owner}/{repo}/git-receive-pack", [&s](runtime::Ctx& c) {
    const OwnerRepo o = ownerRepo(c);
    // Held by shared_ptr because std::any needs a copyable value, and PreparedPush owns a
    // unique_ptr through its unpacked objects.
    c.prepared = std::make_shared<PreparedPush>(readPush(c, objectsOf(c, o, &s.mu())));
  });
}

}  // namespace twin
