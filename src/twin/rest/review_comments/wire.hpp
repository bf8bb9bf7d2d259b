// What the review comment operations share: who sees a comment, which pull
// request a comment belongs to, and the review comment object as the two
// lists write it (ghReviewComment with its ghReactionRollup), with their
// query, paging and `Link` rules.
//
// A comment of a pending review is seen by that review's author alone (the
// repository's owner included): to anyone else every operation treats it as
// absent. Comments are placed in a repository and pull request by their
// stored pull URL alone.
//
// Nothing here changes the world. Callers: the review comment handlers,
// under the server lock.
#pragma once

#include "json/json.hpp"
#include "runtime/ctx.hpp"
#include "twin/rest/list_page.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace twin {

// ---- who sees it, where it belongs ---------------------------------------------------

// False for a comment of a pending review whose author is not the caller's
// known login (ignoring case); a review without an author login hides its
// comments from everyone. A comment of no stored review is seen by all.
bool reviewCommentVisible(const runtime::Ctx& c, const json::Object& comment);

// The comment's "pull_request_url" text, else its "_links"."pull_request"."href".
std::string_view reviewCommentPullURL(const json::Object& comment);

// A pull URL read as ".../repos/<owner>/<repo>/pulls/<n>": trimmed, one
// trailing "/" dropped, lower-cased; n after the last "/pulls/" must be a
// decimal number above 0 and all that follows. The repository part is
// "owner/repo" (lower case) when exactly one "/" stands inside it, else "".
struct ReviewCommentPullRef {
  int64_t number = 0;
  std::string repo;
};
std::optional<ReviewCommentPullRef> reviewCommentParsePullRef(std::string_view url);

// Whether a comment belongs to pull request m of the repository the path
// names (owner and repo as sent): a non-empty "pull_request_url", trailing
// "/" removed and lower-cased, must end "/repos/<owner>/<repo>/pulls/<m>"
// (lower case); else the first of "pull_request_number", "pull_number",
// "pull_request" that reads as a non-zero number must be m; else it does.
bool reviewCommentOnPull(const json::Object& comment, std::string_view owner, std::string_view repo, int64_t m);

// The comment stored under the decimal id, else the first in key order whose
// "id" reads as it; null when there is none. Its key goes to `key` when given.
runtime::ConstRecord reviewCommentFindByID(const runtime::Store& store, int64_t id, std::string* key = nullptr);

// The record of the register stored under the path text as received, else,
// when the text trimmed reads as a decimal integer written otherwise ("012",
// " 12 "), under that number in decimal; its key goes to `key`. Null when
// there is none.
runtime::ConstRecord reviewCommentGetByText(const runtime::Store& store, std::string_view reg, const std::string& text,
                                       std::string* key);

// Whether a comment is in the repository of key K (lower case): its
// "pull_request_url" is empty or, lower-cased, holds "/repos/K/pulls/".
bool reviewCommentInRepository(const json::Object& comment, std::string_view repoKey);

// Whether the list of pull request n of the repository of key K (lower case)
// holds the comment, the caller's sight aside: its pull URL
// (reviewCommentPullURL), one trailing "/" dropped and lower-cased, ends
// "/repos/K/pulls/n".
bool reviewCommentListedOn(const json::Object& comment, std::string_view repoKey, int64_t number);

// How many review comments that list holds for the caller, every page
// together: those listed on the pull request that the caller sees (others'
// pending comments are not counted). The count a pull request shows.
int64_t reviewCommentCountOn(const runtime::Ctx& c, std::string_view repoKey, int64_t number);

// ---- reactions ----------------------------------------------------------------------

// The eight reaction contents, in the order refusals list them.
const std::vector<std::string>& reviewReactionContents();

// The login of a reaction record's user: "user"."login" when "user" is an
// object; else "user" as text, else "user_login" as text.
std::string_view reviewReactionUserLogin(const json::Object& reaction);

// A review comment's reactions counted, under the text of each one's
// content; the total also counts contents that are none of the eight.
struct ReviewReactionTally {
  int64_t total = 0;
  std::map<std::string, int64_t, std::less<>> byContent;
};

// The reactions of review comments as the world holds them now, found
// through an index of the reactions by comment (read once, when made), so
// that what a road reads follows the comments it shows, not the world's
// reactions. A comment's reactions are the records whose "comment_id" reads
// as its id. Valid until the world next changes.
class ReviewReactions {
 public:
  explicit ReviewReactions(const runtime::Store& store);

  // Their keys, in byte order; only those whose "content" is the text
  // given, when one is.
  std::vector<std::string> Keys(int64_t id, const std::string* content = nullptr) const;
  ReviewReactionTally Tally(int64_t id) const;
  // The summary every road writes once a reaction of the comment is
  // recorded: "url" (the stored summary's non-empty "url", else url +
  // "/reactions"), "total_count" and the eight contents counted. Nothing
  // when none is recorded: each road then writes the stored summary its own
  // way (the lists the stored counts, the single reads the stored value), as
  // it did before any reaction.
  std::optional<json::Object> Counted(const json::Object& comment, int64_t id, std::string_view url) const;

 private:
  template <class F>
  void forEachContent(int64_t id, F&& f) const;

  const runtime::Store::IndexMap* index_;
};

// {"self", "html", "pull_request"}, each {"href"}: the stored "_links" entry's
// non-empty href when there is one (stored may be null), else the URL given.
json::Object reviewCommentLinks(const json::Object* stored, const std::string& url, const std::string& html,
                                const std::string& pullURL);

// Stores under key a copy of the pull request with "review_comments" one
// higher (held at the largest value) and "updated_at" now, and returns it.
runtime::Record reviewCommentRaiseCount(runtime::Ctx& c, const std::string& key, const runtime::ConstRecord& pull,
                                        const std::string& now);

// ---- the two lists -------------------------------------------------------------------

struct ReviewCommentListQuery {
  std::string sort, direction, since;  // as received ("" when absent)
  std::optional<int64_t> sinceAt;      // since, when it reads as a time
  int64_t perPage = 30, page = 1;
};

// sort, direction, since, per_page (trimmed; unreadable or below 1: 30; at
// most 100) and page (below 1: 1).
ReviewCommentListQuery reviewCommentListQuery(const runtime::Ctx& c);

// The order the list sorts by: id ascending, or a time (created or
// updated, 0 when unreadable) ascending or descending, ties by id the same way.
enum class ReviewCommentOrder { Id, Created, Updated };

// The fields a row is chosen and sorted by.
struct ReviewCommentListFields {
  int64_t id = 0;
  int64_t at = 0;       // the instant sorted by (created or updated)
  int64_t number = 0;   // the pull number its html_url names
};

// The sort fields of a stored comment that passes the since filter and that
// the caller sees; nothing otherwise.
std::optional<ReviewCommentListFields> reviewCommentListFields(const runtime::Ctx& c, const json::Object& comment,
                                                                const ReviewCommentListQuery& q,
                                                                ReviewCommentOrder order);

// The same without asking whether the caller sees it.
std::optional<ReviewCommentListFields> reviewCommentListFieldsShown(const json::Object& comment,
                                                                     const ReviewCommentListQuery& q,
                                                                     ReviewCommentOrder order);
// The id of the review a comment belongs to, as reviewCommentVisible reads
// it (0: none, shown to all).
int64_t reviewCommentReviewId(const json::Object& comment);
// The review ids (not 0) whose comments the caller does not see on pull
// request n of the repository of key K (lower case): those its comments
// carry that find (reviewsFindByID) a pending review of another author.
// Found through indexes of the comments by pull URL and of the pending
// reviews by id, from the smaller side, so that what it costs grows neither
// with other pull requests' pending reviews nor with this one's comments.
std::vector<int64_t> reviewCommentHiddenReviews(const runtime::Ctx& c, std::string_view repoKey, int64_t number);

bool reviewCommentListBefore(const ReviewCommentListFields& a, const ReviewCommentListFields& b, bool desc);

// Which body forms the lists write, from the first Accept header.
enum class ReviewCommentMedia { Raw, Full, Text, Html };
ReviewCommentMedia reviewCommentListMedia(const runtime::Ctx& c);

// One row as the lists write it, without "reactions" (reviewCommentListAnswer
// adds them for the whole page). pullURL is the written
// "pull_request_url"; number the pull number of the html_url fallback.
json::Object reviewCommentListRow(const runtime::Ctx& c, const json::Object& comment, std::string_view fullName,
                                  std::string pullURL, int64_t number, ReviewCommentMedia media);

// The rows' reactions summaries (counted from the page's comments'
// reactions, given in row order) and the answer: 200 with the
// rows and, past one page, a `Link` of prev, first, next and last on base
// with the query kept, each value percent-encoded in standard form (so that
// every link is a valid URL and points back at the request's origin).
void reviewCommentListAnswer(runtime::Ctx& c, ListPage page, const std::vector<const json::Object*>& comments,
                             const ReviewCommentListQuery& q, const std::string& base);

}  // namespace twin
