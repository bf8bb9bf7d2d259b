// What the issue operations (list, one issue, create, update) build
// their answers from. Each operation renders its own issue object, because
// the four differ on the wire (which stored keys travel, which defaults
// replace what); opening and updating complete users their own way, and the
// list and the one-issue read share one user routine, each with its own form
// (IssueUserForm). What they share is here: the URL family of an issue, the
// fixed summary objects, the default reactions, the link object of a pull
// request shown as an issue, the nine link templates of a user, the comment
// count of one issue, and the reading of the path's number.
//
// Terms: the repository key K is the lower-cased owner "/" repo of the path;
// the full name is the repository's full_name, else owner "/" repo as sent
// (FoundRepository::fullName); every URL is built on the full name.
//
// Nothing here changes the world; every object returned is fresh.
// Callers: the issue handlers, under the server lock.
#pragma once

#include "json/json.hpp"
#include "runtime/ctx.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace twin {

// apiBaseURL "/repos/" fullName "/issues/" n.
std::string issueURL(std::string_view fullName, int64_t number);

// The seven URL fields of an issue handed to put in this order: url,
// repository_url, labels_url, comments_url, events_url, timeline_url,
// html_url (the web page under "/issues/").
void issueURLFields(std::string_view fullName, int64_t number,
                    const std::function<void(std::string_view key, std::string value)>& put);

// {"url": issueURL "/reactions", "total_count": 0, "+1": 0, ... "rocket": 0}.
json::Object issueReactionsDefault(std::string_view issueURL);

// The three keys every issue answer carries and no record stores:
// sub_issues_summary, issue_dependencies_summary (zero counts) and
// pinned_comment (null).
void issueSummaries(json::Object& out);

// The link object of a pull request shown as an issue: url, html_url,
// diff_url, patch_url (the record's own when non-empty texts and
// useStored, else built on the full name and number) and merged_at (the
// record's when present, else null).
json::Object issuePullRequestLink(const json::Object& pull, std::string_view fullName, int64_t number,
                                  bool useStored);

// The nine link templates of a user on base (events_url, followers_url,
// following_url, gists_url, organizations_url, received_events_url,
// repos_url, starred_url, subscriptions_url): each written where it is
// absent, or also where it is not a non-empty text when replaceUnset.
void issueUserTemplates(json::Object& user, std::string_view base, bool replaceUnset);

// The user a stored value names, before completion, as the list and the
// one-issue read see it: a text (blank after trimming, when trimBlank, or
// empty, is none) is the user record found by that login, else {"login":
// text}; an object with a non-empty login is the user record found by it
// with the object's keys written over it, else a copy of the object;
// anything else is none.
std::optional<json::Object> issueStoredUser(const runtime::Ctx& c, const json::Value* stored, bool trimBlank);

// The login of that user ("" for one without a login text), without
// building it; nothing when the stored value names nobody. Lists filter on
// this, so they see the login the rendered user shows.
std::optional<std::string> issueStoredUserLogin(const runtime::Ctx& c, const json::Value* stored, bool trimBlank);

// How the list and the one-issue read complete a user: the same sixteen
// keys where missing, but the list drops a text login that is blank after
// trimming and shows the web page's ".png" avatar for a user without an id,
// where the one-issue read keeps any non-empty text and always shows the
// avatar by id (0 when there is none).
enum class IssueUserForm { List, One };

// A stored user value as the list or the one-issue read shows it
// (issueStoredUser, then completed when it has a login); null when it names
// nobody.
json::Value issueShownUser(const runtime::Ctx& c, const json::Value* stored, IssueUserForm form);

// A stored list of users shown entry by entry, entries naming nobody
// dropped; an empty list when the value is not a list.
json::Array issueShownUsers(const runtime::Ctx& c, const json::Value* stored, IssueUserForm form);

// The issue comments whose issue_url, lower-cased, ends with "/repos/" K
// "/issues/" n (one with a query or a further path does not count). Found
// in an index of the comments, not by walking them.
int64_t issueCommentCount(const runtime::Store& store, const std::string& key, int64_t number);

// The caller's own user record for a known login (standingCallerLogin's):
// the record stored under the lower-cased login, else the one found by that
// login; null when there is none.
runtime::ConstRecord issueCallerRecord(const runtime::Ctx& c, std::string_view login);

// Whether the repository's collaborators list holds a text equal to the
// login ignoring case (object entries are not looked at).
bool issueTextCollaborator(const json::Object& repo, std::string_view login);

// The links and kind of a comment's user with the login, each written only
// where the key is absent: url, html_url, the nine link templates, type,
// user_view_type, gravatar_id and site_admin.
void issueCommentUserDefaults(json::Object& user, std::string_view login);

// Whether the caller (a known login) may edit or delete an issue comment:
// its author (ignoring case), or, for a comment placed in a repository,
// whoever may push there (standingMayPush: "permissions": {"push": false}
// leaves authors only). A comment that names no repository is its author's
// alone.
bool issueCommentMayChange(const runtime::Ctx& c, const json::Object* repo, const json::Object& comment,
                           std::string_view login);

// Whether the repository's has_issues is the boolean false.
bool issuesDisabled(const json::Object& repo);

// The path's issue number: trimmed, a decimal 64-bit integer with an
// optional sign; nothing when it does not read.
std::optional<int64_t> issuePathNumber(std::string_view text);

// The request's twin time in UTC, RFC 3339 to whole seconds.
std::string issueNowText(const runtime::Ctx& c);

}  // namespace twin
