/*
 * Builds the canonical world as one JSON scenario document from facts and file texts written out
 * below. The file texts become blobs, trees and commits in a git record; branch rows, commit rows
 * and pull requests are derived from that history, file rows and test merges come from the twin's
 * own model in a scratch store, and the conversations are anchored in the resulting patches. The
 * steps share a Seed, which collects the records, and a list of problems, to which each check
 * appends instead of stopping. The order in BuildCanonicalWorld matters, since later steps read
 * what earlier ones stored. The document is written only when the list of problems is empty.
 */
#include "world_gen.hpp"

#include "json/json.hpp"
#include "runtime/ctx.hpp"
#include "runtime/store.hpp"
#include "runtime/values.hpp"
#include "twin/commit_rows.hpp"
#include "twin/hosts.hpp"
#include "twin/manifest.hpp"
#include "twin/pull_state.hpp"
#include "twin/repository_git.hpp"
#include "twin/repository_git_reducer.hpp"
#include "twin/rest/issues/wire.hpp"
#include "twin/rest/pulls/wire.hpp"
#include "twin/rest/review_comments/patch.hpp"
#include "twin/rest/review_comments/wire.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace worldgen {

namespace {

using runtime::Record;

// The pack test looks the world up by this name and expects a scenario file of the same name, so
// the three change together.
constexpr const char* kName = "quayside_open_queue";
constexpr const char* kSummary =
    "four open pull requests on one repo \xE2\x80\x94 a labelled bug fix with reviewers requested, a blocked feature, a "
    "draft refactor and a locked dirty dependency bump \xE2\x80\x94 so listing, sorting and state/draft filtering all "
    "have something to return at boot";
// The world's time at boot. It lies after every time seeded below, the latest being the update of
// pull request 44 on 2026-01-30, so no record comes from the future. The scratch world runs on the
// same clock.
constexpr const char* kClock = "2026-02-01T00:00:00Z";

constexpr const char* kOwner = "tb-owner";
constexpr const char* kRepoName = "tb-repo";
constexpr const char* kFull = "tb-owner/tb-repo";
// Same text as kFull but another role: this one is the key of the repository and git records and
// the first part of branch and pull keys, while kFull is the value shown in fields and URLs.
constexpr const char* kRepoKey = "tb-owner/tb-repo";
constexpr const char* kBaseBranch = "tb-base-branch";
// Set by hand and written into both open_issues_count and open_issues. A pull request added to or
// removed from seededPulls must change it too, because no check here compares the two.
constexpr int64_t kOpenIssues = 4;  // the four open pull requests

// The rest has to begin with a slash, as the base is joined to it without a separator.
std::string api(const std::string& rest) { return std::string(twin::apiBaseURL) + rest; }
std::string web(const std::string& rest) { return std::string(twin::webBaseURL) + rest; }
// The web host alone, as git's clone addresses name it.
std::string webHost() {
  const std::string_view base = twin::webBaseURL;
  return std::string(base.substr(base.find("://") + 3));
}

// ---- the repository's texts -----------------------------------------------------
//
// Every changed block below is written so that no removed line occurs in the
// new text and no added line in the old one: the line counts of each change
// are then exactly the block sizes, whatever diff algorithm counts them.

const char* const kGoMod = R"(module example.com/tb-owner/tb-repo

go 1.22

// Third-party code is vendored under vendor/; go.sum pins what was copied.
)";

const char* const kCursorBase = R"(// Package page splits list responses into pages and hands out opaque
// cursors that point at the next one.
package page

import (
	"encoding/base64"
	"errors"
	"strconv"
	"strings"
)

// ErrBadCursor is returned for a cursor this package did not write.
var ErrBadCursor = errors.New("page: malformed cursor")

// Cursor marks where a page of a listing starts and how long it is.
type Cursor struct {
	Offset int
	Limit  int
}

// Encode writes the cursor as the opaque text clients send back.
func (c Cursor) Encode() string {
	raw := strconv.Itoa(c.Offset) + ":" + strconv.Itoa(c.Limit)
	return base64.RawURLEncoding.EncodeToString([]byte(raw))
}

// Decode reads a cursor written by Encode.
func Decode(text string) (Cursor, error) {
	raw, err := base64.RawURLEncoding.DecodeString(text)
	if err != nil {
		return Cursor{}, ErrBadCursor
	}
	offset, limit, ok := strings.Cut(string(raw), ":")
	if !ok {
		return Cursor{}, ErrBadCursor
	}
	o, err1 := strconv.Atoi(offset)
	l, err2 := strconv.Atoi(limit)
	if err1 != nil || err2 != nil {
		return Cursor{}, ErrBadCursor
	}
	return Cursor{Offset: o, Limit: l}, nil
}

// Next returns the cursor of the page after this one, and false when a
// listing of total items has no further page.
func (c Cursor) Next(total int) (Cursor, bool) {
	next := Cursor{Offset: c.Offset + c.Limit + 1, Limit: c.Limit}
	// The next page begins one past the last item of this one.
	if next.Offset > total { return Cursor{}, false }
	return next, true
}
)";

// #41: the four lines of Next's body give way to twelve.
const char* const kCursorFixOld = R"(	next := Cursor{Offset: c.Offset + c.Limit + 1, Limit: c.Limit}
	// The next page begins one past the last item of this one.
	if next.Offset > total { return Cursor{}, false }
	return next, true
)";
// The remarks behind the closing braces are there for the line counts: a bare closing brace with
// one tab already occurs in Decode, so a diff could match it as unchanged and the change would no
// longer come out as 12 added and 4 removed.
const char* const kCursorFixNew = R"(	// Offsets are zero-based: the page after [Offset, Offset+Limit)
	// starts exactly at Offset+Limit, not one item past it.
	if c.Limit <= 0 {
		return Cursor{}, false // a zero limit never advances
	} // limit guard
	next := Cursor{Offset: c.Offset + c.Limit, Limit: c.Limit}
	// A listing of exactly Limit items has one page, so there is no
	// empty page after it either.
	if next.Offset >= total {
		return Cursor{}, false // past the last item
	} // bounds check
	return next, next.Offset < total
)";

// The last statement of Do and the comment above it are the block that pull request 42 replaces,
// so both must appear here exactly as in kRetryOld, tabs included.
const char* const kRetryBase = R"(// Package http wraps the upstream client with the policies every caller
// of the service shares.
package http

import (
	"context"
	"net/http"
	"time"
)

// Client sends requests to the upstream service.
type Client struct {
	Doer    *http.Client
	Timeout time.Duration
}

// Do sends one request under the client's timeout.
func (c *Client) Do(ctx context.Context, req *http.Request) (*http.Response, error) {
	ctx, cancel := context.WithTimeout(ctx, c.Timeout)
	defer cancel()
	// Upstream errors go straight back to the caller for now.
	return c.Doer.Do(req.WithContext(ctx))
}
)";

// #42: two lines give way to a retry loop of thirty-one.
const char* const kRetryOld = R"(	// Upstream errors go straight back to the caller for now.
	return c.Doer.Do(req.WithContext(ctx))
)";
// Only the body's last two lines are replaced, so the closing brace of Do stays in the base text.
// The loop is left by return alone, which Go accepts at the end of a function without a final
// return. Four attempts mean three waits, of 100, 200 and 400 ms.
const char* const kRetryNew = R"(	// A 503 from upstream is transient: retry it with exponential backoff.
	const maxAttempts, baseDelay, maxDelay = 4, 100 * time.Millisecond, 2 * time.Second
	delay := baseDelay
	for attempt := 1; ; attempt++ {
		resp, err := c.Doer.Do(req.WithContext(ctx))
		if err != nil {
			return nil, err
		}
		if resp.StatusCode != http.StatusServiceUnavailable || attempt == maxAttempts {
			return resp, nil
		}
		// Close the refused answer so that its connection can be reused.
		resp.Body.Close()
		if req.GetBody != nil {
			body, err := req.GetBody()
			if err != nil {
				return nil, err
			}
			req.Body = body
		}
		timer := time.NewTimer(delay)
		select {
		case <-ctx.Done():
			timer.Stop()
			return nil, ctx.Err()
		case <-timer.C:
		}
		if delay *= 2; delay > maxDelay {
			delay = maxDelay
		}
	}
)";

// The part of store.go that both versions share. It ends with a blank line, so either the old
// block or its replacement can follow directly.
const char* const kStoreHead = R"(// Package store keeps records in memory, spread over shards by tenant.
package store

import (
	"sort"
	"strings"
	"sync"
)

// Store holds records in shards; each shard has its own lock.
type Store struct {
	shards []shard
}

type shard struct {
	mu      sync.Mutex
	records map[string][]byte
}

// New makes a store with n shards.
func New(n int) *Store {
	s := &Store{shards: make([]shard, n)}
	for i := range s.shards {
		s.shards[i].records = make(map[string][]byte)
	}
	return s
}

// Put stores a record under key.
func (s *Store) Put(key string, value []byte) {
	sh := &s.shards[s.shardOf(key)]
	sh.mu.Lock()
	defer sh.mu.Unlock()
	sh.records[key] = value
}

// Get returns the record under key.
func (s *Store) Get(key string) ([]byte, bool) {
	sh := &s.shards[s.shardOf(key)]
	sh.mu.Lock()
	defer sh.mu.Unlock()
	v, ok := sh.records[key]
	return v, ok
}

// Tenant names are the part of a key before its first slash.
func tenantOf(key string) string {
	tenant, _, _ := strings.Cut(key, "/")
	return tenant
}

)";

// The tenant table of the store, one line per tenant.
constexpr int kTenants = 120;
// Used for the old store.go and for the new index.go, so the moved lines are identical in both.
// The shard numbers just need to look spread out: tenant 1 gets 7, tenant 2 gets 14 and tenant 3
// gets 21 % 16 = 5.
std::string tenantTable() {
  std::string out;
  char buf[64];
  for (int i = 1; i <= kTenants; ++i) {
    // A line is under 20 characters long, well within the buffer, and three digits are enough for
    // 120 tenants.
    std::snprintf(buf, sizeof buf, "\t\"tenant-%03d\": %d,\n", i, (i * 7) % 16);
    out += buf;
  }
  return out;
}

// #43: the table and the code that reads it (140 lines) leave store.go...
std::string storeOld() {
  // The count is 3 lines up to the opening of the map, 120 table lines and 17 lines from its
  // closing brace on, 140 in all. The remarks behind the braces keep these lines from equalling
  // lines of the replacement.
  return std::string(
             "// builtinIndex assigns each tenant to a shard. It grew with every tenant\n"
             "// we onboarded and now makes up most of this file.\n"
             "var builtinIndex = map[string]int{\n") +
         tenantTable() +
         "} // builtinIndex\n"
         "// shardOf picks the shard of a key from its tenant; tenants without an\n"
         "// entry share shard 0.\n"
         "func (s *Store) shardOf(key string) int { return builtinIndex[tenantOf(key)] % len(s.shards) }\n"
         "// checkIndex reports the tenants whose shard is out of range for a\n"
         "// store of n shards. Tests call it: the table is too long to check by\n"
         "// eye.\n"
         "func checkIndex(n int) []string {\n"
         "\tvar bad []string\n"
         "\tfor tenant, shard := range builtinIndex {\n"
         "\t\tif shard < 0 || shard >= n {\n"
         "\t\t\tbad = append(bad, tenant)\n"
         "\t\t} // out of range\n"
         "\t} // every tenant\n"
         "\tsort.Strings(bad)\n"
         "\treturn bad\n"
         "} // checkIndex\n";
}
// ...and eight lines that ask the new index take their place.
const char* const kStoreNew = R"(// shardOf picks the shard of a key through the tenant index, which moved
// to index.go when the table outgrew this file.
func (s *Store) shardOf(key string) int {
	shard, ok := defaultIndex.Lookup(tenantOf(key))
	if !ok { return 0 } // tenants without an entry share the first shard
	return shard % len(s.shards)
} // shardOf
var defaultIndex = NewIndex()
)";

// The new index.go (142 lines): its frame, then the moved table.
const char* const kIndexHead = R"(// Index maps tenants to shards. It moved out of store.go so that the
// table can grow, and later be loaded from disk, without touching the
// code that uses it.
package store

// Index is a read-only tenant -> shard table.
type Index map[string]int

// NewIndex returns the index of the built-in tenants.
func NewIndex() Index { return builtinTenants }

// Lookup returns the shard of a tenant.
func (ix Index) Lookup(tenant string) (int, bool) {
	shard, ok := ix[tenant]
	return shard, ok
}
// Len returns the number of tenants the index knows.
func (ix Index) Len() int { return len(ix) }

// builtinTenants is the table that used to live in store.go.
var builtinTenants = Index{
)";
// One line, which with the 21 of the head and the 120 of the table makes 142. Together with the 8
// new lines of store.go that is the 150 additions authored for pull request 43.
const char* const kIndexTail = "}\n";

// go.sum: one or two lines per vendored module. "leakcheck" is needed only
// for the module graph, so it has its go.mod line alone.
const char* const kModules[] = {"backoff",  "bytesize", "clock",     "config",   "cursorkit", "dedupe",
                                "envflag",  "errgroup", "fastjson",  "flagset",  "gzipx",     "hashring",
                                "httpmock", "jitter",   "leakcheck", "logfmt",   "lru",       "metrics",
                                "multierr", "netretry", "pathglob",  "pool",     "ratelimit", "semver",
                                "shardmap", "singleflight", "slogx", "testclock", "tracing",  "uuid",
                                "yamlx"};
// 31 modules. The first and the last stay unbumped and are named as such in the commit message and
// body of pull request 44, so new entries belong in between and change the authored 57 lines.
constexpr int kModuleCount = sizeof kModules / sizeof kModules[0];

// Has the shape of a go.sum hash, h1: and the base64 of 32 bytes, but is taken over a label
// instead of a module's contents, so it is the same on each run.
std::string sumHash(const std::string& what) { return "h1:" + runtime::Base64Encode(runtime::Sha256Bytes(what)); }

std::string goSumLines(int module, bool bumped) {
  const std::string name = kModules[module];
  // A bump raises the minor version by one and clears the patch number: module 14, leakcheck, goes
  // from v1.2.5 to v1.3.0. The two versions of a module therefore differ in each case.
  const std::string version = bumped ? "v1." + std::to_string(module % 4 + 1) + ".0"
                                     : "v1." + std::to_string(module % 4) + "." + std::to_string(module % 9);
  const std::string path = "example.com/vendored/" + name + " " + version;
  std::string out;
  // The hash input contains the version, so a bumped line changes in both its version and its
  // hash.
  if (name != "leakcheck") out += path + " " + sumHash("tb-repo go.sum " + path) + "\n";
  out += path + "/go.mod " + sumHash("tb-repo go.sum " + path + "/go.mod") + "\n";
  return out;
}

// #44 bumps every module but the first and the last: 28 modules with two
// lines and the one with its go.mod line alone, 57 lines.
std::string goSum(bool bumped) {
  std::string out;
  // With bumped false every module keeps its base version. With it true the two ends still do, so
  // their lines are the same in both texts and stay out of the diff.
  for (int i = 0; i < kModuleCount; ++i) out += goSumLines(i, bumped && i != 0 && i != kModuleCount - 1);
  return out;
}

// Replaces the first occurrence. When the block is missing, the text comes back unchanged and a
// problem is recorded, so the build runs on and can report further problems in one go.
std::string replaceOnce(const std::string& text, const std::string& from, const std::string& to,
                        std::vector<std::string>& problems) {
  const size_t at = text.find(from);
  if (at == std::string::npos) {
    problems.push_back("a changed block is not in its base text");
    return text;
  }
  return text.substr(0, at) + to + text.substr(at + from.size());
}

// ---- records ----------------------------------------------------------------------

json::Object userRecord(const std::string& login, int64_t id) {
  json::Object u;
  // The number in the path is the user's id, so the address stays distinct for each user.
  u["avatar_url"] = std::string(twin::avatarBaseURL) + "/u/" + std::to_string(id) + "?v=4";
  u["gravatar_id"] = "";
  u["html_url"] = web("/" + login);
  u["id"] = id;
  u["login"] = login;
  u["node_id"] = "tb-" + login + "-node-id";
  u["site_admin"] = false;
  u["type"] = "User";
  u["url"] = api("/users/" + login);
  u["user_view_type"] = "public";
  // Adds the service's other per-user links, one for each template, by appending its suffix to the
  // user's API address.
  for (const twin::ghUserURLTemplate& t : twin::ghUserURLTemplates())
    u[std::string(t.key)] = api("/users/" + login + std::string(t.suffix));
  return u;
}

// The owner is embedded as a whole user object. The record is not complete when it returns:
// pushed_at and size are added by repositoryHistory once the commits exist.
json::Object repositoryRecord(const json::Object& owner) {
  json::Object r;
  r["allow_auto_merge"] = false;
  r["allow_merge_commit"] = true;
  r["allow_rebase_merge"] = true;
  r["allow_squash_merge"] = true;
  r["allow_update_branch"] = true;
  // Part of the stored record only; pullRecord removes it from the repository copies embedded in
  // pull requests.
  r["collaborators"] = json::Array{"tb-owner", "tb-reviewer-login", "tb-maintainer"};
  r["created_at"] = "2025-11-02T10:00:00Z";
  r["default_branch"] = kBaseBranch;
  r["delete_branch_on_merge"] = false;
  r["full_name"] = kFull;
  r["has_pull_requests"] = true;
  r["html_url"] = web(std::string("/") + kFull);
  r["id"] = 1044;
  r["merge_commit_message"] = "PR_TITLE";
  r["merge_commit_title"] = "MERGE_MESSAGE";
  r["name"] = kRepoName;
  r["node_id"] = "tb-repo-node-id";
  r["open_issues_count"] = kOpenIssues;
  r["owner"] = owner;
  r["private"] = true;
  // The braces are part of the value: the service hands out such links as URI templates, to be
  // filled in by the client.
  r["pulls_url"] = api(std::string("/repos/") + kFull + "/pulls{/number}");
  r["squash_merge_commit_message"] = "COMMIT_MESSAGES";
  r["squash_merge_commit_title"] = "PR_TITLE";
  r["updated_at"] = "2026-01-28T12:00:00Z";
  r["url"] = api(std::string("/repos/") + kFull);
  // The rest of the service's repository object, as a private Go repository
  // nobody has starred, watched or forked shows it. Its push time and size
  // come from its git history (repositoryHistory).
  for (const twin::ghUserURLTemplate& t : twin::ghRepoURLTemplates())
    r.emplace(t.key, api(std::string("/repos/") + kFull + std::string(t.suffix)));
  // These assignments come after the template loop, so their text stands even if a template uses
  // the same key.
  r["git_url"] = "git://" + webHost() + "/" + kFull + ".git";
  r["ssh_url"] = "git@" + webHost() + ":" + kFull + ".git";
  r["clone_url"] = web(std::string("/") + kFull + ".git");
  r["svn_url"] = web(std::string("/") + kFull);
  // Shown as null rather than left out, so that a client finds the keys.
  for (const char* k : {"description", "homepage", "mirror_url", "license"}) r[k] = nullptr;
  r["language"] = "Go";
  r["visibility"] = "private";
  r["fork"] = false;
  r["archived"] = false;
  r["disabled"] = false;
  for (const char* k : {"forks", "forks_count", "stargazers_count", "watchers", "watchers_count"}) r[k] = 0;
  r["open_issues"] = kOpenIssues;
  for (const char* k : {"has_issues", "has_projects", "has_wiki", "has_downloads"}) r[k] = true;
  r["has_pages"] = false;
  r["pull_request_creation_policy"] = "all";  // anyone who can read it may open one
  return r;
}

// The repository's push time, its last commit's, and its size in KiB, that
// of the contents of its blobs rounded up.
void repositoryHistory(json::Object& r, const std::string& pushedAt, const json::Object& objects) {
  // Counts the text of blobs alone; trees and commits in the same object table are skipped by
  // their type.
  size_t bytes = 0;
  for (const auto& kv : objects)
    if (const json::Object* o = kv.value().if_object(); o && runtime::StringField(*o, "type") == "blob")
      bytes += runtime::StringField(*o, "text").size();
  r["pushed_at"] = pushedAt;
  // Adding 1023 before dividing rounds up: 1024 bytes give 1, 1025 give 2, and no bytes give 0.
  r["size"] = static_cast<int64_t>((bytes + 1023) / 1024);
}

// The name goes into the URL as it stands, which suits names such as bug and wip that need no
// escaping.
json::Object labelRecord(int64_t id, const std::string& name, const std::string& color, bool isDefault,
                         const std::string& description) {
  json::Object l;
  l["id"] = id;
  l["node_id"] = "tb-label-" + name + "-node-id";
  l["url"] = api(std::string("/repos/") + kFull + "/labels/" + name);
  l["name"] = name;
  l["color"] = color;
  l["default"] = isDefault;
  l["description"] = description;
  return l;
}

// ---- what is seeded, as authored ----------------------------------------------------
//
// Each Seeded* value holds the authored facts of one seeded record; every
// other field of the record is computed from them (and from the history)
// with the twin's own model.

// A commit of the history, one per branch.
struct SeededCommit {
  // The position in the list carries meaning: the first entry is the root commit, and entry i gets
  // tree i of historyTrees and id i of History::commitIds.
  std::string branch;  // the branch that points at it
  std::string login;   // author and committer
  std::string when;    // author and committer time
  std::string message;
};

// The rows in seededPulls are filled in by position, so a field added or moved here has to be
// added or moved in each row.
struct SeededPull {
  int number;
  std::string title;
  std::string branch;
  std::string author;
  std::string association;
  std::string body;
  std::vector<std::string> labels;
  // A login of seededUsers, or empty for no assignee; the record then shows null and an empty
  // list.
  std::string assignee;
  std::vector<std::string> reviewers;
  // A JSON value because it has three states: true, false, and null for a pull request whose
  // mergeability is not known, as with the draft.
  json::Value mergeable;
  std::string mergeableState;
  bool draft;
  bool locked;
  // the issue comments and review comments seeded for it (both checked)
  int64_t comments;
  // Counts the review's line comments, not the reviews themselves: pull request 41 has one review
  // and a count of 2.
  int64_t reviewComments;
  std::string createdAt;
  std::string updatedAt;
  // the line counts the pull request must come out with
  int64_t additions, deletions, changedFiles;
};

// The conversation on a pull request: its issue comments, and one review
// with comments on lines of a file of its patch. Seeded ids lie below the
// ranges the twin mints from (offset + 1 and up), so nothing created at run
// time ever takes one.
struct SeededIssueComment {
  // Serves as the record key, as text, and also as the end of the comment's URLs, so it has to be
  // unique among the issue comments.
  int64_t id;
  int number;
  std::string author;
  std::string association;
  std::string at;
  std::string body;
};

struct SeededReviewComment {
  int64_t id;
  // One-based and in the file as the pull request leaves it. The line must be reachable through
  // the patch, or writeConversation reports it.
  int64_t line;  // on the right side of the file's patch
  std::string body;
};

struct SeededReview {
  int64_t id;
  int number;
  std::string author;
  std::string association;
  std::string state;
  std::string at;
  std::string body;
  // Must name a file the pull request changes, since the patch is looked up under the pull number
  // and this path.
  std::string path;
  std::vector<SeededReviewComment> comments;
};

// The history: the release branch's root commit, and one commit on it for
// each pull request's branch.
const std::vector<SeededCommit>& seededCommits() {
  // Built once and returned by reference, so callers can index the list repeatedly and rely on the
  // same order. Changing a text, time or login here changes the commit's id and with it the shas
  // throughout the document.
  static const std::vector<SeededCommit> commits = {
      {kBaseBranch, "tb-owner", "2026-01-02T08:00:00Z",
       "tb: cut release branch\n\n"
       "Start the release line from what main holds today: paging cursors,\n"
       "the upstream HTTP client, the sharded store and the vendored modules.\n"},
      {"tb-fix-pagination", "tb-contributor", "2026-01-06T09:15:00Z",
       "tb: fix pagination cursor\n\n"
       "Next started the following page one item past the end of the current\n"
       "one, so every page boundary dropped an item. Offsets are zero-based;\n"
       "the next page starts at Offset+Limit. A zero limit no longer pages.\n"},
      {"tb-add-retries", "tb-reviewer-login", "2026-01-11T14:20:00Z",
       "tb: retry transient 503s\n\n"
       "Upstream answers 503 while it deploys. Retry those with exponential\n"
       "backoff (100ms doubling up to 2s, four attempts at most), rewinding\n"
       "the request body between attempts and giving up when ctx ends.\n"},
      {"tb-wip-refactor", "tb-maintainer", "2026-01-19T11:05:00Z",
       "tb: start splitting the store package\n\n"
       "Move the tenant table out of store.go into index.go behind a small\n"
       "Index type. Loading the index from disk comes in a later change.\n"},
      {"tb-bump-deps", "tb-owner", "2026-01-26T07:40:00Z",
       "tb: bump vendored deps\n\n"
       "Re-vendor every module but backoff and yamlx at its latest minor\n"
       "version; go.sum rewritten by the vendoring tool.\n"},
  };
  return commits;
}

const std::vector<SeededPull>& seededPulls() {
  // The last three numbers of a row are additions, deletions and changed files, and the two
  // numbers before the dates are the comment counts. Both groups are compared with what the model
  // and the conversation lists yield, so an edit to a text usually needs an edit here.
  static const std::vector<SeededPull> pulls = {
      {41, "Fix pagination cursor off-by-one", "tb-fix-pagination", "tb-contributor", "CONTRIBUTOR",
       "`Cursor.Next` started the next page one item past the end of the current one, so every page boundary "
       "dropped an item. Offsets are zero-based, so the next page starts at `Offset+Limit`.\n\n"
       "Also stops paging when the limit is zero.",
       {"bug"}, "tb-maintainer", {"tb-reviewer-login"}, json::Value(true), "clean", false, false, 3, 2,
       "2026-01-06T09:30:00Z", "2026-01-24T16:10:00Z", 12, 4, 1},
      {42, "Retry transient 503s from upstream", "tb-add-retries", "tb-reviewer-login", "COLLABORATOR",
       "Upstream answers 503 while it deploys. The client now retries those with exponential backoff "
       "(100ms doubling up to 2s, at most four attempts) and rewinds request bodies between attempts.",
       {}, "", {"tb-owner", "tb-maintainer"}, json::Value(true), "blocked", false, false, 1, 0,
       "2026-01-11T14:35:00Z", "2026-01-27T10:00:00Z", 31, 2, 1},
      {43, "WIP: split the store package", "tb-wip-refactor", "tb-maintainer", "COLLABORATOR",
       "First step of splitting `pkg/store`: the tenant table moves into `index.go` behind a small `Index` type.\n\n"
       "Still to do: load the index from disk instead of compiling it in.",
       {"wip"}, "", {}, json::Value(nullptr), "unknown", true, false, 0, 0, "2026-01-19T11:20:00Z",
       "2026-01-19T11:20:00Z", 150, 140, 2},
      {44, "Bump vendored dependencies", "tb-bump-deps", "tb-owner", "OWNER",
       "Re-vendors every module but backoff and yamlx at its latest minor version; go.sum was rewritten by the "
       "vendoring tool.",
       {}, "", {}, json::Value(false), "dirty", false, true, 0, 0, "2026-01-26T07:55:00Z", "2026-01-30T09:12:00Z",
       57, 57, 1},
  };
  return pulls;
}

// The conversations the pull requests' comment counts stand for: every
// count the world shows is the number of records its list holds.
const std::vector<SeededIssueComment>& seededIssueComments() {
  // The last comment on pull requests 41 and 42 carries the same time as that pull request's
  // updated_at; keep the two in step when a comment is added.
  static const std::vector<SeededIssueComment> comments = {
      {6041001, 41, "tb-contributor", "CONTRIBUTOR", "2026-01-06T10:02:00Z",
       "The page-boundary test that failed on the release branch passes with this change; I added a case for a "
       "zero limit as well."},
      {6041002, 41, "tb-reviewer-login", "COLLABORATOR", "2026-01-20T15:40:00Z",
       "Could you add a test where the total is an exact multiple of the limit? That is the page the old code "
       "got wrong."},
      {6041003, 41, "tb-contributor", "CONTRIBUTOR", "2026-01-24T16:10:00Z",
       "Added `TestNextExactMultiple`: it pages through 90 items 30 at a time and expects exactly three pages."},
      {6042001, 42, "tb-owner", "OWNER", "2026-01-27T10:00:00Z",
       "Holding this until the upstream deploy window change lands; the retry budget may need to shrink."},
  };
  return comments;
}

const std::vector<SeededReview>& seededReviews() {
  static const std::vector<SeededReview> reviews = {
      {9041001, 41, "tb-maintainer", "COLLABORATOR", "COMMENTED", "2026-01-22T11:00:00Z",
       "Two small things inline; the fix itself looks right.", "pkg/page/cursor.go",
       {{8041001, 50, "A negative limit is a caller's bug too: should this panic instead of quietly stopping?"},
        {8041002, 59, "`next.Offset < total` always holds after the check above; `return next, true` says the same "
                      "more plainly."}}},
  };
  return reviews;
}

// Gives the identity line of a git commit: name, address in angle brackets, Unix seconds and zone.
// 2026-01-02T08:00:00Z becomes 1767340800 +0000. A time that does not parse becomes 0 instead of
// an error, so the authored times must be valid RFC 3339.
std::string identLine(const std::string& login, const std::string& when) {
  const std::optional<runtime::Instant> t = runtime::ParseRFC3339(when);
  return login + " <" + login + "@" + std::string(twin::userNoReplyDomain) + "> " + std::to_string(t ? t->sec : 0) +
         " +0000";
}

// ---- writing the document -----------------------------------------------------------

std::string encode(const json::Value& v) {
  std::string out;
  json::Write(v, out);
  return out;
}

// One register: each record on a line of its own, keys in byte order.
void writeRegister(std::string& out, const std::string& name, const std::map<std::string, json::Object>& records,
                   bool last) {
  // The opening brace ends its line, so each record starts on a line of its own and a change to
  // one record shows as a change to one line.
  out += json::StringLiteral(name) + ":{\n";
  size_t i = 0;
  for (const auto& [key, rec] : records) {
    out += json::StringLiteral(key) + ":" + encode(rec);
    // The counter is raised before the comparison, so the last record gets no comma, which JSON
    // would reject.
    out += ++i < records.size() ? ",\n" : "\n";
  }
  out += last ? "}\n" : "},\n";
}

// The git record with one object per line: its blobs are the bulk of the file.
void writeGitRegister(std::string& out, const std::string& key, const json::Object& git) {
  // Works like writeRegister, but for a register with a single record whose objects field is
  // itself spread over lines.
  out += "\"state_repository_git\":{\n" + json::StringLiteral(key) + ":{";
  size_t field = 0;
  std::map<std::string, const json::Value*> fields;
  // The map sorts the fields by name and points into the record, so the output does not depend on
  // the order in which the object holds them. The record must not change while the pointers are in
  // use.
  for (const auto& kv : git) fields[std::string(kv.key())] = &kv.value();
  for (const auto& [name, value] : fields) {
    if (field++) out += ",";
    out += json::StringLiteral(name) + ":";
    // The other fields, such as the refs and the default branch, stay on one line; so would an
    // objects value that is not an object.
    if (name != "objects" || !value->is_object()) {
      out += encode(*value);
      continue;
    }
    std::map<std::string, const json::Value*> objects;
    for (const auto& kv : value->get_object()) objects[std::string(kv.key())] = &kv.value();
    out += "{\n";
    size_t i = 0;
    for (const auto& [id, obj] : objects) {
      out += json::StringLiteral(id) + ":" + encode(*obj);
      out += ++i < objects.size() ? ",\n" : "\n";
    }
    out += "}";
  }
  // The comma is unconditional, because the user register follows in the document. Written last,
  // this register would leave invalid JSON.
  out += "}\n},\n";
}

// ---- building ---------------------------------------------------------------------

using Records = std::map<std::string, json::Object>;  // key -> record

// A scratch world to build in, with the twin's own model.
struct Scratch {
  runtime::Store store;
  runtime::Registers regs;
  runtime::EgressLog egress;
  // Holds pointers to the three members above. Declared last, it is destroyed first and does not
  // outlive what it points to.
  runtime::Ctx ctx;

  Scratch() {
    if (auto clock = runtime::ParseRFC3339(kClock)) regs.SetClock(*clock);
    ctx.Store = &store;
    ctx.Regs = &regs;
    ctx.Egress = &egress;
    // The step state is shared through a pointer and has to be created here, as the context is
    // used directly and not inside a request.
    ctx.step = std::make_shared<runtime::StepState>();
  }
  // A copy's context would still point into the original's store, registers and log, so copying is
  // ruled out.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

// What the document seeds: each register's records by key, the git record
// apart.
struct Seed {
  Records users, repositories, branches, commitRows, pulls, files, issueComments, reviews, reviewComments;
  // A handle to the record that History holds, not a copy. The pull refs that writePulls adds
  // later therefore appear in the document as well.
  Record git;
};

// Users: four people, and the acting users "member" (tb-owner) and
// "actor_b" (tb-reviewer-login).
Records seededUsers() {
  Records users = {
      {"tb-owner", userRecord("tb-owner", 1038)},
      {"tb-reviewer-login", userRecord("tb-reviewer-login", 1050)},
      {"tb-maintainer", userRecord("tb-maintainer", 1061)},
      {"tb-contributor", userRecord("tb-contributor", 1072)},
  };
  // The key is the acting user's name, but the record keeps the login tb-owner. The copy is taken
  // after the four people exist, since at throws for a missing key.
  users["member"] = users.at("tb-owner");
  users["actor_b"] = users.at("tb-reviewer-login");
  return users;
}

// The repository's history in its git record: the objects and refs, and the
// id of each seeded commit in order.
struct History {
  Record git;
  // Parallel to seededCommits: entry i is the id of seeded commit i.
  std::vector<std::string> commitIds;

  // Usable on a const History and still gives write access, because the constness covers the
  // handle and not the record behind it.
  json::Object& objects() const { return twin::rgitEnsureObjects(*git); }
  const std::string& root() const { return commitIds.front(); }
  // Finds the branch by its place in seededCommits. It needs the complete id list, so it can be
  // used only once writeHistory has gone through its commits; an unknown branch gives an empty
  // string.
  std::string tip(const std::string& branch) const {
    for (size_t i = 0; i < seededCommits().size(); ++i)
      if (seededCommits()[i].branch == branch) return commitIds[i];
    return std::string();
  }
};

// The trees of the seeded commits, in order: the release branch's files,
// then each with its pull request's changes; their blobs are stored.
std::vector<twin::rgitFlat> historyTrees(json::Object& objects, std::vector<std::string>& problems) {
  // The id is derived from the content, so storing the same text again gives the same id and adds
  // no object.
  auto blob = [&](const std::string& text) {
    return twin::rgitStoreObject(objects, json::Object{{"type", "blob"}, {"text", text}});
  };
  const std::string cursorBase = kCursorBase;
  const std::string retryBase = kRetryBase;
  const std::string storeBase = std::string(kStoreHead) + storeOld();
  const std::string cursorHead = replaceOnce(cursorBase, kCursorFixOld, kCursorFixNew, problems);
  const std::string retryHead = replaceOnce(retryBase, kRetryOld, kRetryNew, problems);
  // The block to replace is generated by the same function that built the base text, so the two
  // cannot drift apart.
  const std::string storeHead = replaceOnce(storeBase, storeOld(), kStoreNew, problems);
  const std::string indexText = std::string(kIndexHead) + tenantTable() + kIndexTail;

  // 100644 is git's mode for a regular file that is not executable.
  auto file = [](const std::string& id) { return twin::rgitFile{"100644", id}; };
  const twin::rgitFlat baseFlat = {
      {"go.mod", file(blob(kGoMod))},
      {"go.sum", file(blob(goSum(false)))},
      {"pkg/http/retry.go", file(blob(retryBase))},
      {"pkg/page/cursor.go", file(blob(cursorBase))},
      {"pkg/store/store.go", file(blob(storeBase))},
  };
  // Starts from a copy of the base files and overwrites or adds the changed paths. Unchanged files
  // keep their blob ids, so their trees are shared with the root commit.
  auto with = [&](std::map<std::string, std::string> changes) {
    twin::rgitFlat flat = baseFlat;
    for (const auto& [path, text] : changes) flat[path] = file(blob(text));
    return flat;
  };
  // The order has to follow seededCommits, as writeHistory pairs the two lists by index. Five base
  // files and five changed or new ones give the 10 blobs of the census.
  return {
      baseFlat,
      with({{"pkg/page/cursor.go", cursorHead}}),
      with({{"pkg/http/retry.go", retryHead}}),
      with({{"pkg/store/index.go", indexText}, {"pkg/store/store.go", storeHead}}),
      with({{"go.sum", goSum(true)}}),
  };
}

// Writes the history into a new git record, stored in the scratch world,
// and the repository's push time and size into its record; checks the
// object census.
History writeHistory(runtime::Store& store, json::Object& repository, std::vector<std::string>& problems) {
  History h;
  h.git = runtime::MakeRecord(json::Object{
      {"default_branch", kBaseBranch}, {"full_name", kFull}, {"objects", json::Object()}, {"refs", json::Object()}});
  // The record has all its keys from the start: nothing below adds one, so
  // these references into it stay valid.
  json::Object& objects = twin::rgitEnsureObjects(*h.git);
  json::Object& refs = twin::rgitEnsureRefs(*h.git);
  store.Put(twin::kRegRepositoryGit, kRepoKey, h.git);

  const std::vector<SeededCommit>& commits = seededCommits();
  const std::vector<twin::rgitFlat> flats = historyTrees(objects, problems);
  for (size_t i = 0; i < commits.size(); ++i) {
    const SeededCommit& c = commits[i];
    json::Array parents;
    // The root commit has no parent and the others have the root as their single parent, so the
    // four branches fork from one point and do not contain each other's changes.
    if (i > 0) parents.push_back(json::Value(h.commitIds.front()));
    const std::string ident = identLine(c.login, c.when);
    json::Object rec{{"type", "commit"},       {"tree", twin::rgitWriteTree(objects, flats[i])},
                     {"parents", parents},     {"author", ident},
                     {"committer", ident},     {"message", c.message}};
    // The record includes its parents' ids, which is why the root has to be stored before the
    // commits built on it.
    h.commitIds.push_back(twin::rgitStoreObject(objects, std::move(rec)));
    refs["refs/heads/" + c.branch] = h.commitIds.back();
  }
  std::string lastCommitTime;
  // The times share one format and all end in Z, so comparing them as text compares them as times.
  // The result is the commit of 2026-01-26.
  for (const SeededCommit& c : commits) lastCommitTime = std::max(lastCommitTime, c.when);
  repositoryHistory(repository, lastCommitTime, objects);
  // The caller stored the repository before its push time and size were known, so the finished
  // record is put under the same key again. The caller's own object is changed too, through the
  // reference.
  store.Put(twin::kRegRepository, kRepoKey, runtime::MakeRecord(repository));

  // The census: 5 commits, 15 trees (5 of the root commit, then 3, 3, 3 and
  // 1 along the changed paths) and 10 distinct blobs.
  std::map<std::string, int> census;
  // The 5 trees of the root commit are the top, pkg and the three directories below it. A changed
  // file under pkg renews its directory, pkg and the top; go.sum lies in the top directory and
  // renews that one alone.
  for (const auto& kv : objects)
    if (const json::Object* o = kv.value().if_object()) ++census[std::string(runtime::StringField(*o, "type"))];
  // Comparing whole maps also catches an object of another type, which separate tests of the three
  // counts would let through.
  if (census != std::map<std::string, int>{{"blob", 10}, {"commit", 5}, {"tree", 15}})
    problems.push_back("the object census is not 5 commits, 15 trees and 10 blobs");
  return h;
}

// A row for each branch of the history, and one for each commit (the root
// commit's row carries no file list and no stats).
Records branchRows(const History& h) {
  Records branches;
  for (size_t i = 0; i < seededCommits().size(); ++i) {
    const std::string& b = seededCommits()[i].branch;
    // The key is the repository key, a # and the branch, for example
    // tb-owner/tb-repo#tb-bump-deps. Only the base branch is marked protected.
    branches[std::string(kRepoKey) + "#" + b] = json::Object{{"label", std::string(kOwner) + ":" + b},
                                                             {"name", b},
                                                             {"protected", b == kBaseBranch},
                                                             {"repo", json::Object{{"full_name", kFull}}},
                                                             {"sha", h.commitIds[i]}};
  }
  return branches;
}

Records commitRows(runtime::Ctx& ctx, const History& h) {
  const twin::rgitSource src(&h.objects(), nullptr);
  Records rows;
  for (const std::string& id : h.commitIds) {
    // The twin renders the row from the git objects, so a seeded row has the form the twin itself
    // would produce for that commit.
    json::Object row = twin::rgitRenderCommitRow(ctx, src, id, kFull);
    if (id == h.root()) {
      // The manifest check still applies to this shortened row.
      row.erase("files");
      row.erase("stats");
    }
    rows[id] = std::move(row);
  }
  return rows;
}

// The URLs of pull request n and its links.
void pullUrls(json::Object& pr, const std::string& n, const std::string& head) {
  const std::string a = api(std::string("/repos/") + kFull);
  const std::string w = web(std::string("/") + kFull);
  pr["url"] = a + "/pulls/" + n;
  pr["html_url"] = w + "/pull/" + n;
  pr["diff_url"] = w + "/pull/" + n + ".diff";
  pr["patch_url"] = w + "/pull/" + n + ".patch";
  pr["issue_url"] = a + "/issues/" + n;
  pr["commits_url"] = a + "/pulls/" + n + "/commits";
  pr["review_comments_url"] = a + "/pulls/" + n + "/comments";
  pr["review_comment_url"] = a + "/pulls/comments{/number}";
  pr["comments_url"] = a + "/issues/" + n + "/comments";
  pr["statuses_url"] = a + "/statuses/" + head;
  // Repeats eight of the addresses above, each wrapped in an object with an href, so a change to
  // an address has to be made in both places.
  json::Object links;
  for (const auto& [rel, href] : std::vector<std::pair<std::string, std::string>>{
           {"self", a + "/pulls/" + n},
           {"html", w + "/pull/" + n},
           {"issue", a + "/issues/" + n},
           {"comments", a + "/issues/" + n + "/comments"},
           {"review_comments", a + "/pulls/" + n + "/comments"},
           {"review_comment", a + "/pulls/comments{/number}"},
           {"commits", a + "/pulls/" + n + "/commits"},
           {"statuses", a + "/statuses/" + head}})
    links[rel] = json::Object{{"href", href}};
  pr["_links"] = std::move(links);
}

// The record of a seeded pull request, all but its merge commit; both its
// sides embed the repository without its collaborators.
json::Object pullRecord(const SeededPull& p, const Records& users, const json::Object& repository, const History& h) {
  // A copy, so that removing the collaborators leaves the seeded repository record untouched.
  json::Object repoObject = repository;
  repoObject.erase("collaborators");
  const json::Object& ownerUser = users.at("tb-owner");
  // Head and base live in the same repository, so both carry the owner as label prefix and user,
  // whoever opened the pull request.
  auto ref = [&](const std::string& branch) {
    return json::Object{{"label", std::string(kOwner) + ":" + branch},
                        {"ref", branch},
                        {"sha", h.tip(branch)},
                        {"repo", repoObject},
                        {"user", ownerUser}};
  };
  // The two labels are built once and shared by all pull requests, which keeps a label's id and
  // color the same wherever it is shown.
  static const json::Object bug = labelRecord(1101, "bug", "d73a4a", true, "Something isn't working");
  static const json::Object wip = labelRecord(1102, "wip", "fbca04", false, "Work in progress; not ready to merge");
  const std::string n = std::to_string(p.number);
  json::Object pr;
  pullUrls(pr, n, h.tip(p.branch));
  // Pull request 41 gets id 2000041.
  pr["id"] = 2000000 + p.number;
  pr["node_id"] = "tb-pr-" + n + "-node-id";
  pr["number"] = p.number;
  pr["state"] = "open";
  pr["locked"] = p.locked;
  pr["active_lock_reason"] = p.locked ? json::Value("resolved") : json::Value(nullptr);
  pr["title"] = p.title;
  pr["body"] = p.body;
  json::Array labels;
  // Everything but bug becomes the wip label, so a third label name needs its own record and its
  // own case here.
  for (const std::string& l : p.labels) labels.push_back(l == "bug" ? bug : wip);
  pr["labels"] = std::move(labels);
  pr["milestone"] = nullptr;
  pr["draft"] = p.draft;
  pr["auto_merge"] = nullptr;
  // The lookup throws for a login that is not among the seeded users; the same goes for the
  // assignee and the reviewers below.
  pr["user"] = users.at(p.author);
  pr["author_association"] = p.association;
  pr["assignee"] = p.assignee.empty() ? json::Value(nullptr) : json::Value(users.at(p.assignee));
  json::Array assignees;
  // The single assignee and the list are filled from the same login, so they cannot disagree.
  if (!p.assignee.empty()) assignees.push_back(users.at(p.assignee));
  pr["assignees"] = std::move(assignees);
  json::Array reviewers;
  for (const std::string& r : p.reviewers) reviewers.push_back(users.at(r));
  pr["requested_reviewers"] = std::move(reviewers);
  pr["requested_teams"] = json::Array();
  pr["head"] = ref(p.branch);
  pr["base"] = ref(kBaseBranch);
  pr["created_at"] = p.createdAt;
  pr["updated_at"] = p.updatedAt;
  for (const char* k : {"closed_at", "merged_at", "merged_by"}) pr[k] = nullptr;
  pr["merged"] = false;
  pr["mergeable"] = p.mergeable;
  pr["rebaseable"] = true;
  pr["mergeable_state"] = p.mergeableState;
  pr["maintainer_can_modify"] = true;
  pr["comments"] = p.comments;
  pr["review_comments"] = p.reviewComments;
  // Each branch adds exactly one commit to the root. writePulls compares this with the model's own
  // count.
  pr["commits"] = 1;
  // The line counts are taken from the authored row for now; writePulls later compares them with
  // the diff.
  pr["additions"] = p.additions;
  pr["deletions"] = p.deletions;
  pr["changed_files"] = p.changedFiles;
  return pr;
}

// The pull requests as the twin's model makes them: each record's merge
// commit is its test merge, its file rows are the model's projection (on a
// copy, in the scratch world, stored in the seeded key form) whose line
// counts must be the authored ones, and its head ref goes into the git
// record.
void writePulls(Scratch& s, const History& h, const json::Object& repository, Seed& seed,
                std::vector<std::string>& problems) {
  const twin::rgitSource src(&h.objects(), nullptr);
  json::Object& refs = twin::rgitEnsureRefs(*h.git);
  for (const SeededPull& p : seededPulls()) {
    const std::string n = std::to_string(p.number);
    json::Object pr = pullRecord(p, seed.users, repository, h);
    // The merge is computed from the record before it has a merge_commit_sha, and its id is then
    // filled in. If there is none, the recorded problem keeps the document from being written.
    twin::rgitMergeRef merge = twin::rgitMergeRefCommit(src, *h.git, pr);
    if (!merge.ok) problems.push_back("pull request #" + n + " has no test merge commit");
    pr["merge_commit_sha"] = merge.id;

    // The reducer works on a copy, so what it changes in the pull request does not reach the
    // seeded record.
    Record scratch = runtime::MakeRecord(pr);
    if (!twin::ReducerOpenPullRequest(s.ctx, kOwner, kRepoName, scratch))
      problems.push_back("pull request #" + n + " does not project");
    // For example tb-owner/tb-repo#41#. The trailing # keeps the rows of a number that merely
    // begins with the same digits out of the match.
    const std::string prefix = std::string(kRepoKey) + "#" + n + "#";
    // The scratch store also holds the file rows of the pull requests handled before, hence the
    // filter by prefix.
    for (const std::string& key : s.store.Keys(twin::kRegPullRequestFile)) {
      if (key.compare(0, prefix.size(), prefix) != 0) continue;
      // The seeded key drops the repository: 41#pkg/page/cursor.go. writeConversation looks files
      // up in this form.
      seed.files[n + "#" + key.substr(prefix.size())] = *s.store.Get(twin::kRegPullRequestFile, key);
    }
    for (const char* count : {"additions", "deletions", "changed_files", "commits"}) {
      // The copy now has the counts the model worked out, while pr still has the authored ones. A
      // difference means a text and its row in seededPulls no longer agree.
      if (runtime::AsInt64(runtime::Field(*scratch, count)) != runtime::AsInt64(runtime::Field(pr, count)))
        problems.push_back("pull request #" + n + ": the diff gives another " + count);
    }
    refs["refs/pull/" + n + "/head"] = h.tip(p.branch);
    // Cutting the last # off the prefix gives the record's key, tb-owner/tb-repo#41. The move
    // comes last because the comparisons above still read pr.
    seed.pulls[prefix.substr(0, prefix.size() - 1)] = std::move(pr);
  }
}

json::Object issueCommentRecord(const SeededIssueComment& s, const Records& users) {
  const std::string n = std::to_string(s.number);
  const std::string i = std::to_string(s.id);
  // The API address names the comment by its id alone, while the web address points at the pull
  // request's page with the id as an anchor.
  const std::string url = api(std::string("/repos/") + kFull + "/issues/comments/" + i);
  const std::string html = web(std::string("/") + kFull + "/pull/" + n + "#issuecomment-" + i);
  return json::Object{{"id", s.id},
                      {"node_id", "tb-comment-" + i + "-node-id"},
                      {"url", url},
                      {"html_url", html},
                      {"issue_url", api(std::string("/repos/") + kFull + "/issues/" + n)},
                      {"body", s.body},
                      {"user", users.at(s.author)},
                      {"author_association", s.association},
                      {"created_at", s.at},
                      {"updated_at", s.at},
                      {"performed_via_github_app", nullptr},
                      {"reactions", twin::issueReactionsDefault(url)}};
}

// A review of a pull request's head commit.
json::Object reviewRecord(const SeededReview& r, const Records& users, const std::string& commit) {
  // The commit is passed in from the pull request's head, so the review counts as made on the code
  // now shown.
  const std::string n = std::to_string(r.number);
  const std::string i = std::to_string(r.id);
  const std::string pullURL = api(std::string("/repos/") + kFull + "/pulls/" + n);
  const std::string html = web(std::string("/") + kFull + "/pull/" + n + "#pullrequestreview-" + i);
  return json::Object{{"id", r.id},
                      {"node_id", "tb-review-" + i + "-node-id"},
                      {"user", users.at(r.author)},
                      {"body", r.body},
                      {"state", r.state},
                      {"commit_id", commit},
                      {"html_url", html},
                      {"pull_request_url", pullURL},
                      {"_links", json::Object{{"html", json::Object{{"href", html}}},
                                              {"pull_request", json::Object{{"href", pullURL}}}}},
                      {"author_association", r.association},
                      {"submitted_at", r.at}};
}

// A review's comment on a line, where the twin's own anchoring places it in
// the file's patch.
json::Object reviewCommentRecord(const SeededReview& r, const SeededReviewComment& cs, const Records& users,
                                 const std::string& commit, const twin::ReviewCommentPlacement& placed) {
  const std::string n = std::to_string(r.number);
  const std::string ci = std::to_string(cs.id);
  const std::string pullURL = api(std::string("/repos/") + kFull + "/pulls/" + n);
  const std::string url = api(std::string("/repos/") + kFull + "/pulls/comments/" + ci);
  const std::string commentHTML = web(std::string("/") + kFull + "/pull/" + n + "#discussion_r" + ci);
  // The position is dereferenced, so the caller must have checked that the placement has one. The
  // original values equal the current ones, because the branch has a single commit and the comment
  // has not moved since it was made.
  return json::Object{{"id", cs.id},
                      {"node_id", "tb-review-comment-" + ci + "-node-id"},
                      {"url", url},
                      {"html_url", commentHTML},
                      {"pull_request_url", pullURL},
                      {"pull_request_review_id", r.id},
                      {"diff_hunk", placed.diffHunk},
                      {"path", r.path},
                      {"commit_id", commit},
                      {"original_commit_id", commit},
                      {"position", *placed.position},
                      {"original_position", *placed.position},
                      {"line", cs.line},
                      {"original_line", cs.line},
                      {"start_line", nullptr},
                      {"original_start_line", nullptr},
                      {"side", placed.side},
                      {"start_side", nullptr},
                      {"subject_type", "line"},
                      {"in_reply_to_id", nullptr},
                      {"user", users.at(r.author)},
                      {"body", cs.body},
                      {"author_association", r.association},
                      {"created_at", r.at},
                      {"updated_at", r.at},
                      {"reactions", twin::issueReactionsDefault(url)},
                      {"_links", twin::reviewCommentLinks(nullptr, url, commentHTML, pullURL)}};
}

// The conversation records; every pull request's comment counts must be
// the number of records seeded for it.
void writeConversation(Seed& seed, std::vector<std::string>& problems) {
  // Counts the records actually made, not the authored lists, so a comment that could not be
  // placed also shows up as a wrong count below.
  std::map<int, int64_t> commentCounts, reviewCommentCounts;
  for (const SeededIssueComment& s : seededIssueComments()) {
    seed.issueComments[std::to_string(s.id)] = issueCommentRecord(s, seed.users);
    ++commentCounts[s.number];
  }
  for (const SeededReview& r : seededReviews()) {
    const std::string n = std::to_string(r.number);
    const std::string i = std::to_string(r.id);
    // Needs writePulls to have run: the lookup throws when the pull request is missing.
    const json::Object& pull = seed.pulls.at(std::string(kRepoKey) + "#" + n);
    const std::string commit(runtime::StringField(runtime::ObjectField(pull, "head"), "sha"));
    seed.reviews[i] = reviewRecord(r, seed.users, commit);
    const auto file = seed.files.find(n + "#" + r.path);
    if (file == seed.files.end()) {
      problems.push_back("review " + i + " names no file " + r.path + " of pull request #" + n);
      // Without the file there is no patch to anchor in, so this review's comments are skipped and
      // the next review is handled.
      continue;
    }
    for (const SeededReviewComment& cs : r.comments) {
      twin::ReviewCommentAnchorAsk ask;
      // Only the line is given; the side and the rest keep their defaults, and the side the
      // placement settles on goes into the record.
      ask.line = cs.line;
      const twin::ReviewCommentPlacement placed =
          twin::reviewCommentPlace(runtime::StringField(file->second, "patch"), ask);
      // Both tests are needed before the record is built, which reads the position without asking
      // again.
      if (!placed.invalidField.empty() || !placed.position) {
        problems.push_back("review comment " + std::to_string(cs.id) + " does not land on line " +
                           std::to_string(cs.line));
        continue;
      }
      seed.reviewComments[std::to_string(cs.id)] = reviewCommentRecord(r, cs, seed.users, commit, placed);
      ++reviewCommentCounts[r.number];
    }
  }
  for (const SeededPull& p : seededPulls()) {
    // Runs over the pull requests, so one without a conversation is checked too: the lookup
    // creates a 0, which must match an authored 0.
    if (commentCounts[p.number] != p.comments || reviewCommentCounts[p.number] != p.reviewComments)
      problems.push_back("pull request #" + std::to_string(p.number) + ": its comments are not the ones it counts");
  }
}

// The registers in the order the document writes them (the git record
// between the repositories and the users).
std::vector<std::pair<const char*, const Records*>> registers(const Seed& seed) {
  // Both the manifest check and the document use this list, so a new register added here is
  // checked and written alike. The order is byte order, with state_user last, and document relies
  // on that. The pointers are valid as long as the seed is.
  return {{"state_branch", &seed.branches},
          {"state_commit", &seed.commitRows},
          {"state_issue_comment", &seed.issueComments},
          {"state_pull_request", &seed.pulls},
          {"state_pull_request_file", &seed.files},
          {"state_pull_request_review", &seed.reviews},
          {"state_pull_request_review_comment", &seed.reviewComments},
          {"state_repository", &seed.repositories},
          {"state_user", &seed.users}};
}

// Every record must carry the fields the manifest requires.
void checkManifest(const Seed& seed, std::vector<std::string>& problems) {
  runtime::World world;
  for (const auto& [reg, records] : registers(seed))
    for (const auto& [key, rec] : *records) world[reg][key] = runtime::MakeRecord(rec);
  // The git record is not in the list of registers and has to be added by hand to be checked.
  world["state_repository_git"][kRepoKey] = seed.git;
  // The callback names the fields a record would have after seeding. The world starts empty, so
  // those are just the record's own keys.
  const auto gaps = twin::RegisterManifest().SeedGaps(
      world, [](std::string_view, std::string_view, const json::Object& rec) {
        std::set<std::string> have;
        for (const auto& kv : rec) have.insert(std::string(kv.key()));
        return have;
      });
  for (const auto& g : gaps) problems.push_back(g.Register + " " + g.message());
}

std::string document(const Seed& seed) {
  std::string out;
  out += "{" + json::StringLiteral("name") + ":" + json::StringLiteral(kName) + ",\n";
  out += json::StringLiteral("summary") + ":" + json::StringLiteral(kSummary) + ",\n";
  out += json::StringLiteral("clock") + ":" + json::StringLiteral(kClock) + ",\n";
  out += "\"seed\":{\n";
  for (const auto& [reg, records] : registers(seed)) {
    // The user register is both the place before which the git record goes and the one written
    // without a trailing comma.
    const bool users = std::string_view(reg) == "state_user";
    if (users) writeGitRegister(out, kRepoKey, *seed.git);
    writeRegister(out, reg, *records, users);
  }
  // Closes the seed object and then the document; the last register has already closed itself.
  out += "}}\n";
  return out;
}

}  // namespace

Built BuildCanonicalWorld() {
  Built built;
  std::vector<std::string>& problems = built.problems;
  Scratch s;
  Seed seed;

  seed.users = seededUsers();
  // The twin's model works on the scratch store, so the users and the repository have to be there
  // before history and pull requests are made.
  for (const auto& [key, rec] : seed.users) s.store.Put(twin::kRegUser, key, runtime::MakeRecord(rec));
  // Kept as a local that can change, because writeHistory still adds the push time and size.
  json::Object repository = repositoryRecord(seed.users.at("tb-owner"));
  s.store.Put(twin::kRegRepository, kRepoKey, runtime::MakeRecord(repository));

  const History history = writeHistory(s.store, repository, problems);
  seed.git = history.git;
  // Copied only now, after writeHistory, so that the seeded record and the copies inside the pull
  // requests include those two fields.
  seed.repositories = {{kRepoKey, repository}};
  seed.branches = branchRows(history);
  seed.commitRows = commitRows(s.ctx, history);

  // Fills both the pull requests and their file rows, which the conversation step then reads; the
  // two calls cannot change places.
  writePulls(s, history, repository, seed, problems);
  writeConversation(seed, problems);
  checkManifest(seed, problems);
  // With problems present the document stays empty, and the caller reads the list to decide
  // whether to write.
  if (problems.empty()) built.document = document(seed);
  return built;
}

}  // namespace worldgen
