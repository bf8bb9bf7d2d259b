// The review wire objects of the REST surface and the rules every review
// operation shares:
//
//   ghReview          a review as the review list shows it (its defaults,
//                     body forms and author object)
//   ghReviewComment   a review comment as a review's comment list shows it
//   ghReactionRollup  the reactions summary inside a review comment
//
// Other review operations render copies of their own and state only where
// they differ from these.
//
// Who sees a review: a pending review, and with it its comments, is shown
// to its author alone. A pending review is one whose state, upper-cased, is
// "PENDING"; its author is its "user" when that is a login text, else that
// object's "login".
//
// Nothing here changes the world: stored records are read, never written;
// every object returned is fresh.
//
// Callers: REST handlers, under the server lock.
#pragma once

#include "json/json.hpp"
#include "runtime/ctx.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace twin {

// ---- who sees a review -----------------------------------------------------------

bool reviewIsPending(const json::Object& review);
// "" when the review names no author.
std::string reviewAuthorLogin(const json::Object& review);
// Whether the caller may see the review: any submitted one; a pending one
// only when the caller's known login equals its author's ignoring case.
bool reviewVisibleTo(const runtime::Ctx& c, const json::Object& review);

// The review stored under the decimal id, else the first in key order
// whose "id" reads as it; null when there is none.
runtime::ConstRecord reviewsFindByID(const runtime::Ctx& c, int64_t id);

// A path number: trimmed of white space, a signed decimal 64-bit integer.
std::optional<int64_t> reviewsPathNumber(std::string_view text);

// The request's twin time in UTC, RFC 3339 to whole seconds.
std::string reviewsNow(const runtime::Ctx& c);

// ---- ghReview ---------------------------------------------------------------------

// Which body texts a review shows, from the first Accept header: "full+json"
// shows body, body_text and body_html; "html+json" body_html alone;
// "text+json" body_text alone; anything else body alone.
enum class ReviewBodyForm { Raw, Full, Html, Text };
ReviewBodyForm reviewBodyForm(const runtime::Ctx& c);

// The review (stored record) with id `id` of pull request `number` of
// repository fullName.
json::Object ghReview(const runtime::Ctx& c, const json::Object& review, int64_t id, std::string_view fullName,
                      int64_t number, ReviewBodyForm form);

// ---- ghReviewComment and ghReactionRollup ---------------------------------------------

// The reactions summary at url: nine counts at 0, then every key of the
// stored object applied ("url" only as a non-empty text, any other key as
// an integer).
json::Object ghReactionRollup(const json::Value* stored, std::string_view url);

// What every comment of one listing shares.
class ReviewReactions;  // rest/review_comments/wire.hpp

struct ReviewCommentContext {
  std::string fullName;              // F: the repository's name in URLs
  int64_t number = 0;                // the pull request number
  int64_t reviewID = 0;              // the review the comments are listed under
  const json::Value* reviewUser = nullptr;  // the review's "user" (may be null)
  std::string accept;                // the first Accept header, lower-cased
  // The world's review comment reactions, read once for a page (null: none
  // counted, the stored summary shown).
  const ReviewReactions* reactions = nullptr;
};

// One review comment (stored record under key, with id `id`). A comment
// without a creation time shows the request's time.
json::Object ghReviewComment(const runtime::Ctx& c, const json::Object& comment, std::string_view key, int64_t id,
                             const ReviewCommentContext& x);

// The text with & ' < > " replaced by their character references.
std::string reviewsEscapeHTML(std::string_view s);

}  // namespace twin
