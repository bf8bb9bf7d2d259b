// GET /repos/{owner}/{repo}/pulls/{pull_number}/commits: the commits a pull
// request brings, that is the commit rows reachable from its head and not
// from its base, parents before children, at most 250, paged.
//
// Only the commit rows (`state_commit`) are walked, never the git objects:
// a commit without a row ends the walk there. Both walks stop after 20000
// commits and every step is iterative, so neither a long history nor a
// cycle among stored rows can exhaust the stack or run forever. What the
// walks find is kept as a fact of the two commits while the rows they read
// stay as they are (rgitCommitRange), so every page after the first, every
// pull request of the same head and base, and every page after a push that
// lands rows elsewhere, reads it instead of walking again. Changes nothing
// stored and never reads twin time.
#include "runtime/ctx.hpp"
#include "runtime/values.hpp"
#include "twin/error_envelope.hpp"
#include "twin/git_facts.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/rest/lookup.hpp"
#include "twin/rest/paging.hpp"
#include "twin/routes.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace twin {

namespace {

using runtime::AsInt64;
using runtime::Field;
using runtime::ConstRecord;
using runtime::Record;
using runtime::StringField;


// How far each walk goes, and how many commits the answer lists at most.
constexpr size_t kWalkLimit = 20000;
constexpr size_t kMaxCommits = 250;

std::string docsURL() { return std::string(docsBaseURL) + "/rest/pulls/pulls#list-commits-on-a-pull-request"; }

std::string nonEmptyOr(const json::Object* o, std::string_view key, std::string fallback) {
  const std::string_view s = StringField(o, key);
  return s.empty() ? fallback : std::string(s);
}

// A SHA as the walks compare them: trimmed and lower-cased.
std::string normSha(std::string_view s) { return runtime::ToLower(runtime::TrimSpace(s)); }

struct Paging {
  int64_t page = 1;
  int64_t perPage = 30;
  std::string refused;  // the name of the refused parameter, or ""
};

// page, then per_page: trimmed, an empty value is absent, else a decimal
// integer of at least 1; per_page above 100 is 100.
Paging pagination(const runtime::Ctx& c) {
  Paging p;
  for (std::string_view name : {"page", "per_page"}) {
    const std::string raw = runtime::QueryGet(c.Query, name);
    const std::string_view text = runtime::TrimSpace(raw);
    if (text.empty()) continue;
    const std::optional<int64_t> v = runtime::ParseDecimalInt64(text);
    if (!v || *v < 1) {
      p.refused = std::string(name);
      return p;
    }
    if (name == "page") {
      p.page = *v;
    } else {
      p.perPage = std::min<int64_t>(*v, 100);
    }
  }
  return p;
}

// A commit row and the key it is stored under.
struct Row {
  std::string key;
  ConstRecord row;
};

// How a walk's reads are named in its fact (rgitReadSet): the key of a row
// it read, and a SHA it looked for ignoring case (folded).
constexpr char kRowRead = 'k';
constexpr char kFoldRead = 'f';

// Commit rows by SHA: under the SHA as a key, else the first row in key
// order whose key or sha equals it ignoring case. The case-blind index is
// built on the first miss, so a history full of unknown parents costs one
// pass over the rows, not one per parent. What each look-up read goes into
// `read`: the rows found, and the SHAs looked for ignoring case (a row
// stored later under such a SHA, or naming it, would be found there).
class CommitRows {
 public:
  CommitRows(const runtime::Store& store, rgitReadSet& read) : store_(store), read_(read) {}

  Row find(const std::string& sha) {
    if (sha.empty()) return {};
    if (ConstRecord r = store_.Get(kRegCommit, sha)) {
      read_.Add(kRowRead, sha);
      return {sha, r};
    }
    if (!indexed_) {
      indexed_ = true;
      store_.ForEach(kRegCommit, [&](const std::string& key, const Record& rec) {
        if (!rec) return;
        folded_.emplace(runtime::FoldCase(key), Row{key, rec});
        folded_.emplace(runtime::FoldCase(StringField(rec, "sha")), Row{key, rec});
      });
    }
    const std::string folded = runtime::FoldCase(sha);
    read_.Add(kFoldRead, folded);
    auto it = folded_.find(folded);
    if (it == folded_.end()) return Row{};
    read_.Add(kRowRead, it->second.key);
    return it->second;
  }

 private:
  const runtime::Store& store_;
  rgitReadSet& read_;
  bool indexed_ = false;
  std::unordered_map<std::string, Row> folded_;
};

// Whether changes to the commit rows leave a walk's finds as they were: no
// row it read changed, and no row now stored under or naming a SHA it
// looked for ignoring case (found or not) came or went.
bool rowsUnchanged(const runtime::Store& store, const rgitRangeFact& fact,
                   const std::vector<runtime::Store::Change>& changes) {
  for (const runtime::Store::Change& change : changes) {
    if (fact.read.Has(kRowRead, change.key) || fact.read.Has(kFoldRead, runtime::FoldCase(change.key))) return false;
    const ConstRecord now = store.Get(kRegCommit, change.key);
    if (now && fact.read.Has(kFoldRead, runtime::FoldCase(StringField(now, "sha")))) return false;
  }
  return true;
}

// The parent SHAs of a row, normalized, the empty ones dropped, in byte order.
std::vector<std::string> parentShas(const json::Object& row) {
  std::vector<std::string> out;
  const json::Value* parents = Field(row, "parents");
  if (!parents || !parents->is_array()) return out;
  for (const json::Value& p : parents->get_array()) {
    std::string_view sha;
    if (const auto* o = p.if_object()) {
      sha = StringField(*o, "sha");
    } else if (const auto* s = p.if_string()) {
      sha = std::string_view(s->data(), s->size());
    }
    std::string n = normSha(sha);
    if (!n.empty()) out.push_back(std::move(n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every SHA reachable from the base, breadth first.
std::unordered_set<std::string> ancestors(CommitRows& rows, const std::string& baseSha) {
  std::unordered_set<std::string> set;
  if (baseSha.empty()) return set;
  std::deque<std::string> queue{baseSha};
  while (!queue.empty() && set.size() < kWalkLimit) {
    std::string sha = std::move(queue.front());
    queue.pop_front();
    if (sha.empty() || set.count(sha)) continue;
    set.insert(sha);
    if (ConstRecord row = rows.find(sha).row) {
      for (std::string& p : parentShas(*row)) queue.push_back(std::move(p));
    }
  }
  return set;
}

struct Recorded {
  std::string key;  // where its row is stored
  std::vector<std::string> parents;
  int64_t time = 0;
  int64_t depth = -1;  // -1 until computed
};

// The commit time: committer date, else author date, else 0.
int64_t commitDate(const json::Object& row) {
  const json::Object* commit = runtime::ObjectField(&row, "commit");
  if (!commit) return 0;
  for (std::string_view who : {"committer", "author"}) {
    if (std::optional<int64_t> t = runtime::ParseUnixSeconds(Field(runtime::ObjectField(commit, who), "date"))) return *t;
  }
  return 0;
}

// Depth of every recorded commit: 0 without recorded parents, else one more
// than its deepest recorded parent. Computed with an explicit stack; a
// commit met again while its own depth is being computed (a cycle among the
// rows) counts 0 there.
void computeDepths(std::map<std::string, Recorded>& recorded) {
  struct Frame {
    std::map<std::string, Recorded>::iterator it;
    size_t next = 0;
    int64_t best = -1;
  };
  std::unordered_set<std::string> open;
  for (auto start = recorded.begin(); start != recorded.end(); ++start) {
    if (start->second.depth >= 0) continue;
    std::vector<Frame> stack{{start}};
    open.insert(start->first);
    while (!stack.empty()) {
      Frame& f = stack.back();
      const std::vector<std::string>& parents = f.it->second.parents;
      if (f.next < parents.size()) {
        auto p = recorded.find(parents[f.next++]);
        if (p == recorded.end()) continue;
        if (open.count(p->first)) {
          f.best = std::max<int64_t>(f.best, 0);
        } else if (p->second.depth >= 0) {
          f.best = std::max(f.best, p->second.depth);
        } else {
          open.insert(p->first);
          stack.push_back({p});
        }
        continue;
      }
      const int64_t depth = f.best < 0 ? 0 : f.best + 1;
      f.it->second.depth = depth;
      open.erase(f.it->first);
      stack.pop_back();
      if (!stack.empty()) stack.back().best = std::max(stack.back().best, depth);
    }
  }
}

// The keys of the pull request's rows in answer order: walked from the head
// past the base's ancestry, ordered by depth, commit time and SHA.
std::vector<std::string> rangeCommits(CommitRows& rows, const std::string& headSha, const std::string& baseSha) {
  const std::unordered_set<std::string> base = ancestors(rows, baseSha);
  std::map<std::string, Recorded> recorded;
  std::unordered_set<std::string> visited;
  std::deque<std::string> queue{headSha};
  while (!queue.empty() && visited.size() < kWalkLimit) {
    std::string sha = std::move(queue.front());
    queue.pop_front();
    if (sha.empty() || visited.count(sha) || base.count(sha)) continue;
    visited.insert(sha);
    Row found = rows.find(sha);
    if (!found.row) continue;
    Recorded r{std::move(found.key), parentShas(*found.row), commitDate(*found.row)};
    for (const std::string& p : r.parents) queue.push_back(p);
    recorded.emplace(sha, std::move(r));
  }

  computeDepths(recorded);
  std::vector<std::map<std::string, Recorded>::const_iterator> order;
  order.reserve(recorded.size());
  for (auto it = recorded.cbegin(); it != recorded.cend(); ++it) order.push_back(it);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a->second.depth != b->second.depth) return a->second.depth < b->second.depth;
    if (a->second.time != b->second.time) return a->second.time < b->second.time;
    return a->first < b->first;
  });
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& it : order) out.push_back(it->second.key);
  return out;
}

json::Value gitUser(const json::Object* commit, std::string_view who) {
  const json::Object* u = runtime::ObjectField(commit, who);
  if (!u) return nullptr;
  json::Object o;
  for (std::string_view k : {"name", "email", "date"}) o[k] = StringField(u, k);
  return o;
}

json::Object verification(const json::Object* commit) {
  json::Object v;
  v["verified"] = false;
  v["reason"] = "unsigned";
  v["signature"] = nullptr;
  v["payload"] = nullptr;
  v["verified_at"] = nullptr;
  const json::Object* stored = runtime::ObjectField(commit, "verification");
  if (!stored) return v;
  if (const json::Value* verified = Field(stored, "verified"); verified && verified->is_bool()) {
    v["verified"] = json::Copy(*verified);
  }
  if (const std::string_view reason = StringField(stored, "reason"); !reason.empty()) v["reason"] = reason;
  for (std::string_view k : {"payload", "signature", "verified_at"}) {
    if (const json::Value* x = Field(stored, k)) v[k] = json::Copy(*x);
  }
  return v;
}

json::Object commitObj(const json::Object* commit, const std::string& api, const std::string& sha) {
  json::Object o;
  o["message"] = StringField(commit, "message");
  o["url"] = nonEmptyOr(commit, "url", api + "/git/commits/" + sha);
  o["comment_count"] = AsInt64(Field(commit, "comment_count"));
  const json::Object* tree = runtime::ObjectField(commit, "tree");
  const std::string treeSha = nonEmptyOr(tree, "sha", sha);
  json::Object t;
  t["sha"] = treeSha;
  t["url"] = nonEmptyOr(tree, "url", api + "/git/trees/" + treeSha);
  o["tree"] = std::move(t);
  o["author"] = gitUser(commit, "author");
  o["committer"] = gitUser(commit, "committer");
  o["verification"] = verification(commit);
  return o;
}

json::Array parents(const json::Object& row, const std::string& api, const std::string& web) {
  json::Array out;
  const json::Value* list = Field(row, "parents");
  if (!list || !list->is_array()) return out;
  for (const json::Value& p : list->get_array()) {
    const json::Object* o = p.if_object();
    std::string sha;
    if (o) {
      sha = std::string(StringField(o, "sha"));
    } else if (const auto* s = p.if_string()) {
      sha = std::string(s->data(), s->size());
    }
    json::Object e;
    e["sha"] = sha;
    e["url"] = nonEmptyOr(o, "url", api + "/commits/" + sha);
    e["html_url"] = nonEmptyOr(o, "html_url", web + "/commit/" + sha);
    out.push_back(std::move(e));
  }
  return out;
}

// The list form of a commit: exactly nine keys; stats, files and any other
// key of the row stay out.
json::Object dto(const json::Object& row, const std::string& owner, const std::string& repo) {
  const std::string api = std::string(apiBaseURL) + "/repos/" + owner + "/" + repo;
  const std::string web = std::string(webBaseURL) + "/" + owner + "/" + repo;
  const std::string sha(StringField(row, "sha"));
  const json::Object* commit = runtime::ObjectField(&row, "commit");
  const json::Object empty;
  json::Object o;
  o["sha"] = sha;
  o["node_id"] = nonEmptyOr(&row, "node_id", "C_" + sha);
  o["url"] = nonEmptyOr(&row, "url", api + "/commits/" + sha);
  o["html_url"] = nonEmptyOr(&row, "html_url", web + "/commit/" + sha);
  o["comments_url"] = nonEmptyOr(&row, "comments_url", api + "/commits/" + sha + "/comments");
  o["commit"] = commitObj(commit ? commit : &empty, api, sha);
  const json::Value* author = Field(row, "author");
  const json::Value* committer = Field(row, "committer");
  o["author"] = author ? json::Copy(*author) : json::Value(nullptr);
  o["committer"] = committer ? json::Copy(*committer) : json::Value(nullptr);
  o["parents"] = parents(row, api, web);
  return o;
}

// No `Link` while everything fits on one page, whatever page was asked for.
std::string link(const std::string& owner, const std::string& repo, const std::string& pullNumber,
                 const Paging& p, size_t total) {
  const int64_t last = pagingPageCount(total, p.perPage);
  if (last < 2) return "";
  const std::string base =
      std::string(apiBaseURL) + "/repos/" + owner + "/" + repo + "/pulls/" + pullNumber + "/commits?page=";
  return pagingLinkHeader(p.page, last, [&](int64_t target) {
    return base + std::to_string(target) + "&per_page=" + std::to_string(p.perPage);
  });
}

void notFound(runtime::Ctx& c, const std::string& owner, const std::string& repo, const std::string& pullNumber) {
  json::Object body = ghErrorEnvelope("Not Found", docsURL(), 404);
  body["url"] = std::string(apiBaseURL) + "/repos/" + owner + "/" + repo + "/pulls/" + pullNumber + "/commits";
  c.JSON(404, json::Value(std::move(body)));
}

void validationFailed(runtime::Ctx& c, const std::string& name) {
  json::Object body;
  body["message"] = "Validation Failed";
  body["documentation_url"] = docsURL();
  body["errors"] = json::Array{json::Value(ghFieldError("PullRequest", name, "invalid"))};
  c.JSON(422, json::Value(std::move(body)));
}

}  // namespace

void Handle_iv_op_get_repos_owner_repo_pulls_pull_number_commits(runtime::Ctx& c) {
  // A pure read: its answer follows from the world and the request alone.
  c.ReusableAnswer();
  const std::string owner = c.Path("owner");
  const std::string repo = c.Path("repo");
  const std::string pullNumber = c.Path("pull_number");
  if (!c.Store) return notFound(c, owner, repo, pullNumber);

  // A pull request counts as the repository's by the repository it names,
  // else by its key; also one stored under the bare number.
  const auto repoFound = lookupRepository(c, owner, repo);
  if (!repoFound) return notFound(c, owner, repo, pullNumber);
  const std::optional<int64_t> number = runtime::ParseDecimalInt64(runtime::TrimSpace(pullNumber));
  const auto found = lookupPullRequest(
      c, repoFound->key, number.value_or(0),
      {.belongs = PullBelongs::NamedRepoOrKey, .bareKey = true, .keyedMustBelong = true});
  if (!found) return notFound(c, owner, repo, pullNumber);
  const ConstRecord& pull = found->record;
  const Paging p = pagination(c);
  if (!p.refused.empty()) return validationFailed(c, p.refused);

  const std::string headSha = normSha(StringField(runtime::ObjectField(pull.get(), "head"), "sha"));
  const std::string baseSha = normSha(StringField(runtime::ObjectField(pull.get(), "base"), "sha"));
  // The rows, not the git objects, are what the walks read: their fact is
  // kept with the commit rows' stamp, and with the rows it read.
  const runtime::Store& store = *c.Store;
  const rgitRangeFound range = rgitCommitRange(
      c.Store, kRegCommit, rgitFactKey({"rest pull commits", headSha, baseSha}),
      [&](const rgitRangeFact& fact, const std::vector<runtime::Store::Change>& changes) {
        return rowsUnchanged(store, fact, changes);
      },
      [&] {
        rgitRangeFact fact;
        CommitRows rows(store, fact.read);
        std::vector<std::string> keys = rangeCommits(rows, headSha, baseSha);
        if (keys.size() > kMaxCommits) keys.resize(kMaxCommits);
        fact.ids = rgitIdTexts(keys);
        return fact;
      });
  const json::Array& commits = range.fact->ids.get_array();

  const auto [begin, end] = pagingWindow(p.page, p.perPage, commits.size());
  json::Array page;
  page.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    // The rows are as the walk found them (nothing it read changed since):
    // each is there.
    if (ConstRecord row = c.Store->Get(kRegCommit, commits[i].get_string())) page.push_back(dto(*row, owner, repo));
  }

  const std::string value = link(owner, repo, pullNumber, p, commits.size());
  if (value.empty()) return c.JSON(200, json::Value(std::move(page)));
  c.JSONWithHeaders(200, json::Value(std::move(page)), {{"Link", value}});
}

}  // namespace twin
