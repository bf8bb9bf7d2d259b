/*
 * Turns stored review and review comment records into the JSON objects the REST surface answers
 * with, supplying defaults where a record leaves a value out. The two renderers share small
 * helpers that copy a stored value when it is usable and otherwise build it from the id, login or
 * repository name, so ids and logins are settled before the URLs made from them. Authors are
 * completed from the user register on the way. Neither renderer checks who is asking: a handler
 * has to consult reviewVisibleTo itself before it shows a review or its comments.
 */
#include "twin/rest/reviews/wire.hpp"

#include "runtime/http_util.hpp"
#include "runtime/store.hpp"
#include "runtime/values.hpp"
#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"
#include "twin/rest/pulls/wire.hpp"
#include "twin/rest/review_comments/wire.hpp"

#include <utility>
#include <vector>

namespace twin {

namespace {

using runtime::AsInt64;
using runtime::Field;
using runtime::ConstRecord;
using runtime::Record;
using runtime::StringField;

// Whether a key is absent, null or the empty text: the keys a default fills.
bool blank(const json::Object& o, std::string_view key) {
  // Zero, false and empty objects are not blank, so a stored site_admin of false or an id of 0
  // survives the defaults.
  const json::Value* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  const boost::json::string* s = v->if_string();
  return s && s->empty();
}

// The default is built by the caller even when it goes unused. A key that holds null or the empty
// text is overwritten, not just an absent one.
void fill(json::Object& o, std::string_view key, json::Value v) {
  if (blank(o, key)) o[key] = std::move(v);
}

// The nine URL templates a user object hangs on its API URL.
void fillUserTemplates(json::Object& user, const std::string& u) {
  for (const ghUserURLTemplate& t : ghUserURLTemplates()) fill(user, t.key, json::Value(u + std::string(t.suffix)));
}

// A review's author: a login text or a user object, completed from the user
// register (the record under the login, else under it lower-cased, else the
// first whose login it is) and given the user defaults even without a login.
json::Value reviewUser(const runtime::Ctx& c, const json::Value* stored) {
  // Works on a copy, because the stored review must stay as it is.
  json::Object user;
  if (stored && stored->is_string()) {
    user["login"] = stored->get_string();
  } else if (stored && stored->is_object()) {
    user = stored->get_object();
  } else {
    // An absent or null author, or one of another type such as a number, is shown as null and gets
    // no defaults.
    return nullptr;
  }
  const std::string login(StringField(user, "login"));
  if (!login.empty() && c.Store) {
    // The exact key goes first, so a record filed under the login as written wins over one filed
    // under its lower-cased form.
    ConstRecord found = c.Store->Get(kRegUser, login);
    if (!found) found = c.Store->Get(kRegUser, runtime::ToLower(login));
    if (!found) found = c.Store->Lookup(kRegUser, "login", login);
    if (found) {
      // Only absent keys are taken from the register. A key the review holds as null or empty text
      // blocks the copy and gets the general default below: a stored type of "" ends as "User"
      // even if the register says "Organization".
      for (const auto& kv : *found)
        if (!user.contains(kv.key())) user[kv.key()] = json::Copy(kv.value());
    }
  }
  // Read after the merge so that an id known only to the register still reaches node_id and
  // avatar_url; id 7 gives "U_kgDO7" and a path ending in "/u/7?v=4". The URLs use the login as
  // the review spells it, even when the lower-cased key matched.
  const int64_t id = AsInt64(Field(user, "id"));
  const std::string n = std::to_string(id);
  const std::string u = std::string(apiBaseURL) + "/users/" + login;
  fill(user, "login", json::Value(login));
  fill(user, "id", json::Value(id));
  fill(user, "node_id", json::Value("U_kgDO" + n));
  fill(user, "avatar_url", json::Value(std::string(avatarBaseURL) + "/u/" + n + "?v=4"));
  fill(user, "gravatar_id", json::Value(""));
  fill(user, "url", json::Value(u));
  fill(user, "html_url", json::Value(std::string(webBaseURL) + "/" + login));
  fillUserTemplates(user, u);
  fill(user, "type", json::Value("User"));
  fill(user, "site_admin", json::Value(false));
  fill(user, "user_view_type", json::Value("public"));
  return user;
}

// A text field when it is a non-empty string, else the fallback.
std::string textOr(const json::Object& o, std::string_view key, std::string fallback) {
  const std::string_view v = StringField(o, key);
  return v.empty() ? std::move(fallback) : std::string(v);
}

// The href of _links.<name> when it is a non-empty text, else the fallback.
json::Object linkTo(const json::Object& review, std::string_view name, const std::string& fallback) {
  const json::Object* link = runtime::ObjectField(runtime::ObjectField(&review, "_links"), name);
  json::Object o;
  const std::string_view href = StringField(link, "href");
  // Only the href is carried over; other members of a stored link are dropped.
  o["href"] = href.empty() ? fallback : std::string(href);
  return o;
}

// The comment's author: its own user object, else (no user key, or a value
// that is neither null nor an object) the review's; completed from the user
// stored under exactly its login, then given the defaults.
json::Value commentUser(const runtime::Ctx& c, const json::Object& comment, const json::Value* reviewUser) {
  const json::Value* own = comment.if_contains("user");
  const json::Object* source = nullptr;
  if (own && own->is_object()) {
    // An explicit null user skips both branches and stays null in the answer, while a missing
    // user, or one given as plain text, falls back to the review's author.
    source = &own->get_object();
  } else if (!own || !own->is_null()) {
    // A review author stored as a bare login text is not an object, so such a comment shows a null
    // user.
    source = reviewUser ? reviewUser->if_object() : nullptr;
  }
  if (!source) return nullptr;
  const std::string login(StringField(source, "login"));
  json::Object user;
  ConstRecord found = !login.empty() && c.Store ? c.Store->Get(kRegUser, login) : nullptr;
  if (found) {
    // The merge runs opposite to reviewUser: the register record is the base and the comment's
    // non-blank values are laid over it. A type of "" here therefore leaves the register's
    // "Organization" standing.
    user = *found;
    for (const auto& kv : *source) {
      const boost::json::string* s = kv.value().if_string();
      if (!kv.value().is_null() && !(s && s->empty())) user[kv.key()] = json::Copy(kv.value());
    }
  } else {
    user = *source;
  }
  const std::string u = std::string(apiBaseURL) + "/users/" + login;
  fill(user, "login", json::Value(login));
  // Must come before avatar_url, which reads the id back from the object; without a known id the
  // avatar path ends in "/u/0?v=4".
  fill(user, "id", json::Value(0));
  fill(user, "node_id", json::Value("U_" + login));
  fill(user, "avatar_url",
       json::Value(std::string(avatarBaseURL) + "/u/" + std::to_string(AsInt64(Field(user, "id"))) + "?v=4"));
  fill(user, "url", json::Value(u));
  fill(user, "html_url", json::Value(std::string(webBaseURL) + "/" + login));
  fillUserTemplates(user, u);
  fill(user, "type", json::Value("User"));
  // These two test for presence alone, so a null already in the object is kept, where fill would
  // have replaced it.
  if (!user.contains("gravatar_id")) user["gravatar_id"] = "";
  if (!user.contains("site_admin")) user["site_admin"] = false;
  return user;
}

// The stored integer of key, else of the fallback key, else null; a value
// that is present and not null always reads as an integer.
json::Value nullableInt(const json::Object& o, std::string_view key, std::string_view fallback = {}) {
  for (std::string_view k : {key, fallback}) {
    if (k.empty()) continue;
    const json::Value* v = o.if_contains(k);
    if (v && !v->is_null()) return AsInt64(v);
  }
  return nullptr;
}

}  // namespace

bool reviewIsPending(const json::Object& review) {
  // A record without a state does not count as pending, which agrees with ghReview showing it as
  // COMMENTED.
  return runtime::ToUpper(StringField(review, "state")) == "PENDING";
}

std::string reviewAuthorLogin(const json::Object& review) {
  const json::Value* user = review.if_contains("user");
  if (!user) return "";
  if (const boost::json::string* s = user->if_string()) return std::string(*s);
  return std::string(StringField(user->if_object(), "login"));
}

bool reviewVisibleTo(const runtime::Ctx& c, const json::Object& review) {
  // Submitted reviews are answered before the caller is looked up, so an unidentified caller still
  // sees them.
  if (!reviewIsPending(review)) return true;
  // The caller as the user it is accepted as (also an acting login that
  // names the user only ignoring case), as a review records its author.
  const std::optional<std::string> caller = standingCallerLogin(c);
  const std::string author = reviewAuthorLogin(review);
  // The test for an empty author keeps a pending review that names nobody hidden from all callers,
  // instead of letting an empty login match it.
  return caller && !author.empty() && runtime::EqualFold(*caller, author);
}

namespace {

// The reviews filed under their "id" as a decimal (0 for none), so that one
// found by its id rather than its key costs no walk.
struct ReviewsByID {
  static constexpr std::string_view kRegister = kRegReview;
  static void File(std::string_view, const json::Object& review, std::vector<runtime::Store::IndexEntry>& out) {
    // The constant 0 puts reviews sharing an id into one group, whose keys can then be taken in
    // key order.
    out.push_back({std::to_string(AsInt64(Field(review, "id"))), 0});
  }
};

}  // namespace

ConstRecord reviewsFindByID(const runtime::Ctx& c, int64_t id) {
  if (!c.Store) return nullptr;
  const std::string decimal = std::to_string(id);
  // The record's key takes precedence over its "id" field: for id 42, a review stored under "42"
  // is returned without comparing its own "id", ahead of another review whose field reads 42.
  if (ConstRecord r = c.Store->Get(kRegReview, decimal)) return r;
  const runtime::Store::IndexMap* index = c.Store->Index<ReviewsByID>();
  // The twin keeps no register apart by owner, so the index is always there.
  if (!index) return nullptr;
  const auto filed = index->find(decimal);
  if (filed == index->end()) return nullptr;
  // The first in key order (each is filed under one number).
  for (const auto& [value, keys] : filed->second)
    if (!keys.empty()) return c.Store->Get(kRegReview, *keys.begin());
  return nullptr;
}

std::optional<int64_t> reviewsPathNumber(std::string_view text) {
  return runtime::ParseDecimalInt64(runtime::TrimSpace(text));
}

std::string reviewsNow(const runtime::Ctx& c) {
  runtime::Instant now = c.Now();
  // Changes only the local copy, so that the time is written in UTC.
  now.offset = 0;
  return runtime::FormatRFC3339(now);
}

ReviewBodyForm reviewBodyForm(const runtime::Ctx& c) {
  // Lower-cased because the searches below are case-sensitive. They look for substrings and the
  // first hit wins, so a header listing both the html and the full media type gives Full.
  const std::string accept = runtime::ToLower(runtime::HeaderGet(c.Headers, "Accept"));
  if (accept.find("full+json") != std::string::npos) return ReviewBodyForm::Full;
  if (accept.find("html+json") != std::string::npos) return ReviewBodyForm::Html;
  if (accept.find("text+json") != std::string::npos) return ReviewBodyForm::Text;
  return ReviewBodyForm::Raw;
}

json::Object ghReview(const runtime::Ctx& c, const json::Object& review, int64_t id, std::string_view fullName,
                      int64_t number, ReviewBodyForm form) {
  const std::string n = std::to_string(number);
  const std::string ids = std::to_string(id);
  json::Object o;
  o["id"] = id;
  o["node_id"] = textOr(review, "node_id", "PRR_kwDO" + ids);
  o["user"] = reviewUser(c, review.if_contains("user"));
  std::string state = runtime::ToUpper(StringField(review, "state"));
  // The default is set before the submitted_at test below, so a review with no state is treated as
  // submitted.
  if (state.empty()) state = "COMMENTED";
  o["state"] = state;
  // For review 80 of pull request 5 in octo/app the built path ends in
  // "octo/app/pull/5#pullrequestreview-80".
  const std::string htmlURL =
      textOr(review, "html_url", std::string(webBaseURL) + "/" + std::string(fullName) + "/pull/" + n +
                                     "#pullrequestreview-" + ids);
  const std::string pullURL =
      textOr(review, "pull_request_url", std::string(apiBaseURL) + "/repos/" + std::string(fullName) + "/pulls/" + n);
  o["html_url"] = htmlURL;
  o["pull_request_url"] = pullURL;
  o["author_association"] = textOr(review, "author_association", "NONE");
  json::Object links;
  // The fallbacks are the URLs already settled above, so a stored html_url also shows up in _links
  // unless the record has a link of its own.
  links["html"] = linkTo(review, "html", htmlURL);
  links["pull_request"] = linkTo(review, "pull_request", pullURL);
  o["_links"] = std::move(links);
  const std::string_view commit = StringField(review, "commit_id");
  // A missing commit shows as null here, whereas ghReviewComment shows it as empty text.
  o["commit_id"] = commit.empty() ? json::Value(nullptr) : json::Value(commit);

  const std::string body(StringField(review, "body"));
  if (form == ReviewBodyForm::Raw || form == ReviewBodyForm::Full) o["body"] = body;
  if (form == ReviewBodyForm::Full || form == ReviewBodyForm::Text) o["body_text"] = textOr(review, "body_text", body);
  if (form == ReviewBodyForm::Full || form == ReviewBodyForm::Html)
    o["body_html"] = textOr(review, "body_html", body.empty() ? "" : "<p>" + body + "</p>");

  // A pending review carries no submitted_at at all. Otherwise created_at stands in for a missing
  // time, and with neither the key is left out, not set to null.
  if (state != "PENDING") {
    std::string at = textOr(review, "submitted_at", std::string(StringField(review, "created_at")));
    if (!at.empty()) o["submitted_at"] = std::move(at);
  }
  return o;
}

json::Object ghReactionRollup(const json::Value* stored, std::string_view url) {
  json::Object o;
  o["url"] = url;
  // The zeros go in first so that the stored counts can replace them. A stored object holding only
  // heart 2 gives heart 2 and total_count 0, as the total is not summed here.
  for (std::string_view k : {"total_count", "+1", "-1", "laugh", "confused", "heart", "hooray", "eyes", "rocket"})
    o[k] = 0;
  if (const json::Object* s = stored ? stored->if_object() : nullptr) {
    for (const auto& kv : *s) {
      if (kv.key() == "url") {
        const boost::json::string* text = kv.value().if_string();
        if (text && !text->empty()) o["url"] = *text;
      } else {
        o[kv.key()] = AsInt64(kv.value());
      }
    }
  }
  return o;
}

json::Object ghReviewComment(const runtime::Ctx& c, const json::Object& comment, std::string_view key, int64_t id,
                             const ReviewCommentContext& x) {
  const std::string ids = std::to_string(id);
  const std::string n = std::to_string(x.number);
  const std::string repoAPI = std::string(apiBaseURL) + "/repos/" + x.fullName;
  json::Object o;
  o["id"] = id;
  // Built from the register key, not from the numeric id used in the URLs.
  o["node_id"] = textOr(comment, "node_id", "PRRC_" + std::string(key));
  const std::string url = textOr(comment, "url", repoAPI + "/pulls/comments/" + ids);
  const std::string htmlURL =
      textOr(comment, "html_url", std::string(webBaseURL) + "/" + x.fullName + "/pull/" + n + "#discussion_r" + ids);
  const std::string pullURL = textOr(comment, "pull_request_url", repoAPI + "/pulls/" + n);
  o["url"] = url;
  o["html_url"] = htmlURL;
  o["pull_request_url"] = pullURL;
  o["pull_request_review_id"] = x.reviewID;
  const std::string body(StringField(comment, "body"));
  o["body"] = body;
  o["diff_hunk"] = StringField(comment, "diff_hunk");
  o["path"] = StringField(comment, "path");
  const std::string commit(StringField(comment, "commit_id"));
  o["commit_id"] = commit;
  // A comment that records no original commit is taken to have been made on its current one.
  o["original_commit_id"] = textOr(comment, "original_commit_id", commit);
  o["position"] = nullableInt(comment, "position");
  o["original_position"] = nullableInt(comment, "original_position", "position");
  o["line"] = nullableInt(comment, "line");
  o["original_line"] = nullableInt(comment, "original_line", "line");
  o["start_line"] = nullableInt(comment, "start_line");
  o["original_start_line"] = nullableInt(comment, "original_start_line", "start_line");
  o["side"] = textOr(comment, "side", "RIGHT");
  const json::Value* startSide = comment.if_contains("start_side");
  o["start_side"] = startSide ? json::Copy(*startSide) : json::Value(nullptr);
  o["subject_type"] = textOr(comment, "subject_type", "line");
  o["author_association"] = textOr(comment, "author_association", "NONE");
  const std::string_view stored = StringField(comment, "created_at");
  // Settled once and reused, so a comment with neither time shows the same instant as created_at
  // and updated_at.
  const std::string created = stored.empty() ? reviewsNow(c) : std::string(stored);
  o["created_at"] = created;
  o["updated_at"] = textOr(comment, "updated_at", created);
  o["user"] = commentUser(c, comment, x.reviewUser);
  // Counted reactions take precedence; the stored summary is used when no counter was given or
  // when it returns nothing.
  if (auto counted = x.reactions ? x.reactions->Counted(comment, id, url) : std::nullopt)
    o["reactions"] = std::move(*counted);
  else
    o["reactions"] = ghReactionRollup(comment.if_contains("reactions"), url + "/reactions");
  json::Object links;
  // The links repeat the three URLs settled above; a _links object in the stored comment is not
  // consulted, unlike in ghReview.
  const std::pair<std::string_view, const std::string*> hrefs[] = {
      {"self", &url}, {"html", &htmlURL}, {"pull_request", &pullURL}};
  for (const auto& [name, href] : hrefs) {
    json::Object l;
    l["href"] = *href;
    links[name] = std::move(l);
  }
  o["_links"] = std::move(links);
  // Left out when absent or null, so the key appears on replies alone.
  if (const json::Value* reply = comment.if_contains("in_reply_to_id"); reply && !reply->is_null())
    o["in_reply_to_id"] = AsInt64(reply);
  // The accept text must arrive lower-cased, since nothing here folds its case. These forms add to
  // body, which a comment shows under each of them, while a review drops it for html and text.
  const bool full = x.accept.find(".full+json") != std::string::npos;
  if (full || x.accept.find(".text+json") != std::string::npos) o["body_text"] = body;
  if (full || x.accept.find(".html+json") != std::string::npos) o["body_html"] = "<p>" + reviewsEscapeHTML(body) + "</p>";
  return o;
}

std::string reviewsEscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so the ampersands written here are not escaped again. Other bytes are
  // copied unchanged, which keeps multi-byte UTF-8 characters whole.
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += ch;
    }
  }
  return out;
}

}  // namespace twin
