/*
 * Turns the git data of a twin repository into records that can be read, walked, compared and
 * written back. A caller finds the record with rgitLoad, wraps its objects map and the active pack
 * in an rgitSource, and hands that source to the history, tree and diff functions, which read
 * through raw(). gitStructured makes records from git bytes and rgitEncodeObject makes the bytes
 * again, and the hash of those bytes is the id under which rgitStoreObject files a record. For a
 * change, rgitEdit has to open the record before rgitFileObject touches its objects map. Trees
 * travel as flat path maps: rgitCommitFlat reads one, rgitWriteTree writes one back, and
 * rgitDiffChanges walks two side by side.
 */
#include "twin/repository_git.hpp"

#include "twin/repository_git_diff.hpp"

#include "gitwire/diff.hpp"

#include <algorithm>
#include <queue>
#include <tuple>
#include <unordered_map>

namespace twin {

using runtime::ConstRecord;
using runtime::Record;

namespace {

// The result is a view into the caller's text, so it lives only as long as that text. One suffix
// goes per call: "a.git.git" gives "a.git", and a bare ".git" gives an empty name.
std::string_view dropGitSuffix(std::string_view repo) {
  constexpr std::string_view kSuffix = ".git";
  if (repo.size() >= kSuffix.size() && repo.substr(repo.size() - kSuffix.size()) == kSuffix)
    repo.remove_suffix(kSuffix.size());
  return repo;
}

std::string textOf(const json::Object& rec, std::string_view key) { return std::string(runtime::StringField(rec, key)); }

}  // namespace

// ---- finding a repository and its git record ---------------------------------

std::string rgitLowerFull(std::string_view owner, std::string_view repo) {
  return runtime::ToLower(owner) + "/" + runtime::ToLower(dropGitSuffix(repo));
}

ConstRecord rgitRepoRecord(const runtime::Ctx& ctx, std::string_view owner, std::string_view repo) {
  if (!ctx.Store) return nullptr;
  const std::string key = rgitLowerFull(owner, repo);
  // The direct look-up covers records filed under the lower-case key; the scan below is for those
  // filed under another spelling.
  if (ConstRecord rec = ctx.Store->Get(kRegRepository, key)) return rec;
  const std::string full = std::string(owner) + "/" + std::string(dropGitSuffix(repo));
  ConstRecord found;
  ctx.Store->ForEach(kRegRepository, [&](const std::string& k, const Record& rec) {
    // Once a record is found the visitor ignores the rest, which is what makes the first match in
    // the walk win.
    if (found || !rec) return;
    if (runtime::EqualFold(runtime::StringField(rec, "full_name"), full) || runtime::ToLower(k) == key) found = rec;
  });
  return found;
}

std::string rgitFullName(const runtime::Ctx& ctx, std::string_view owner, std::string_view repo) {
  if (ConstRecord rec = rgitRepoRecord(ctx, owner, repo)) {
    const std::string_view full = runtime::StringField(rec, "full_name");
    if (!full.empty()) return std::string(full);
  }
  return std::string(owner) + "/" + std::string(dropGitSuffix(repo));
}

rgitLoaded rgitLoad(const runtime::Ctx& ctx, std::string_view owner, std::string_view repo) {
  // The git record is looked for only when the repository itself has a record, so git data left
  // under the key of an unknown repository is not returned.
  if (!ctx.Store || !rgitRepoRecord(ctx, owner, repo)) return {};
  const std::string key = rgitLowerFull(owner, repo);
  // The third member, live, stays null here: loading is for reading, and rgitEdit fills it when
  // the record is opened for change.
  if (ConstRecord rec = ctx.Store->Get(kRegRepositoryGit, key)) return {key, rec, nullptr, true};
  rgitLoaded found;
  // The key handed back is k, the one the record is really filed under, not the computed one.
  // rgitEdit opens the record by it, so with a record under "Acme/Site" the computed "acme/site"
  // would miss.
  ctx.Store->ForEach(kRegRepositoryGit, [&](const std::string& k, const Record& rec) {
    if (found.found || !rec) return;
    if (runtime::ToLower(k) == key || runtime::ToLower(runtime::StringField(rec, "full_name")) == key)
      found = {k, rec, nullptr, true};
  });
  // No fallback to some other repository's record: a push, merge or update
  // on this repository would otherwise write into that one's git data.
  return found;
}

std::string rgitPullRepo(const json::Object& pull) {
  for (std::string_view side : {"base", "head"}) {
    const json::Object* s = runtime::ObjectField(pull, side);
    const json::Object* repo = s ? runtime::ObjectField(*s, "repo") : nullptr;
    // A side without a repo object is passed over, as is one whose name is empty, so the head side
    // is used only when the base side names nothing.
    if (!repo) continue;
    const std::string_view full = runtime::StringField(*repo, "full_name");
    if (!full.empty()) return std::string(full);
  }
  return "";
}

bool rgitRefNameValid(std::string_view ref) {
  // The empty test has to come first, as back() on an empty view is undefined.
  if (ref.empty() || ref == "@" || ref.back() == '/' || ref.back() == '.') return false;
  if (ref.find("..") != std::string_view::npos || ref.find("@{") != std::string_view::npos) return false;
  // Reading the bytes as unsigned keeps those from 0x80 up out of the control range, so UTF-8
  // names pass.
  for (unsigned char ch : ref) {
    if (ch < 0x20 || ch == 0x7f) return false;
    switch (ch) {
      case ' ': case '~': case '^': case ':': case '?': case '*': case '[': case '\\':
        return false;
      default:
        break;
    }
  }
  // Checks each part between slashes. "heads//x" fails because its second part is empty,
  // "heads/.x" because of the leading dot, and "heads/x.lock/y" because the suffix rule holds for
  // each part, not just the last.
  size_t start = 0;
  while (true) {
    const size_t slash = ref.find('/', start);
    const size_t end = slash == std::string_view::npos ? ref.size() : slash;
    const std::string_view part = ref.substr(start, end - start);
    if (part.empty() || part.front() == '.') return false;
    constexpr std::string_view kLock = ".lock";
    if (part.size() >= kLock.size() && part.substr(part.size() - kLock.size()) == kLock) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// ---- object source ------------------------------------------------------------

rgitPack rgitActivePack(const runtime::Ctx& ctx) {
  // dynamic_cast gives null both for a context without an extension and for an extension of
  // another kind, so either one reads as having no pack.
  auto* source = dynamic_cast<rgitPackSource*>(ctx.Extension.get());
  return source ? source->ActivePack() : nullptr;
}

rgitRaw rgitSource::raw(std::string_view id) const {
  rgitRaw out;
  if (id.empty()) return out;
  if (objects_) {
    if (const json::Value* v = objects_->if_contains(id)) {
      // A value that is not an object does not count as a record here, and the look-up goes on to
      // the pack.
      if (const json::Object* rec = v->if_object()) {
        // This points straight into the objects map and owns nothing, so the result must not be
        // kept across a change to that map.
        out.rec = rec;
        return out;
      }
    }
  }
  if (!pack_) return out;
  gitwire::Result<gitwire::Object> obj = pack_->Get(id);
  // Running out of memory is raised again here; otherwise it would look the same as an id the pack
  // does not hold.
  gitwire::RethrowOutOfMemory(obj.status());
  if (!obj.ok()) return out;
  std::optional<json::Object> rec = gitStructured(obj->kind, obj->body);
  if (!rec) return out;
  // The record sits on the heap under shared ownership, so rec stays valid when the rgitRaw is
  // returned, moved or copied.
  out.owned = std::make_shared<const json::Object>(std::move(*rec));
  out.rec = out.owned.get();
  return out;
}

std::optional<gitwire::Object> rgitSource::get(std::string_view id) const {
  if (objects_ && !id.empty()) {
    if (const json::Value* v = objects_->if_contains(id)) {
      if (const json::Object* rec = v->if_object()) {
        // A record that cannot be encoded does not end the search: the pack is asked for the same
        // id next.
        if (std::optional<gitwire::Object> obj = rgitEncodeObject(*rec)) return obj;
      }
    }
  }
  if (pack_ && !id.empty()) {
    gitwire::Result<gitwire::Object> obj = pack_->Get(id);
    gitwire::RethrowOutOfMemory(obj.status());
    // The pack's bytes are returned as they are, without a trip through the record form.
    if (obj.ok()) return std::move(obj).value();
  }
  return std::nullopt;
}

bool rgitSource::has(std::string_view id) const {
  // Only the key is tested, so has() can be true for an id whose value is not an object and for
  // which raw() finds nothing in the map.
  if (objects_ && objects_->contains(id)) return true;
  return pack_ && !id.empty() && pack_->Has(id);
}

rgitSource rgitSourceOf(const runtime::Ctx& ctx, const json::Object& gitRecord) {
  const json::Value* v = gitRecord.if_contains("objects");
  // The const record selects the read-only constructor, so live() is null on this source.
  return rgitSource(v ? v->if_object() : nullptr, rgitActivePack(ctx));
}

rgitSource rgitStoreSource(const runtime::Ctx& ctx, json::Object& gitRecord) {
  // The non-const pointer selects the constructor that also sets live(), which lets writers file
  // objects through this source.
  return rgitSource(&rgitEnsureObjects(gitRecord), rgitActivePack(ctx));
}

json::Object& rgitEnsureObjects(json::Object& gitRecord) {
  json::Value* v = gitRecord.if_contains("objects");
  // Adding the key may move the record's other members, so references into the record taken before
  // this call may be stale after it. A value of another type under the key is replaced by an empty
  // map.
  if (!v || !v->is_object()) v = &(gitRecord.insert_or_assign("objects", json::Object()).first->value());
  return v->get_object();
}

Record rgitEdit(const runtime::Ctx& ctx, rgitLoaded& git) {
  // Opened again at every call, as each counts as a read of the record.
  if (ctx.Store && git.found) git.live = ctx.Store->Edit(kRegRepositoryGit, git.key, "objects");
  return git.live;
}

void rgitFileObject(const runtime::Ctx& ctx, const rgitLoaded& git, json::Object& objects, std::string_view id,
                    json::Value record) {
  // Points at the entry as it is now, and has to be used before the insert at the end overwrites
  // that value.
  json::Value* old = objects.if_contains(id);
  // An equal object is there already (the usual case: the same id names the
  // same content): nothing changes, and kept facts about the map stand.
  if (old && *old == record) return;
  const Record& gitRecord = git.live;
  runtime::Journal* journal = ctx.Store ? ctx.Store->journal() : nullptr;
  // Another value under an id the map holds (a world whose record there is
  // not that id's content) is more than the map growing.
  if (old && ctx.Store) ctx.Store->Rewrote(kRegRepositoryGit, git.key);
  // Only a replaced value needs an undo step. An added one goes away when the map is cut back to
  // the size kept by rgitEdit.
  if (old && journal && journal->Active()) {
    // The map is found again when the step runs: the record's members may
    // have moved since. The entry is still there (the map only grows), and
    // the kept value, made in the map's storage, is moved into it: the step
    // allocates nothing, as a rollback runs when memory is short.
    journal->OnUndo([gitRecord, key = std::string(id), was = json::Value(*old, objects.storage())]() mutable {
      // A map that is gone or no longer an object leaves nothing to restore, so the step ends
      // quietly.
      json::Value* map = gitRecord->if_contains("objects");
      if (!map || !map->is_object()) return;
      if (json::Value* entry = map->get_object().if_contains(key)) {
        *entry = std::move(was);
      } else {
        map->get_object().insert_or_assign(key, std::move(was));
      }
    });
  }
  // Comes last, so that the old value is already copied into the undo step when it is overwritten.
  objects.insert_or_assign(id, std::move(record));
}

json::Object& rgitEnsureRefs(json::Object& gitRecord) {
  json::Value* v = gitRecord.if_contains("refs");
  if (!v || !v->is_object()) v = &(gitRecord.insert_or_assign("refs", json::Object()).first->value());
  return v->get_object();
}

bool rgitIsCommit(const rgitSource& src, std::string_view id) {
  rgitRaw rec = src.raw(id);
  // The type is checked as well as the presence: an id that names a tree or blob is false, just as
  // an unknown id is.
  return rec && runtime::StringField(*rec, "type") == "commit";
}

std::vector<std::string> rgitParents(const rgitSource& src, std::string_view id) {
  rgitRaw rec = src.raw(id);
  if (!rec) return {};
  return rgitStrings(runtime::Field(*rec, "parents"));
}

int64_t rgitCommitTime(const rgitSource& src, std::string_view id) {
  rgitRaw rec = src.raw(id);
  if (!rec) return 0;
  gitwire::Result<gitwire::Ident> ident = gitwire::ParseIdent(runtime::StringField(*rec, "committer"));
  gitwire::RethrowOutOfMemory(ident.status());
  // A commit without a readable time counts as 1970, so rgitCommitsBetween puts it ahead of other
  // ready commits with later times.
  return ident.ok() ? ident->when.unix : 0;
}

// ---- codec ------------------------------------------------------------------------

std::vector<std::string> rgitStrings(const json::Value* v) {
  std::vector<std::string> out;
  const json::Array* list = v ? v->if_array() : nullptr;
  if (!list) return out;
  out.reserve(list->size());
  // Each item yields one string, so positions are kept. A parent that is not a string becomes "",
  // which the history walks skip.
  for (const json::Value& item : *list) out.push_back(runtime::AsString(item));
  return out;
}

std::vector<rgitTriple> rgitEntryTriples(const json::Object& rec) {
  std::vector<rgitTriple> out;
  const json::Value* v = runtime::Field(rec, "entries");
  const json::Array* rows = v ? v->if_array() : nullptr;
  if (!rows) return out;
  out.reserve(rows->size());
  for (const json::Value& row : *rows) {
    const json::Array* items = row.if_array();
    // Rows that are too short are left out before the three fixed positions below are read.
    if (!items || items->size() < 3) continue;
    out.push_back({runtime::AsString((*items)[0]), runtime::AsString((*items)[1]), runtime::AsString((*items)[2])});
  }
  return out;
}

std::optional<gitwire::Object> rgitEncodeObject(const json::Object& rec) {
  const std::string_view type = runtime::StringField(rec, "type");
  if (type == "commit") {
    // The id is a hash over these bytes, so the order of the lines and each newline count. A
    // commit with tree T and parent P starts "tree T\nparent P\nauthor ", and another order would
    // give another id.
    std::string body = "tree " + textOf(rec, "tree") + "\n";
    for (const std::string& p : rgitStrings(runtime::Field(rec, "parents"))) body += "parent " + p + "\n";
    body += "author " + textOf(rec, "author") + "\n";
    body += "committer " + textOf(rec, "committer") + "\n";
    const std::string_view extra = runtime::StringField(rec, "extra_headers");
    if (!extra.empty()) {
      body += extra;
      // gitStructured joins the extra headers without a final newline, so it is put back here;
      // text that already ends in one does not get a second.
      if (extra.back() != '\n') body += '\n';
    }
    // This empty line ends the headers. The message follows byte for byte, with no newline added.
    body += '\n';
    body += runtime::StringField(rec, "message");
    return gitwire::Object{"commit", std::move(body)};
  }
  if (type == "tree") {
    std::vector<gitwire::TreeEntry> entries;
    for (rgitTriple& t : rgitEntryTriples(rec))
      entries.push_back({std::move(t[0]), std::move(t[1]), std::move(t[2])});
    gitwire::Result<std::string> body = gitwire::EncodeTree(entries);
    gitwire::RethrowOutOfMemory(body.status());
    // A tree that cannot be encoded has no id, and rgitStoreObject turns this nullopt into "".
    if (!body.ok()) return std::nullopt;
    return gitwire::Object{"tree", std::move(body).value()};
  }
  if (type == "blob" || type == "tag") return gitwire::Object{std::string(type), textOf(rec, "text")};
  return std::nullopt;
}

std::optional<json::Object> gitStructured(std::string_view kind, std::string_view body) {
  if (kind == "commit") {
    std::string_view headers = body;
    std::string_view message;
    // The first empty line splits headers from message. Empty lines inside a signature do not
    // split it early, as git writes them with a leading space. Without an empty line the whole
    // body is headers and the message is empty.
    if (const size_t blank = body.find("\n\n"); blank != std::string_view::npos) {
      headers = body.substr(0, blank);
      message = body.substr(blank + 2);
    }
    json::Object rec;
    rec["type"] = "commit";
    json::Array parents;
    std::vector<std::string_view> extra;
    bool lastWentToExtra = false;
    size_t pos = 0;
    while (true) {
      const size_t nl = headers.find('\n', pos);
      const std::string_view line =
          headers.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      if (!line.empty() && line.front() == ' ') {
        // A continuation line belongs to the header above it; only headers
        // kept verbatim (signatures and the like) keep theirs.
        if (lastWentToExtra) extra.push_back(line);
      } else {
        const size_t sp = line.find(' ');
        // For a line without a space, sp is npos and the key is the whole line, with an empty
        // value.
        const std::string_view key = line.substr(0, sp);
        const std::string_view value = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
        lastWentToExtra = false;
        if (key == "tree" || key == "author" || key == "committer") {
          rec[key] = value;
        } else if (key == "parent") {
          // Parents keep their order and any repeats, since both are part of the encoded bytes.
          parents.emplace_back(value);
        } else {
          // The whole line is kept, key included, so that rgitEncodeObject can write it back
          // without knowing what it means.
          extra.push_back(line);
          lastWentToExtra = true;
        }
      }
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    // Set for a root commit too, which then has an empty list rather than no member.
    rec["parents"] = std::move(parents);
    if (!extra.empty()) {
      std::string joined;
      for (size_t i = 0; i < extra.size(); ++i) {
        if (i) joined += '\n';
        joined += extra[i];
      }
      rec["extra_headers"] = std::move(joined);
    }
    rec["message"] = message;
    return rec;
  }
  if (kind == "tree") {
    gitwire::Result<std::vector<gitwire::TreeEntry>> entries = gitwire::ParseTree(body);
    gitwire::RethrowOutOfMemory(entries.status());
    if (!entries.ok()) return std::nullopt;
    json::Array rows;
    rows.reserve(entries->size());
    // The order mode, name, id is the one rgitEntryTriples reads back by position.
    for (const gitwire::TreeEntry& e : *entries) rows.push_back(json::Array{e.mode.c_str(), e.name, e.sha});
    json::Object rec;
    rec["type"] = "tree";
    rec["entries"] = std::move(rows);
    return rec;
  }
  if (kind == "blob" || kind == "tag") {
    json::Object rec;
    rec["type"] = kind;
    rec["text"] = body;
    return rec;
  }
  return std::nullopt;
}

std::string rgitStoreObject(json::Object& objects, json::Object record) {
  // Encoding comes before the move below, which empties the record. Equal content gives the same
  // id, so storing it twice leaves one entry.
  std::optional<gitwire::Object> obj = rgitEncodeObject(record);
  if (!obj) return "";
  std::string id = gitwire::Hash(obj->kind, obj->body);
  objects.insert_or_assign(id, std::move(record));
  return id;
}

// ---- history ----------------------------------------------------------------------

void rgitReach(const rgitSource& src, std::string_view start, rgitIdSet& set) {
  std::vector<std::string> stack{std::string(start)};
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    // The set doubles as the list of visited commits, which stops cycles. A set that already holds
    // commits therefore cuts the walk off at them, and their parents are not followed.
    if (id.empty() || set.count(id)) continue;
    rgitRaw rec = src.raw(id);
    // A parent with no commit record ends that branch of the walk without an error and does not
    // enter the set.
    if (!rec || runtime::StringField(*rec, "type") != "commit") continue;
    std::vector<std::string> parents = rgitStrings(runtime::Field(*rec, "parents"));
    set.insert(std::move(id));
    for (std::string& p : parents) stack.push_back(std::move(p));
  }
}

std::vector<std::string> rgitCommitsBetween(const rgitSource& src, std::string_view head, std::string_view base) {
  rgitIdSet inBase;
  // Without a base nothing is excluded, and the result is the whole history of head.
  if (!base.empty()) rgitReach(src, base, inBase);
  rgitIdSet inHead;
  rgitReach(src, head, inHead);

  // The range with, per commit, how many of its distinct parents inside the
  // range are still to come, and its children inside the range. Emitting
  // from a heap of ready commits gives the same order as rescanning the
  // whole range for the oldest ready commit each time, in n log n.
  struct Node {
    int64_t time = 0;
    size_t waiting = 0;
    std::vector<const std::string*> children;
  };
  std::unordered_map<std::string, Node> range;
  for (const std::string& id : inHead)
    if (!inBase.count(id)) range.emplace(id, Node{});
  // Take A (time 1) with children B (5) and C (3), and M (6) merging both, with base A. The range
  // is B, C and M; A lies outside it, so B and C wait for nothing and M waits for two. C comes out
  // first, then B, and M last.
  for (auto& [id, node] : range) {
    node.time = rgitCommitTime(src, id);
    std::vector<std::string> parents = rgitParents(src, id);
    std::sort(parents.begin(), parents.end());
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
    for (const std::string& p : parents) {
      auto it = range.find(p);
      // A parent outside the range does not hold its child back: it is reachable from base or has
      // no commit record.
      if (it == range.end()) continue;
      ++node.waiting;
      it->second.children.push_back(&id);
    }
  }

  using Ready = std::pair<int64_t, const std::string*>;
  auto later = [](const Ready& a, const Ready& b) {
    // The comparison is reversed because priority_queue keeps its greatest element on top: with
    // "later" as the order, the oldest time is on top, and among equal times the smaller id.
    return a.first != b.first ? a.first > b.first : *a.second > *b.second;
  };
  std::priority_queue<Ready, std::vector<Ready>, decltype(later)> ready(later);
  for (const auto& [id, node] : range)
    if (node.waiting == 0) ready.push({node.time, &id});

  std::vector<std::string> out;
  out.reserve(range.size());
  while (!ready.empty()) {
    // The pointer refers to a key of range, not to the heap entry, so it stays valid after the
    // pop.
    const std::string* id = ready.top().second;
    ready.pop();
    out.push_back(*id);
    for (const std::string* child : range.at(*id).children) {
      Node& c = range.at(*child);
      // A child enters the heap when its last parent has come out, so it follows its parents even
      // if its own committer time is older.
      if (--c.waiting == 0) ready.push({c.time, child});
    }
  }
  // Commits still waiting lie on a cycle of records: they never come out.
  return out;
}

std::string rgitMergeBase(const rgitSource& src, std::string_view a, std::string_view b) {
  rgitIdSet fromA;
  rgitReach(src, a, fromA);
  rgitIdSet visited;
  std::queue<std::string> queue;
  queue.push(std::string(b));
  while (!queue.empty()) {
    std::string id = std::move(queue.front());
    queue.pop();
    if (id.empty() || visited.count(id) || !rgitIsCommit(src, id)) continue;
    visited.insert(id);
    // Tested before the parents are queued, so b itself is the answer when a reaches it. With A,
    // then B, then both C and D on top of B, a = C and b = D: D is not reached from C, B is, and B
    // is returned.
    if (fromA.count(id)) return id;
    for (std::string& p : rgitParents(src, id)) queue.push(std::move(p));
  }
  return "";
}

// ---- trees ------------------------------------------------------------------------

rgitFlat rgitCommitFlat(const rgitSource& src, std::string_view commitId, bool* whole) {
  rgitFlat flat;
  // Set before the commit is looked up, so an id that is no commit gives an empty map that counts
  // as whole. rgitWholeCommitFlat then returns that empty map, not nullopt.
  if (whole) *whole = true;
  rgitRaw rec = src.raw(commitId);
  if (!rec || runtime::StringField(*rec, "type") != "commit") return flat;
  std::set<std::string> onPath;
  const bool all = rgitFlattenGuard(src, runtime::StringField(*rec, "tree"), "", flat, onPath);
  if (whole) *whole = all;
  return flat;
}

std::optional<rgitFlat> rgitWholeCommitFlat(const rgitSource& src, std::string_view commitId) {
  bool whole = true;
  rgitFlat flat = rgitCommitFlat(src, commitId, &whole);
  if (!whole) return std::nullopt;
  return flat;
}

bool rgitFlattenGuard(const rgitSource& src, std::string_view treeId, std::string_view prefix, rgitFlat& flat,
                      std::set<std::string>& onPath) {
  // An explicit stack of the trees being walked. `path` is shared by all of
  // them: each frame remembers the length of its own prefix, so a deep tree
  // costs memory in proportion to its depth, not its depth squared.
  struct Frame {
    std::string id;
    std::vector<rgitTriple> entries;
    size_t next = 0;
    size_t prefixLen = 0;
  };
  std::vector<Frame> stack;
  std::string path(prefix);
  size_t visited = 0;
  bool whole = true;

  auto enter = [&](std::string_view id) {
    const std::string key(id);
    // Only trees open on the current path are refused. The same subtree under two sibling names is
    // walked twice and listed under both.
    if (onPath.count(key)) return;  // a tree that contains itself
    rgitRaw rec = src.raw(id);
    // An id without a tree record adds nothing and leaves whole alone, which speaks only of the
    // two limits.
    if (!rec || runtime::StringField(*rec, "type") != "tree") return;
    if (stack.size() >= kRgitMaxTreeDepth) {
      whole = false;
      return;
    }
    onPath.insert(key);
    // The entries are copied out of the record, so the frame does not depend on rec. The prefix
    // length is taken now, when path already ends in this directory's slash.
    stack.push_back(Frame{key, rgitEntryTriples(*rec), 0, path.size()});
  };

  enter(treeId);
  while (!stack.empty()) {
    Frame& f = stack.back();
    // Whole turns false only if this frame still has entries to visit, so a tree with exactly the
    // permitted number counts as whole. Outer frames make the same test as they unwind.
    if (f.next < f.entries.size() && visited >= kRgitMaxFlatEntries) whole = false;
    if (f.next == f.entries.size() || visited >= kRgitMaxFlatEntries) {
      // Leaving the tree takes it off the path, so a later sibling with the same id can be
      // entered.
      onPath.erase(f.id);
      stack.pop_back();
      continue;
    }
    ++visited;
    const rgitTriple& e = f.entries[f.next++];
    // Cuts off what an earlier entry appended. After "src/lib/" has been walked, the frame for
    // "src/" brings path back to four characters before adding its next name.
    path.resize(f.prefixLen);
    // Both spellings of the directory mode are accepted. Entries of any other mode, symbolic links
    // and submodules among them, are listed as files.
    if (e[0] == "40000" || e[0] == "040000") {
      path += e[1];
      path += '/';
      enter(e[2]);  // may grow the stack: f is not used after this
    } else {
      flat.insert_or_assign(path + e[1], rgitFile{e[0], e[2]});
    }
  }
  return whole;
}

std::string rgitWriteTree(json::Object& objects, const rgitFlat& flat) { return rgitWriteTreeDir(objects, flat, ""); }

std::string rgitWriteTreeDir(json::Object& objects, const rgitFlat& flat, std::string_view prefix) {
  // Directories are written children first with an explicit stack; `dir`
  // holds the prefix of the directory on top, and each frame the length of
  // its own.
  struct Frame {
    size_t prefixLen = 0;
    std::vector<rgitTriple> entries;  // files, then subdirectories as written
    std::vector<std::string> subdirs;
    size_t next = 0;
  };
  std::string dir(prefix);

  auto open = [&]() {
    Frame f;
    f.prefixLen = dir.size();
    std::set<std::string> files;
    // Keys that share a prefix stand together in the sorted map, so the scan can stop at the first
    // one without it. An empty dir matches the whole map.
    for (auto it = flat.lower_bound(dir); it != flat.end() && it->first.compare(0, dir.size(), dir) == 0; ++it) {
      const std::string_view rest = std::string_view(it->first).substr(dir.size());
      const size_t slash = rest.find('/');
      if (slash == std::string_view::npos) {
        f.entries.push_back({it->second.Mode, std::string(rest), it->second.SHA});
        files.insert(std::string(rest));
      } else {
        // All paths under one subdirectory are adjacent in byte order.
        const std::string_view name = rest.substr(0, slash);
        if (f.subdirs.empty() || f.subdirs.back() != name) f.subdirs.emplace_back(name);
      }
    }
    // Dropping the name here means the directory is never opened, so two rows with one name cannot
    // end up in the tree.
    std::erase_if(f.subdirs, [&](const std::string& name) { return files.count(name) > 0; });
    return f;
  };

  // Git sorts a directory as if its name ended in "/". With a directory "lib" and a file "lib.c",
  // "lib.c" comes first because "." sorts before "/"; comparing the bare names would put them the
  // other way round and change the tree's id.
  auto gitOrderKey = [](const rgitTriple& t) { return t[0] == "40000" ? t[1] + "/" : t[1]; };
  auto finish = [&](Frame& f) {
    std::sort(f.entries.begin(), f.entries.end(),
              [&](const rgitTriple& a, const rgitTriple& b) { return gitOrderKey(a) < gitOrderKey(b); });
    json::Array rows;
    rows.reserve(f.entries.size());
    for (const rgitTriple& t : f.entries) rows.push_back(json::Array{t[0].c_str(), t[1], t[2]});
    json::Object rec;
    rec["type"] = "tree";
    rec["entries"] = std::move(rows);
    return rgitStoreObject(objects, std::move(rec));
  };

  std::vector<Frame> stack;
  stack.push_back(open());
  // For "a.txt" and "lib/x", the root frame opens with the file a.txt and the subdirectory lib.
  // The frame for "lib/" is pushed, written and popped, its id becomes the root's row for lib, and
  // then the root is written. A parent needs its children's ids, so it has to wait.
  while (true) {
    Frame& f = stack.back();
    if (f.next < f.subdirs.size()) {
      // A finished child leaves its own longer prefix in dir, so it is cut back before the next
      // name is added.
      dir.resize(f.prefixLen);
      dir += f.subdirs[f.next];
      dir += '/';
      stack.push_back(open());  // f is not used after this
      continue;
    }
    std::string id = finish(f);
    stack.pop_back();
    if (stack.empty()) return id;
    Frame& parent = stack.back();
    // The parent's next still points at the subdirectory just written, so it must be advanced only
    // after the name is read.
    parent.entries.push_back({"40000", parent.subdirs[parent.next], std::move(id)});
    ++parent.next;
  }
}

std::pair<std::string, bool> rgitBlobText(const rgitSource& src, std::string_view id) {
  rgitRaw rec = src.raw(id);
  if (!rec || runtime::StringField(*rec, "type") != "blob") return {"", false};
  std::string text = textOf(*rec, "text");
  const bool binary = gitwire::IsBinary(text);
  return {std::move(text), binary};
}

namespace {

// The diff of before's text against after's.
rgitFileDiff diffBlobs(const rgitSource& src, const rgitFile* before, const rgitFile* after) {
  // A missing side counts as empty text, so an added file is all additions and a removed one all
  // deletions.
  auto [oldText, oldBinary] = before ? rgitBlobText(src, before->SHA) : std::pair<std::string, bool>{"", false};
  auto [newText, newBinary] = after ? rgitBlobText(src, after->SHA) : std::pair<std::string, bool>{"", false};
  rgitFileDiff d;
  if (oldBinary || newBinary) return d;
  gitwire::Result<gitwire::Patch> p = gitwire::UnifiedText(oldText, newText);
  // Memory ran out: the request fails, rather than answer without a patch.
  gitwire::RethrowOutOfMemory(p.status());
  // No diff could be made otherwise: the file goes without a patch, as a
  // binary one does, rather than with an empty one that reads as no changes.
  if (!p.ok()) return d;
  d.additions = p->additions;
  d.deletions = p->deletions;
  // The patch text is shared, so copies of the diff, such as those taken from a memo, do not copy
  // the text.
  d.patch = std::make_shared<const std::string>(std::move(p->patch));
  return d;
}

}  // namespace

const rgitFileDiff& rgitDiffMemo::Get(const rgitSource& src, const rgitFile* before, const rgitFile* after) {
  // A side without a file is told apart from any id, even an empty one.
  // The key of a look-up is made outside the arena, and copied into it
  // only for a pair not seen before: a memo asked the same pairs over and
  // over (a history that changes a file back and forth) takes no arena
  // memory for them.
  lookup_.clear();
  // The key for a removed file with id a1 is "+a1 -", and for an added one "- +a1". Modes are left
  // out because the diff depends only on the two texts. The source is left out too, so one memo
  // suits only sources in which an id names the same content.
  lookup_ += before ? "+" : "-";
  if (before) lookup_ += before->SHA;
  lookup_ += after ? " +" : " -";
  if (after) lookup_ += after->SHA;
  auto it = diffs_.find(lookup_);
  if (it == diffs_.end()) it = diffs_.emplace(std::pmr::string(lookup_, &room_), diffBlobs(src, before, after)).first;
  return it->second;
}

std::vector<rgitChange> rgitDiffChanges(const rgitSource& src, const rgitFlat& oldFlat, const rgitFlat& newFlat,
                                        rgitDiffMemo* memo) {
  std::vector<rgitChange> out;
  auto o = oldFlat.begin();
  auto n = newFlat.begin();
  // Walks both sorted maps in step. With a and b on the old side and b and c on the new, a is a
  // removal, b is compared and c is an addition. A renamed file shows up as a removal and an
  // addition.
  while (o != oldFlat.end() || n != newFlat.end()) {
    rgitChange c;
    if (n == newFlat.end() || (o != oldFlat.end() && o->first < n->first)) {
      c.path = o->first;
      // Points into the caller's map, as after does below, so the changes must not outlive the two
      // flat trees.
      c.before = &(o++)->second;
    } else if (o == oldFlat.end() || n->first < o->first) {
      c.path = n->first;
      c.after = &(n++)->second;
    } else {
      c.path = o->first;
      c.before = &(o++)->second;
      c.after = &(n++)->second;
    }
    // Mode is compared as well as the id, so a file whose mode alone changed is still listed,
    // though its text is the same.
    if (c.before && c.after && *c.before == *c.after) continue;
    c.diff = memo ? memo->Get(src, c.before, c.after) : diffBlobs(src, c.before, c.after);
    out.push_back(std::move(c));
  }
  return out;
}

json::Object rgitChangeRecord(const rgitChange& c, bool withPatch) {
  json::Object file;
  file["filename"] = c.path;
  file["status"] = !c.before ? "added" : !c.after ? "removed" : "modified";
  if (c.after) {
    file["sha"] = c.after->SHA;
  } else {
    // A removed file has no new blob, so the member is present but null.
    file["sha"] = nullptr;
  }
  file["additions"] = c.diff.additions;
  file["deletions"] = c.diff.deletions;
  file["changes"] = c.diff.additions + c.diff.deletions;
  // A file without a diff, such as a binary one, gets no patch member at all, which tells it apart
  // from an empty patch.
  if (withPatch && c.diff.patch) file["patch"] = *c.diff.patch;
  return file;
}

std::vector<json::Object> rgitDiffFlat(const rgitSource& src, const rgitFlat& oldFlat, const rgitFlat& newFlat) {
  std::vector<json::Object> out;
  for (const rgitChange& c : rgitDiffChanges(src, oldFlat, newFlat)) out.push_back(rgitChangeRecord(c));
  return out;
}

}  // namespace twin
