/*
 * Decides who may see a review comment and which pull request it belongs to, and builds the JSON
 * answers of the comment lists. Comments, pending reviews and reactions are reached through store
 * indexes defined here, whose keys are shaped so that the entries for one pull request or one
 * comment form a single prefix range. For a list, the query is parsed first, sort fields are taken
 * from each comment that passes the filters, rows are written for the chosen page, and
 * reviewCommentListAnswer then adds reactions and paging links. Matching by repository key expects
 * that key in lower case. Of the functions here only reviewCommentRaiseCount writes to the store.
 */
#include "twin/rest/review_comments/wire.hpp"

#include "runtime/http_util.hpp"
#include "runtime/values.hpp"
#include "twin/comment_index.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/rest/paging.hpp"
#include "twin/rest/pulls/wire.hpp"
#include "twin/rest/reviews/wire.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <vector>

namespace twin {

namespace {

using runtime::AsInt64;
using runtime::Field;
using runtime::StringField;

// The stored text when it is a non-empty string, else the fallback.
std::string textOr(const json::Object& o, std::string_view key, std::string_view fallback) {
  const std::string_view v = StringField(o, key);
  return std::string(v.empty() ? fallback : v);
}

// Null when absent, null or blank text; else the value as an integer.
json::Value nullableInt(const json::Object& o, std::string_view key) {
  const json::Value* v = Field(o, key);
  if (!v || v->is_null()) return nullptr;
  // Blank text has to be caught before the conversion below, which yields an integer for whatever
  // it is given and so could not express null.
  if (const auto* s = v->if_string(); s && runtime::TrimSpace(std::string_view(s->data(), s->size())).empty())
    return nullptr;
  return AsInt64(v);
}

// A stored time as written, else a number of Unix seconds, else the
// request's time.
std::string stamp(const runtime::Ctx& c, const json::Object& o, std::string_view key) {
  const std::string_view text = StringField(o, key);
  if (!text.empty()) return std::string(text);
  if (const auto secs = runtime::ParseUnixSeconds(Field(o, key)))
    return runtime::FormatRFC3339(runtime::Instant::FromUnix(*secs));
  return reviewsNow(c);
}

bool unsetText(const json::Object& o, std::string_view key) { return StringField(o, key).empty(); }

// The stored author, every key kept; links, avatar and kind written where
// they are not a non-empty text (also for an empty login).
json::Value listUser(const json::Value* stored) {
  const json::Object* o = stored ? stored->if_object() : nullptr;
  if (!o) return nullptr;
  // Starting from a full copy keeps keys this function knows nothing about; the lines below only
  // fill gaps in it.
  json::Object u = json::Copy(*o);
  const std::string login(StringField(*o, "login"));
  const std::string url = std::string(apiBaseURL) + "/users/" + login;
  if (unsetText(u, "url")) u["url"] = url;
  if (unsetText(u, "html_url")) u["html_url"] = std::string(webBaseURL) + "/" + login;
  if (unsetText(u, "avatar_url"))
    u["avatar_url"] = std::string(avatarBaseURL) + "/u/" + std::to_string(AsInt64(Field(*o, "id"))) + "?v=4";
  // Presence is tested here, not emptiness, so a stored null or empty gravatar_id is kept as it
  // is. The same goes for site_admin, where a stored false must not count as missing.
  if (!u.contains("gravatar_id")) u["gravatar_id"] = "";
  if (unsetText(u, "type")) u["type"] = "User";
  if (!u.contains("site_admin")) u["site_admin"] = false;
  for (const auto& t : ghUserURLTemplates())
    if (unsetText(u, t.key)) u[t.key] = url + std::string(t.suffix);
  return json::Value(std::move(u));
}

// The contents written into a summary, in output order. reviewReactionContents holds the same
// eight with the last two swapped, so a content added to one list must be added to the other.
constexpr std::array<std::string_view, 8> kContents = {"+1", "-1", "laugh", "confused", "heart", "hooray", "eyes",
                                                       "rocket"};

// The summary's url: the stored summary's own when it names one.
std::string summaryURL(const json::Object* stored, std::string_view url) {
  // stored may be null: rollup passes it on that way when the comment has no "reactions" object.
  const std::string_view storedURL = StringField(stored, "url");
  return storedURL.empty() ? std::string(url) + "/reactions" : std::string(storedURL);
}

// total_count comes from the tally, not from adding up the eight contents, so the two can differ.
// Two "heart" reactions and one of an unlisted content give total_count 3 with heart 2 and the
// other seven at 0.
json::Object countedSummary(const json::Object* stored, std::string_view url, const ReviewReactionTally& tally) {
  json::Object out;
  out["url"] = summaryURL(stored, url);
  out["total_count"] = tally.total;
  for (std::string_view k : kContents) {
    const auto it = tally.byContent.find(k);
    out[k] = it == tally.byContent.end() ? 0 : it->second;
  }
  return out;
}

// The lists' summary: counted while a reaction is recorded or nothing is
// stored; else the stored counts.
json::Object rollup(const json::Object& comment, std::string_view url, const ReviewReactionTally& tally) {
  const json::Object* stored = runtime::ObjectField(comment, "reactions");
  // Recorded reactions win over stored counts, which are not added to them. With a stored
  // total_count of 5 and one recorded reaction the list shows 1; with none recorded it shows 5
  // again.
  if (tally.total > 0 || !stored) return countedSummary(stored, url, tally);
  json::Object out;
  out["url"] = summaryURL(stored, url);
  out["total_count"] = AsInt64(Field(stored, "total_count"));
  for (std::string_view k : kContents) out[k] = AsInt64(Field(stored, k));
  return out;
}

// The reactions filed under the decimal of their "comment_id" (as AsInt64
// reads it) and their content's text, joined by a NUL: a comment's
// reactions are one range, each content one entry of it.
struct ReactionsByComment {
  static constexpr std::string_view kRegister = kRegReaction;
  // A "heart" reaction on comment 12 is filed as "12", NUL, "heart". The NUL ends the number, so a
  // search for comment 12 does not also pick up comment 123.
  static void File(std::string_view, const json::Object& reaction, std::vector<runtime::Store::IndexEntry>& out) {
    std::string key = std::to_string(AsInt64(Field(reaction, "comment_id")));
    key += '\0';
    key += StringField(reaction, "content");
    out.push_back({std::move(key), 0});
  }
};

// Empty when the parameter does not read as a decimal integer, which lets the caller keep its own
// default. The range is left to the caller too.
std::optional<int64_t> queryNumber(const runtime::Ctx& c, std::string_view name) {
  return runtime::ParseDecimalInt64(runtime::TrimSpace(runtime::QueryGet(c.Query, name)));
}

}  // namespace

bool reviewCommentVisible(const runtime::Ctx& c, const json::Object& comment) {
  const json::Value* rid = Field(comment, "pull_request_review_id");
  if (!rid || rid->is_null()) return true;
  const int64_t id = AsInt64(rid);
  // An id of 0 means no review, the same reading reviewCommentReviewId and CommentsByPullURL use;
  // the three must agree or counts and lists would differ.
  if (id == 0) return true;
  const runtime::ConstRecord review = reviewsFindByID(c, id);
  return !review || reviewVisibleTo(c, *review);
}

// The result is a view into the comment's own text, so it must not outlive the comment or a change
// to it.
std::string_view reviewCommentPullURL(const json::Object& comment) {
  const std::string_view url = StringField(comment, "pull_request_url");
  if (!url.empty()) return url;
  return StringField(runtime::ObjectField(runtime::ObjectField(comment, "_links"), "pull_request"), "href");
}

bool reviewCommentListedOn(const json::Object& comment, std::string_view repoKey, int64_t number) {
  std::string_view url = reviewCommentPullURL(comment);
  if (url.empty()) return false;
  // Only one slash is dropped: a URL ending "/pulls/7//" still ends in a slash afterwards and
  // matches no pull request. CommentsByPullURL trims the same way and has to stay in step.
  if (url.ends_with('/')) url.remove_suffix(1);
  // The slash before the number keeps pull request 7 from matching a URL that ends "/pulls/17".
  // Only the URL is lower-cased, so repoKey must already be.
  return runtime::ToLower(url).ends_with("/repos/" + std::string(repoKey) + "/pulls/" + std::to_string(number));
}

namespace {

// The comments filed under their pull URL as reviewCommentListedOn reads
// it, lower-cased and reversed (so those listed on one pull request are one
// range), each with its review's id (0 for none), which decides who sees it.
struct CommentsByPullURL {
  static constexpr std::string_view kRegister = kRegReviewComment;
  static void File(std::string_view, const json::Object& comment, std::vector<runtime::Store::IndexEntry>& out) {
    std::string_view url = reviewCommentPullURL(comment);
    if (url.empty()) return;
    if (url.ends_with('/')) url.remove_suffix(1);
    const json::Value* rid = Field(comment, "pull_request_review_id");
    // Reversing turns "ends with" into "starts with", which an ordered index can answer as a
    // range: "/repos/a/b/pulls/7" is filed as "7/sllup/b/a/soper/", with whatever came before
    // "/repos/" reversed after it.
    out.push_back({reversedLower(url), !rid || rid->is_null() ? 0 : AsInt64(rid)});
  }
};

// The pending reviews filed under each id that finds them (reviewsFindByID):
// their own "id" and the one their key spells, in decimal.
struct PendingReviewIDs {
  static constexpr std::string_view kRegister = kRegReview;
  static void File(std::string_view key, const json::Object& review, std::vector<runtime::Store::IndexEntry>& out) {
    // Leaving out reviews that are not pending keeps this index small, and its size is what
    // reviewCommentHiddenReviews compares when it picks a side to walk.
    if (!reviewIsPending(review)) return;
    const int64_t own = AsInt64(Field(review, "id"));
    if (own != 0) out.push_back({std::to_string(own), 0});
    // The key is filed as a second id only if it is a plain decimal that differs from the record's
    // own. Key "12" with id 40 files both 40 and 12; key "12" with id 12 files one entry; key
    // "012" does not survive the round trip through a number and is skipped.
    if (const auto n = runtime::ParseDecimalInt64(key); n && *n != 0 && *n != own && std::to_string(*n) == key)
      out.push_back({std::string(key), 0});
  }
};

// The entries of the index that file the comments listed on pull request n
// of the repository of key K (reviewCommentListedOn): those whose pull URL
// ends "/repos/K/pulls/n".
std::pair<runtime::Store::IndexMap::const_iterator, runtime::Store::IndexMap::const_iterator> listedOn(
    const runtime::Store::IndexMap& index, std::string_view repoKey, int64_t number) {
  // Built exactly as in reviewCommentListedOn. Nothing is lower-cased here while the index keys
  // are, so a repoKey with capitals would find nothing.
  const std::string suffix = "/repos/" + std::string(repoKey) + "/pulls/" + std::to_string(number);
  return runtime::Store::IndexPrefix(index, std::string(suffix.rbegin(), suffix.rend()));
}

}  // namespace

int64_t reviewCommentCountOn(const runtime::Ctx& c, std::string_view repoKey, int64_t number) {
  if (!c.Store) return 0;
  const runtime::Store::IndexMap* index = c.Store->Index<CommentsByPullURL>();
  // The twin keeps no register apart by owner, so the index is always there.
  if (!index) return 0;
  const auto [from, to] = listedOn(*index, repoKey, number);
  const std::vector<int64_t> hidden = reviewCommentHiddenReviews(c, repoKey, number);
  int64_t n = 0;
  for (auto it = from; it != to; ++it) {
    // Each index entry groups its comment keys by review id, so a whole group is counted or left
    // out at once without reading a comment.
    for (const auto& [reviewID, keys] : it->second) {
      if (reviewID == 0 || std::find(hidden.begin(), hidden.end(), reviewID) == hidden.end())
        n += static_cast<int64_t>(keys.size());
    }
  }
  return n;
}

std::vector<int64_t> reviewCommentHiddenReviews(const runtime::Ctx& c, std::string_view repoKey, int64_t number) {
  std::vector<int64_t> hidden;
  if (!c.Store) return hidden;
  const runtime::Store::IndexMap* comments = c.Store->Index<CommentsByPullURL>();
  const runtime::Store::IndexMap* pending = c.Store->Index<PendingReviewIDs>();
  // The twin keeps no register apart by owner, so the indexes are always there.
  if (!comments || !pending) return hidden;
  const auto [from, to] = listedOn(*comments, repoKey, number);
  // Only a pending review can be hidden: the candidates are the review ids
  // that both this pull request's comments carry and a pending review
  // answers to, found from whichever side is smaller, so that the cost
  // follows neither the world's pending reviews nor the pull request's
  // comments alone.
  size_t carried = 0;
  // Counts distinct review ids per pull URL, including 0. An id found under two spellings of the
  // URL is counted twice, which is fine for a figure that only picks the cheaper side.
  for (auto it = from; it != to; ++it) carried += it->second.size();
  std::vector<int64_t> candidates;
  if (pending->size() <= carried) {
    for (const auto& [text, filed] : *pending) {
      // These keys were written from non-zero numbers by PendingReviewIDs, so they parse back. The
      // id therefore cannot be 0, the group of comments without a review.
      const int64_t id = runtime::ParseDecimalInt64(text).value_or(0);
      for (auto it = from; it != to; ++it)
        if (it->second.count(id)) {
          candidates.push_back(id);
          // One hit is enough, since the id is the same under any further URL of this pull
          // request.
          break;
        }
    }
  } else {
    for (auto it = from; it != to; ++it)
      for (const auto& [id, keys] : it->second)
        if (id != 0 && pending->count(std::to_string(id))) candidates.push_back(id);
  }
  // The second branch can push an id once per URL spelling, for example when the stored URLs
  // differ in what precedes "/repos/". Sorting comes first because std::unique only drops
  // neighbours that are equal.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  for (const int64_t id : candidates) {
    // The indexes only propose candidates; the record that reviewsFindByID returns decides, as it
    // does in reviewCommentVisible, so the count and the per-comment check agree.
    const runtime::ConstRecord found = reviewsFindByID(c, id);
    if (found && !reviewVisibleTo(c, *found)) hidden.push_back(id);
  }
  return hidden;
}

std::optional<ReviewCommentPullRef> reviewCommentParsePullRef(std::string_view url) {
  std::string_view t = runtime::TrimSpace(url);
  if (t.ends_with('/')) t.remove_suffix(1);
  const std::string lower = runtime::ToLower(t);
  const size_t pulls = lower.rfind("/pulls/");
  if (pulls == std::string::npos) return std::nullopt;
  // Everything after "/pulls/" has to be the number, so "/pulls/12/files" is refused while
  // "/pulls/12/" was already trimmed to "/pulls/12". The 7 is the length of "/pulls/", and of
  // "/repos/" below.
  const std::optional<int64_t> n = runtime::ParseDecimalInt64(std::string_view(lower).substr(pulls + 7));
  if (!n || *n <= 0) return std::nullopt;
  ReviewCommentPullRef ref{*n, ""};
  const size_t repos = lower.rfind("/repos/", pulls);
  // The two markers can share a slash: in "/repos/pulls/7" they start at 0 and 6, so 0 + 7 is past
  // 6. Without this test the unsigned length on the next line would wrap around.
  if (repos != std::string::npos && repos + 7 <= pulls) {
    const std::string_view mid = std::string_view(lower).substr(repos + 7, pulls - repos - 7);
    const size_t slash = mid.find('/');
    // Owner and name must both be non-empty with one slash between them. "a/b" is kept, while "a",
    // "/b", "a/" and "a/b/c" leave repo empty but still return the number.
    if (slash != std::string_view::npos && slash != 0 && slash + 1 != mid.size() &&
        mid.find('/', slash + 1) == std::string_view::npos)
      ref.repo = std::string(mid);
  }
  return ref;
}

// Looser than reviewCommentListedOn: it drops all trailing slashes, lower-cases owner and repo
// itself, ignores "_links", and can fall back to number fields. The two may therefore disagree on
// the same comment.
bool reviewCommentOnPull(const json::Object& comment, std::string_view owner, std::string_view repo, int64_t m) {
  std::string_view url = StringField(comment, "pull_request_url");
  if (!url.empty()) {
    while (url.ends_with('/')) url.remove_suffix(1);
    return runtime::ToLower(url).ends_with("/repos/" + runtime::ToLower(owner) + "/" + runtime::ToLower(repo) +
                                           "/pulls/" + std::to_string(m));
  }
  for (std::string_view key : {"pull_request_number", "pull_number", "pull_request"}) {
    const json::Value* v = Field(comment, key);
    if (!v) continue;
    // A field that reads as 0 does not decide; the next one is tried. With pull_request_number 0
    // and pull_number 5 the answer is whether m is 5.
    if (const int64_t n = AsInt64(v); n != 0) return n == m;
  }
  // No URL and no usable number means nothing contradicts the path, so the comment is accepted.
  return true;
}

runtime::ConstRecord reviewCommentFindByID(const runtime::Store& store, int64_t id, std::string* key) {
  const std::string decimal = std::to_string(id);
  // A hit by key is returned without comparing the record's own "id". Only when the key is missing
  // does the search below read every comment in the register.
  if (runtime::ConstRecord r = store.Get(kRegReviewComment, decimal)) {
    if (key) *key = decimal;
    return r;
  }
  runtime::Record found;
  store.ForEach(kRegReviewComment, [&](const std::string& k, const runtime::Record& rec) {
    // The walk is not stopped at a match, so testing found first is what keeps the earliest record
    // and its key from being overwritten by a later one.
    if (found || !rec || AsInt64(Field(rec, "id")) != id) return;
    found = rec;
    if (key) *key = k;
  });
  return found;
}

runtime::ConstRecord reviewCommentGetByText(const runtime::Store& store, std::string_view reg, const std::string& text,
                                       std::string* key) {
  // The text as received goes first, so a record really stored under "012" wins over one stored
  // under "12". Unlike in reviewCommentFindByID, key is written without a null test and must point
  // to a string.
  if (runtime::ConstRecord r = store.Get(reg, text)) {
    *key = text;
    return r;
  }
  const std::optional<int64_t> n = runtime::ParseDecimalInt64(runtime::TrimSpace(text));
  // If the number prints back as the same text, that key has just been tried. Past this point key
  // is set even when the second lookup finds nothing, so callers should go by the returned record.
  if (!n || std::to_string(*n) == text) return nullptr;
  *key = std::to_string(*n);
  return store.Get(reg, *key);
}

bool reviewCommentInRepository(const json::Object& comment, std::string_view repoKey) {
  const std::string url = runtime::ToLower(StringField(comment, "pull_request_url"));
  // A comment without this URL counts as being in whichever repository is asked about, and
  // "_links" is not consulted. The pull number plays no part.
  return url.empty() || url.find("/repos/" + std::string(repoKey) + "/pulls/") != std::string::npos;
}

const std::vector<std::string>& reviewReactionContents() {
  static const std::vector<std::string> contents = {"+1",    "-1",     "laugh",  "confused",
                                                    "heart", "hooray", "rocket", "eyes"};
  return contents;
}

std::string_view reviewReactionUserLogin(const json::Object& reaction) {
  if (const json::Object* user = runtime::ObjectField(reaction, "user")) return StringField(*user, "login");
  const std::string_view text = StringField(reaction, "user");
  return text.empty() ? StringField(reaction, "user_login") : text;
}

ReviewReactions::ReviewReactions(const runtime::Store& store)
    : index_(store.Index<ReactionsByComment>()) {}

// Calls f(content, keys) for each content of the comment's reactions.
template <class F>
void ReviewReactions::forEachContent(int64_t id, F&& f) const {
  // The twin keeps no register apart by owner, so the index is always there.
  if (!index_) return;
  // The NUL is appended as a char; written as the string literal "\0" it would add nothing, and
  // comment 12 would then also match 123.
  const std::string prefix = std::to_string(id) + '\0';
  auto [from, to] = runtime::Store::IndexPrefix(*index_, prefix);
  for (auto it = from; it != to; ++it) {
    // Cutting the prefix off the index key leaves the content text. The view and the keys belong
    // to the index, so f must copy whatever it wants to keep.
    for (const auto& [n, keys] : it->second) f(std::string_view(it->first).substr(prefix.size()), keys);
  }
}

std::vector<std::string> ReviewReactions::Keys(int64_t id, const std::string* content) const {
  std::vector<std::string> keys;
  forEachContent(id, [&](std::string_view text, const auto& filed) {
    if (!content || text == *content) keys.insert(keys.end(), filed.begin(), filed.end());
  });
  // Without a content filter the keys arrive grouped by content, so the merged list needs sorting.
  // With a filter they come from a single entry and keep its order.
  if (!content) std::sort(keys.begin(), keys.end());
  return keys;
}

ReviewReactionTally ReviewReactions::Tally(int64_t id) const {
  ReviewReactionTally tally;
  forEachContent(id, [&](std::string_view text, const auto& filed) {
    const auto n = static_cast<int64_t>(filed.size());
    tally.total += n;
    tally.byContent[std::string(text)] += n;
  });
  return tally;
}

std::optional<json::Object> ReviewReactions::Counted(const json::Object& comment, int64_t id,
                                                     std::string_view url) const {
  // The caller supplies the id separately, so it is the id given, not the comment's "id" field,
  // that selects the reactions.
  const ReviewReactionTally tally = Tally(id);
  if (tally.total == 0) return std::nullopt;
  return countedSummary(runtime::ObjectField(comment, "reactions"), url, tally);
}

json::Object reviewCommentLinks(const json::Object* stored, const std::string& url, const std::string& html,
                                const std::string& pullURL) {
  auto link = [&](std::string_view name, const std::string& fallback) {
    // Each link falls back on its own: a stored "_links" that only has "html" keeps that one and
    // gets the other two from the arguments.
    const std::string_view href = StringField(runtime::ObjectField(stored, name), "href");
    return json::Object{{"href", href.empty() ? fallback : std::string(href)}};
  };
  return json::Object{
      {"self", link("self", url)}, {"html", link("html", html)}, {"pull_request", link("pull_request", pullURL)}};
}

runtime::Record reviewCommentRaiseCount(runtime::Ctx& c, const std::string& key, const runtime::ConstRecord& pull,
                                        const std::string& now) {
  // The change is made on a copy and then put in place of the old record, so anyone still holding
  // pull keeps seeing the previous count and time.
  const runtime::Record updated = runtime::CopyRecord(pull);
  const int64_t count = AsInt64(Field(updated, "review_comments"));
  (*updated)["review_comments"] = count == std::numeric_limits<int64_t>::max() ? count : count + 1;
  (*updated)["updated_at"] = now;
  c.Store->Put(kRegPullRequest, key, updated);
  return updated;
}

ReviewCommentListQuery reviewCommentListQuery(const runtime::Ctx& c) {
  ReviewCommentListQuery q;
  q.sort = runtime::QueryGet(c.Query, "sort");
  q.direction = runtime::QueryGet(c.Query, "direction");
  q.since = runtime::QueryGet(c.Query, "since");
  // A since that does not read as a time leaves sinceAt empty and so filters nothing, yet its text
  // is kept and goes into the paging links.
  if (!q.since.empty()) q.sinceAt = runtime::ParseUnixSeconds(json::Value(q.since));
  // A per_page of 250 becomes 100, while 0, -5 or "abc" leave the default 30 in place. The capped
  // value is also what the page count and links are worked out from.
  if (const auto v = queryNumber(c, "per_page"); v && *v > 0) q.perPage = *v > 100 ? 100 : *v;
  if (const auto v = queryNumber(c, "page"); v && *v > 0) q.page = *v;
  return q;
}

std::optional<ReviewCommentListFields> reviewCommentListFields(const runtime::Ctx& c, const json::Object& comment,
                                                                const ReviewCommentListQuery& q,
                                                                ReviewCommentOrder order) {
  // Looks the review up for each comment. A caller that already has the ids from
  // reviewCommentHiddenReviews can compare reviewCommentReviewId with them and use
  // reviewCommentListFieldsShown instead.
  if (!reviewCommentVisible(c, comment)) return std::nullopt;
  return reviewCommentListFieldsShown(comment, q, order);
}

int64_t reviewCommentReviewId(const json::Object& comment) {
  const json::Value* rid = Field(comment, "pull_request_review_id");
  if (!rid || rid->is_null()) return 0;
  return AsInt64(rid);
}

std::optional<ReviewCommentListFields> reviewCommentListFieldsShown(const json::Object& comment,
                                                                     const ReviewCommentListQuery& q,
                                                                     ReviewCommentOrder order) {
  if (q.sinceAt) {
    const std::optional<int64_t> updated = runtime::ParseUnixSeconds(Field(comment, "updated_at"));
    // The bound is exclusive: a comment updated in exactly the since second is left out. So is one
    // whose updated_at cannot be read, but only while a since filter is in force.
    if (!updated || *updated <= *q.sinceAt) return std::nullopt;
  }
  ReviewCommentListFields f;
  f.id = AsInt64(Field(comment, "id"));
  // Under Id order at stays 0 for every row, so reviewCommentListBefore falls through to comparing
  // ids. The number field is not filled in here.
  if (order != ReviewCommentOrder::Id) {
    const char* key = order == ReviewCommentOrder::Created ? "created_at" : "updated_at";
    f.at = runtime::ParseUnixSeconds(Field(comment, key)).value_or(0);
  }
  return f;
}

// Equal rows compare false both ways, as std::sort requires. Of two rows at the same instant with
// ids 1 and 2, id 2 comes first when desc is true.
bool reviewCommentListBefore(const ReviewCommentListFields& a, const ReviewCommentListFields& b, bool desc) {
  if (a.at != b.at) return desc ? a.at > b.at : a.at < b.at;
  return desc ? a.id > b.id : a.id < b.id;
}

ReviewCommentMedia reviewCommentListMedia(const runtime::Ctx& c) {
  const std::string accept = runtime::ToLower(runtime::HeaderGet(c.Headers, "Accept"));
  // Matches anywhere in the header and in this fixed order, so when several forms are named, full
  // wins over text and text over html, however the client ordered them.
  if (accept.find(".full+json") != std::string::npos) return ReviewCommentMedia::Full;
  if (accept.find(".text+json") != std::string::npos) return ReviewCommentMedia::Text;
  if (accept.find(".html+json") != std::string::npos) return ReviewCommentMedia::Html;
  return ReviewCommentMedia::Raw;
}

json::Object reviewCommentListRow(const runtime::Ctx& c, const json::Object& comment, std::string_view fullName,
                                  std::string pullURL, int64_t number, ReviewCommentMedia media) {
  json::Object out;
  const int64_t id = AsInt64(Field(comment, "id"));
  const std::string i = std::to_string(id);
  out["id"] = id;
  out["node_id"] = std::string(StringField(comment, "node_id"));
  // url and html are settled before the rest because "_links" below falls back to the same values,
  // which keeps the row consistent with itself.
  const std::string url =
      textOr(comment, "url", std::string(apiBaseURL) + "/repos/" + std::string(fullName) + "/pulls/comments/" + i);
  const std::string html = textOr(comment, "html_url", std::string(webBaseURL) + "/" + std::string(fullName) +
                                                           "/pull/" + std::to_string(number) + "#discussion_r" + i);
  out["url"] = url;
  out["html_url"] = html;
  for (std::string_view k : {"diff_hunk", "path", "commit_id", "original_commit_id"})
    out[k] = std::string(StringField(comment, k));
  for (std::string_view k : {"pull_request_review_id", "line", "original_line", "start_line", "original_start_line",
                             "position", "original_position"})
    out[k] = nullableInt(comment, k);
  out["user"] = listUser(Field(comment, "user"));
  out["author_association"] = textOr(comment, "author_association", "NONE");
  out["created_at"] = stamp(c, comment, "created_at");
  out["updated_at"] = stamp(c, comment, "updated_at");
  out["side"] = textOr(comment, "side", "RIGHT");
  // start_side gets an explicit null when it is not set, where side gets a default.
  if (const std::string_view s = StringField(comment, "start_side"); !s.empty())
    out["start_side"] = std::string(s);
  else
    out["start_side"] = nullptr;
  out["subject_type"] = textOr(comment, "subject_type", "line");
  // Must come before the next statement, which moves pullURL away.
  out["_links"] = reviewCommentLinks(runtime::ObjectField(comment, "_links"), url, html, pullURL);
  out["pull_request_url"] = std::move(pullURL);
  // Left out altogether for a comment that is not a reply; 0 is treated like null here, unlike the
  // nullable numbers above.
  if (const json::Value* r = Field(comment, "in_reply_to_id"); r && !r->is_null() && AsInt64(r) != 0)
    out["in_reply_to_id"] = AsInt64(r);
  const std::string body(StringField(comment, "body"));
  // Raw writes only body, Text only body_text and Html only body_html; Full writes all three. The
  // two derived forms use stored text when there is some and are otherwise made from body.
  if (media == ReviewCommentMedia::Raw || media == ReviewCommentMedia::Full) out["body"] = body;
  if (media == ReviewCommentMedia::Text || media == ReviewCommentMedia::Full)
    out["body_text"] = textOr(comment, "body_text", body);
  if (media == ReviewCommentMedia::Html || media == ReviewCommentMedia::Full)
    out["body_html"] = textOr(comment, "body_html", "<p>" + body + "</p>");
  return out;
}

void reviewCommentListAnswer(runtime::Ctx& c, ListPage page, const std::vector<const json::Object*>& comments,
                             const ReviewCommentListQuery& q, const std::string& base) {
  // Made once for the page so that all rows share one index lookup. c.Store must be set, as it is
  // not tested here.
  const ReviewReactions reactions(*c.Store);
  // Row i is paired with comment i by position alone, so both must be in the same order. A row
  // with no comment at its position goes out without "reactions".
  for (size_t i = 0; i < page.rows.size() && i < comments.size(); ++i) {
    json::Object& row = page.rows[i].get_object();
    // Reads back the "url" and "id" that reviewCommentListRow wrote, so the rows must have been
    // built with both.
    const std::string url(StringField(row, "url"));
    row["reactions"] = rollup(*comments[i], url, reactions.Tally(AsInt64(Field(row, "id"))));
  }

  const int64_t last = pagingPageCount(page.total, q.perPage);
  // A single page, or an empty list, is answered without a Link header.
  if (last <= 1) return c.JSON(200, json::Value(std::move(page.rows)));
  // The prefix holds everything but the page number, which the callback below appends to make the
  // URL of each page. The query texts go in as received.
  const std::string prefix =
      pagingLinkPrefix(base, {{"sort", q.sort}, {"direction", q.direction}, {"since", q.since}}, q.perPage);
  const std::string link = pagingLinkHeader(
      q.page, last, [&](int64_t p) { return prefix + std::to_string(p); },
      {LinkRel::Prev, LinkRel::First, LinkRel::Next, LinkRel::Last});
  c.JSONWithHeaders(200, json::Value(std::move(page.rows)), {{"Link", link}});
}

}  // namespace twin
