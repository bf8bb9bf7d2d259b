// Reviews through the twin's own request road on small worlds: creating
// reviews (every refusal, with the world and the id counters left as they
// were; pending and submitted reviews with their comments and effect), the
// review list (belonging, order, pages and links, body forms, who sees a
// pending review), one review, and a review's comments.
#include "runtime/http_util.hpp"
#include "runtime/values.hpp"
#include "twin/pulls_world.hpp"
#include "twin/registers.hpp"
#include "twin/resource_ids.hpp"
#include "twin/world_dump.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace pulls_test;

namespace {

const std::string kRepoAPI = "https://api.example.com/repos/tb-owner/tb-repo";
// Built from kRepoAPI while the program starts. Constants of one source file are initialized in
// the order they are written, so this line has to stay below that one.
const std::string kPull42 = kRepoAPI + "/pulls/42";
const std::string kCreateDocs = "https://docs.example.com/rest/pulls/reviews#create-a-review-for-a-pull-request";
const std::string kPatch = "@@ -1,2 +1,3 @@\n a\n+b\n c";

// Enc gives JSON text, so an expected string needs its quotes and escapes. Null, numbers and
// objects are written without this call.
std::string q(const std::string& s) { return json::StringLiteral(s); }

// A public repository owned by tb-owner, with rev (a collaborator text) and
// reader (a read-only collaborator object); carol is a stranger. Pull
// request 42 is rev's and changes a.txt; 43 is locked.
class Reviews : public PullsWorld {
 protected:
  Reviews() : PullsWorld({.preserveServiceURLs = true}) {}

  // Also called by hand in the middle of the ordering test to begin again without the reviews
  // stored so far. Whatever is added here has to bear being run twice in one test.
  void SetUp() override {
    PullsWorld::SetUp();
    Put(twin::kRegUser, "member", R"({"login":"tb-owner","id":1038})");
    // Requests without an actor header act as this user: the association test expects OWNER for
    // them.
    Put(twin::kRegUser, "tb-owner", R"({"login":"tb-owner","id":1038})");
    Put(twin::kRegUser, "rev", R"({"login":"rev","id":7,"name":"Rev"})");
    Put(twin::kRegUser, "carol", R"({"login":"carol","id":9})");
    Put(twin::kRegUser, "reader", R"({"login":"reader","id":11})");
    // There is no "private" member, so anyone may read. The two collaborators differ in form and
    // in permission: reader is refused on the locked pull request like a stranger, yet is still
    // reported as COLLABORATOR.
    Put(twin::kRegRepository, "tb-owner/tb-repo",
        R"({"full_name":"tb-owner/tb-repo","owner":{"login":"tb-owner"},)"
        R"("collaborators":["rev",{"login":"reader","permission":"read"}]})");
    // The author is rev, who is also a collaborator, so the refusals for approving one's own pull
    // request are not hidden behind missing rights. The head h42 is what a review takes as its
    // commit when none is sent.
    Put(twin::kRegPullRequest, "tb-owner/tb-repo#42",
        R"({"number":42,"user":{"login":"rev"},"head":{"sha":"h42"},"base":{"repo":{"full_name":"tb-owner/tb-repo"}}})");
    // Has no base, so it belongs to the repository by its key alone. Being locked, it refuses
    // reader and carol, while rev can still review it.
    Put(twin::kRegPullRequest, "tb-owner/tb-repo#43",
        R"({"number":43,"locked":true,"user":{"login":"tb-owner"},"head":{"sha":"h43"}})");
    // Assembled as an object rather than as JSON text because the patch holds line breaks, which
    // would have to be escaped inside a literal.
    json::Object file;
    file["filename"] = "a.txt";
    file["pull_number"] = 42;
    file["patch"] = kPatch;
    Put(twin::kRegPullRequestFile, "tb-owner/tb-repo#42#a.txt", file);
  }

  // Empty arguments leave their header out, so as("") is the repository owner without an Accept
  // header, not an anonymous caller.
  static std::vector<std::pair<std::string, std::string>> as(const std::string& actor,
                                                             const std::string& accept = "") {
    std::vector<std::pair<std::string, std::string>> h;
    if (!actor.empty()) h.push_back({"X-Velmor-Actor", actor});
    if (!accept.empty()) h.push_back({"Accept", accept});
    return h;
  }
  Answer Create(const std::string& body, const std::string& actor = "", const std::string& number = "42") {
    return Send("POST", "/repos/tb-owner/tb-repo/pulls/" + number + "/reviews", body, as(actor));
  }
  // The query is appended as it stands and must bring its own question mark.
  Answer List(const std::string& query = "", const std::string& actor = "", const std::string& accept = "") {
    return Get("/repos/tb-owner/tb-repo/pulls/42/reviews" + query, as(actor, accept));
  }
  void Review(const std::string& key, const std::string& doc) { Put(twin::kRegReview, key, doc); }
  // Joins the ids in the order of the rows, for example [2,3,1], so that one comparison checks the
  // choice of rows, their order and their number.
  static std::string Ids(const Answer& a) {
    std::string out;
    for (const json::Value& row : a.array()) out += (out.empty() ? "" : ",") + Enc(Dig(row, "id"));
    return "[" + out + "]";
  }
  // Reviews and comments are stamped in whole seconds, so the fraction is cleared before
  // formatting. The clock is read again on each call and must not have moved since the request
  // under test.
  std::string Now() {
    runtime::Instant t = Clock();
    t.nsec = 0;
    return runtime::FormatRFC3339(t);
  }
};

// ---- creating ---------------------------------------------------------------------

TEST_F(Reviews, EveryRefusalAnswersAloneAndChangesNothing) {
  // Another repository's pull request 42 changes b.txt.
  Put(twin::kRegPullRequestFile, "other/repo#42#b.txt", R"({"filename":"b.txt","pull_number":42,"patch":""})");
  // carol already has a pending review of 42.
  Review("1", R"({"id":1,"state":"PENDING","user":{"login":"Carol"},"pull_request_url":")" + kPull42 + R"("})");
  // Shared by all the cases with malformed comments, from a wrong container to a wrong side. The
  // text does not say which comment or field was at fault.
  const std::string commentRule = "Invalid request.\n\nInvalid value for comments.";
  // The callers and values are picked to hit one rule apiece. " approve " is trimmed, then refused
  // for its case. 9223372036854775808 is one more than a signed 64-bit number holds. b.txt is
  // changed by another repository's 42, so it is not part of this diff, and " a.txt" is matched
  // untrimmed. Carol's existing pending review is reported with two different texts, depending on
  // whether an event was sent.
  struct Case {
    std::string actor, number, body;
    int status;
    std::string message, error;  // error: the one "errors" text ("" for none)
  } cases[] = {
      {"nobody", "42", "{}", 401, "Bad credentials", ""},
      {"", "0", "{}", 404, "Not Found", ""},
      {"", "abc", "{}", 404, "Not Found", ""},
      {"", "99", "{}", 404, "Not Found", ""},
      {"reader", "43", R"({"event":"COMMENT","body":"x"})", 403, "Forbidden", ""},
      {"carol", "43", R"({"event":"COMMENT","body":"x"})", 403, "Forbidden", ""},
      {"", "42", "[1]", 422, "Invalid request.\n\nBody should be a JSON object.", "Invalid request body"},
      {"", "42", "{", 422, "Invalid request.\n\nBody should be a JSON object.", "Invalid request body"},
      {"", "42", R"({"event":5})", 422, "Invalid request.\n\nInvalid value for event.", "Invalid value for event"},
      {"", "42", R"({"event":" approve "})", 422, "Invalid request.\n\n\"approve\" is not a valid event.",
       "Invalid value for event"},
      {"", "42", R"({"event":"a\"b\\"})", 422, "Invalid request.\n\n\"a\\\"b\\\\\" is not a valid event.",
       "Invalid value for event"},
      {"", "42", R"({"body":1})", 422, "Invalid request.\n\nInvalid value for body.", "Invalid value for body"},
      {"", "42", R"({"commit_id":[]})", 422, "Invalid request.\n\nInvalid value for commit_id.",
       "Invalid value for commit_id"},
      {"", "42", R"({"comments":{}})", 422, commentRule, "Invalid value for comments"},
      {"", "42", R"({"comments":[5]})", 422, commentRule, "Invalid value for comments"},
      {"", "42", R"({"comments":[{"path":" ","body":"x"}]})", 422, commentRule, "Invalid value for comments"},
      {"", "42", R"({"comments":[{"path":"a.txt"}]})", 422, commentRule, "Invalid value for comments"},
      {"", "42", R"({"comments":[{"path":"a.txt","body":"x","line":1.5}]})", 422, commentRule,
       "Invalid value for comments"},
      {"", "42", R"({"comments":[{"path":"a.txt","body":"x","line":9223372036854775808}]})", 422, commentRule,
       "Invalid value for comments"},
      {"", "42", R"({"comments":[{"path":"a.txt","body":"x","position":"1"}]})", 422, commentRule,
       "Invalid value for comments"},
      {"", "42", R"({"comments":[{"path":"a.txt","body":"x","side":"left"}]})", 422, commentRule,
       "Invalid value for comments"},
      {"", "42", R"({"comments":[{"path":"a.txt","body":"x","start_side":1}]})", 422, commentRule,
       "Invalid value for comments"},
      {"carol", "42", "{}", 422, "Unprocessable Entity", "User can only have one pending review per pull request"},
      {"", "42", R"({"event":"COMMENT","body":" \n "})", 422, "Unprocessable Entity", "Body can't be blank"},
      {"", "42", R"({"event":"REQUEST_CHANGES"})", 422, "Unprocessable Entity", "Body can't be blank"},
      {"REV", "42", R"({"event":"APPROVE"})", 422, "Unprocessable Entity", "Can not approve your own pull request"},
      {"rev", "42", R"({"event":"REQUEST_CHANGES","body":"no"})", 422, "Unprocessable Entity",
       "Can not request changes on your own pull request"},
      {"", "42", R"({"event":"APPROVE","commit_id":"nope"})", 422,
       "Invalid request.\n\nInvalid value for commit_id.", "Invalid value for commit_id"},
      {"", "42", R"({"event":"APPROVE","comments":[{"path":"b.txt","body":"x"}]})", 422, "Unprocessable Entity",
       "pull_request_review_thread.path diff too large"},
      {"", "42", R"({"event":"APPROVE","comments":[{"path":" a.txt","body":"x"}]})", 422, "Unprocessable Entity",
       "pull_request_review_thread.path diff too large"},
      {"", "42", R"({"event":"APPROVE","comments":[{"path":"a.txt","body":"x"},{"path":"a.txt","body":"y","line":9}]})",
       422, "Unprocessable Entity", "pull_request_review_thread.line must be part of the diff"},
      {"carol", "42", R"({"event":"APPROVE"})", 422, "Unprocessable Entity",
       "You can only have one pending review per pull request"},
  };
  // Taken after carol's pending review and the foreign file are stored, so that the only
  // differences the final comparison can find are those made by the refused calls.
  const std::string before = twin_test::WorldDump(*server);
  for (const Case& k : cases) {
    const std::string what = k.actor + " " + k.number + " " + k.body;
    const Answer a = Create(k.body, k.actor, k.number);
    EXPECT_EQ(a.status, k.status) << what << a.body;
    // The expected body is built in full and compared as bytes, so an additional member in a
    // refusal fails the test as well as a missing one.
    json::Object want;
    want["message"] = k.message;
    want["documentation_url"] = kCreateDocs;
    // The 403 answer is the exception without a "status" member.
    if (k.status != 403) want["status"] = std::to_string(k.status);
    if (!k.error.empty()) want["errors"] = json::Array{json::Value(k.error)};
    EXPECT_EQ(a.body, Enc(json::Value(want)) + "\n") << what;
  }
  // One comparison after all the cases: a difference tells that some refusal wrote something, but
  // not which one. The case with a good first comment and a bad second one matters most, as
  // nothing of it may be kept.
  EXPECT_EQ(twin_test::FirstDifference(before, twin_test::WorldDump(*server)), "");
  // Ids must be drawn after the last check. A refused call that used up a number would leave a
  // gap, and the first review would no longer be 9100001.
  EXPECT_EQ(server->regs().Counter("pull_request_review:id"), 0);
  EXPECT_EQ(server->regs().Counter("event:id"), 0);
}

TEST_F(Reviews, ASubmittedReviewItsRecordAndItsEffect) {
  // The event and the commit are trimmed, and the commit matches the head h42 without regard to
  // case. The answer keeps the spelling that was sent, H42.
  const Answer a = Create(R"({"event":" COMMENT ","body":"ok","commit_id":" H42 "})", "carol");
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string now = Now();
  CheckAll(a.json, {{"id", "9100001"},
                    {"node_id", q("PRR_UHVsbFJlcXVlc3RSZXZpZXc5MTAwMDAx")},
                    {"state", q("COMMENTED")},
                    {"body", q("ok")},
                    {"commit_id", q("H42")},  // as sent, trimmed
                    {"html_url", q("https://example.com/tb-owner/tb-repo/pull/42#pullrequestreview-9100001")},
                    {"pull_request_url", q(kPull42)},
                    {"_links.html.href", q("https://example.com/tb-owner/tb-repo/pull/42#pullrequestreview-9100001")},
                    {"_links.pull_request.href", q(kPull42)},
                    {"author_association", q("NONE")},
                    {"submitted_at", q(now)},
                    {"user.login", q("carol")},
                    {"user.id", "9"},
                    {"user.node_id", q(twin::legacyNodeID("User", 9))},
                    {"user.type", q("User")},
                    {"user.site_admin", "false"},
                    {"user.url", q("https://api.example.com/users/carol")},
                    {"user.received_events_url", q("https://api.example.com/users/carol/received_events")},
                    {"user.avatar_url", "null"},  // never added
                    {"body_html", "null"}});
  // Fixes the set of members, because the table reads a missing member and a null alike. It is
  // what proves that no body_html was added.
  EXPECT_EQ(a.object().size(), 11u);
  // The stored record and the answer are the same text, so nothing is added or left out merely for
  // the response.
  EXPECT_EQ(Enc(json::Value(*server->store().Get(twin::kRegReview, "9100001"))), Enc(a.json));

  const auto [events, next] = server->egress().EventsSince(0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Effect, "eff_pull_request_review_notification");
  EXPECT_EQ(events[0].Type, "github-notifications/subscribers-of-tb-owner/tb-repo/pulls/42");
  const json::Value payload(events[0].Payload);
  // evt_1 is the first number of the event counter, which the refusal test requires to stay at 0.
  // "created" is in seconds since the epoch, unlike the formatted times inside the review.
  CheckAll(payload, {{"id", q("evt_1")},
                     {"type", q(events[0].Type)},
                     {"action", q("submitted")},
                     {"created", std::to_string(Clock().sec)},
                     {"pull_request", R"({"number":42,"url":")" + kPull42 + R"("})"},
                     {"repository", R"({"full_name":"tb-owner/tb-repo"})"},
                     {"sender.login", q("carol")}});
  EXPECT_EQ(Enc(Dig(payload, "review")), Enc(a.json));

  // Associations: the owner, a listed collaborator whatever its permission,
  // the pull request's author; the author may comment on their own.
  struct Assoc {
    std::string actor, number, association;
  } assoc[] = {{"", "42", "OWNER"}, {"reader", "42", "COLLABORATOR"}, {"rev", "42", "COLLABORATOR"},
               {"rev", "43", "COLLABORATOR"}};
  for (const Assoc& k : assoc) {
    // rev comments on their own pull request 42 and gets through on the locked 43. Approving 42 as
    // rev, or commenting on 43 as reader, is refused in the table above.
    const Answer b = Create(R"({"event":"COMMENT","body":"fine"})", k.actor, k.number);
    ASSERT_EQ(b.status, 200) << k.actor << b.body;
    EXPECT_EQ(Enc(Dig(b.json, "author_association")), q(k.association)) << k.actor;
  }
  // An acting login that names the user only ignoring case is that user.
  const Answer folded = Create(R"({"event":"COMMENT","body":"again"})", "CAROL");
  ASSERT_EQ(folded.status, 200) << folded.body;
  CheckAll(folded.json, {{"user.login", q("carol")}, {"user.id", "9"}, {"author_association", q("NONE")}});
  // An approval with an empty body, of a pull request that has no head.
  Put(twin::kRegPullRequest, "tb-owner/tb-repo#44", R"({"number":44,"user":{"login":"rev"}})");
  const Answer c = Create(R"({"event":"APPROVE"})", "carol", "44");
  ASSERT_EQ(c.status, 200) << c.body;
  // The seventh review of this world: carol's first, four in the association loop, the one as
  // CAROL and this one. Adding a successful Create above moves this id.
  CheckAll(c.json, {{"state", q("APPROVED")}, {"commit_id", "null"}, {"body", q("")}, {"id", "9100007"}});
}

TEST_F(Reviews, APendingReviewWithAnchoredComments) {
  // No event means the review stays pending, and no commit means the head, h42. The first comment
  // is placed by line and the second by position, to exercise both kinds of anchor.
  const Answer a = Create(R"({"comments":[{"path":"a.txt","body":"c <b>","line":3,"start_line":1},)"
                          R"({"path":"a.txt","body":"d","position":2,"side":"LEFT","start_side":"RIGHT"}]})",
                          "carol");
  ASSERT_EQ(a.status, 200) << a.body;
  CheckAll(a.json, {{"id", "9100001"}, {"state", q("PENDING")}, {"commit_id", q("h42")}, {"submitted_at", "null"}});
  const std::string now = Now();
  // Comment ids count separately from review ids and follow the order of the comments in the
  // request.
  const runtime::ConstRecord first = server->store().Get(twin::kRegReviewComment, "8200001");
  const runtime::ConstRecord second = server->store().Get(twin::kRegReviewComment, "8200002");
  ASSERT_TRUE(first && second);
  // The original_ fields begin as copies of the current anchor. The side defaults to RIGHT, but
  // start_side stays null even though a start_line was given.
  CheckAll(json::Value(*first),
           {{"id", "8200001"},
            {"node_id", q("PRRC_UHVsbFJlcXVlc3RSZXZpZXdDb21tZW50ODIwMDAwMQ")},
            {"pull_request_review_id", "9100001"},
            {"pull_request_review_url", q(kPull42 + "/reviews/9100001")},
            {"url", q(kRepoAPI + "/pulls/comments/8200001")},
            {"html_url", q("https://example.com/tb-owner/tb-repo/pull/42#discussion_r8200001")},
            {"diff_hunk", q(kPatch)},
            {"commit_id", q("h42")},
            {"original_commit_id", q("h42")},
            {"line", "3"},
            {"original_line", "3"},
            {"start_line", "1"},
            {"original_start_line", "1"},
            {"position", "null"},
            {"original_position", "null"},
            {"side", q("RIGHT")},
            {"start_side", "null"},
            {"in_reply_to_id", "null"},
            {"created_at", q(now)},
            {"updated_at", q(now)},
            {"user.login", q("carol")},
            {"reactions", R"({"+1":0,"-1":0,"confused":0,"eyes":0,"heart":0,"hooray":0,"laugh":0,"rocket":0,)"
                          R"("total_count":0,"url":")" + kRepoAPI + R"(/pulls/comments/8200001/reactions"})"}});
  CheckAll(json::Value(*second), {{"position", "2"}, {"original_position", "2"}, {"line", "null"},
                                  {"side", q("LEFT")}, {"start_side", q("RIGHT")}});
  // Asked with contains because Dig gives null for a missing member too. A comment placed by
  // position gets no original_line at all.
  EXPECT_FALSE(second->contains("original_line"));
  EXPECT_FALSE(second->contains("original_start_line"));
  const auto [events, next] = server->egress().EventsSince(0);
  // The review and its two comments produce a single event. Its action is "created", where a
  // submitted review reports "submitted".
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Enc(At(events[0].Payload, "action")), q("created"));
  EXPECT_EQ(Enc(At(events[0].Payload, "id")), q("evt_1"));

  // The review and its comments are the author's alone while pending.
  const std::string comments = "/repos/tb-owner/tb-repo/pulls/42/reviews/9100001/comments";
  // The author is recognized whatever the case of the login in the header.
  EXPECT_EQ(Ids(List("", "carol")), "[9100001]");
  EXPECT_EQ(Ids(List("", "CAROL")), "[9100001]");
  // Even the owner of the repository does not see someone else's pending review. The list leaves
  // it out without a hint, and the direct addresses below answer 404 rather than 403.
  EXPECT_EQ(Ids(List("", "")), "[]");
  EXPECT_EQ(Get("/repos/tb-owner/tb-repo/pulls/42/reviews/9100001", as("")).status, 404);
  EXPECT_EQ(Get(comments, as("rev")).status, 404);
  const Answer own = Get("/repos/tb-owner/tb-repo/pulls/42/reviews/9100001", as("carol"));
  ASSERT_EQ(own.status, 200) << own.body;
  CheckAll(own.json, {{"state", q("PENDING")}, {"submitted_at", "null"}, {"node_id", Enc(Dig(a.json, "node_id"))}});
  // The "full" media type adds the text and HTML forms next to the body. The text keeps the angle
  // brackets, and the HTML form escapes them and wraps the whole in a paragraph.
  const Answer listed = Get(comments, as("carol", "application/vnd.github.full+json"));
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.array().size(), 2u);
  CheckAll(listed.json, {{"0.id", "8200001"},
                         {"0.diff_hunk", q(kPatch)},
                         {"0.body_text", q("c <b>")},
                         {"0.body_html", q("<p>c &lt;b&gt;</p>")},
                         {"0.user.login", q("carol")},
                         {"0.user.id", "9"},
                         {"0.user.node_id", Enc(Dig(a.json, "user.node_id"))},
                         {"0.reactions.total_count", "0"},
                         {"0.subject_type", q("line")},
                         {"1.id", "8200002"},
                         {"1.original_line", "null"}});
}

// ---- the review list ----------------------------------------------------------------

TEST_F(Reviews, ListChoosesOrdersAndShowsPendingToTheAuthorAlone) {
  // Left without its closing quote on purpose: each review below closes the string itself, so a
  // suffix such as "/" can be put in first.
  const std::string url = R"("pull_request_url":")" + kPull42;
  Review("9", R"({"id":9,"state":"APPROVED","submitted_at":"2026-01-03T00:00:00Z",)" + url + R"("})");
  // The trailing slash must not keep the address from matching.
  Review("10", R"({"id":10,"submitted_at":"2026-01-01T00:00:00Z",)" + url + R"(/"})");
  Review("5", R"({"id":5,)" + url + R"("})");
  // A time that cannot be parsed counts as no time, so this row is sorted by its id along with 5.
  Review("7", R"({"id":7,"submitted_at":"bad",)" + url + R"("})");
  // Has neither an id nor a numeric key, so it is listed with id 0. It belongs here through its
  // number together with the repository name, which matches ignoring case.
  Review("x", R"({"pull_number":42,"repository_full_name":"TB-Owner/tb-repo","submitted_at":"2026-01-02T00:00:00Z"})");
  Review("14", R"({"id":14,"state":"pending","user":"Carol",)" + url + R"("})");
  // Pending, but its user has no login. Nobody can be recognized as the author, so it appears in
  // neither of the lists below.
  Review("15", R"({"id":15,"state":"PENDING","user":{"name":"nobody"},)" + url + R"("})");
  // Not this pull request's.
  Review("11", R"({"id":11,"pull_number":42,"repository_full_name":"other/repo"})");
  // The address ends in 420. Comparing just the beginning with .../pulls/42 would wrongly take it
  // in.
  Review("12", R"({"id":12,"pull_request_url":")" + kPull42 + R"(0"})");
  // This row does appear in the lists below: its html_url ends in pull/42 and pull_number agrees,
  // although the path names x/y.
  Review("13", R"({"id":13,"html_url":"https://example.com/x/y/pull/42","pull_number":42})");
  // The html_url points at pull request 41 and outweighs the pull_number of 42, so the row is left
  // out.
  Review("16", R"({"id":16,"html_url":")" + kRepoAPI + R"(/pulls/41#r","pull_number":42})");
  // Nothing but an html_url ties this row to 42. The part after # is ignored for that, and the row
  // is listed.
  Review("17", R"({"id":17,"html_url":")" + kPull42 + R"(#pullrequestreview-17"})");

  // Timed rows by time, untimed by id, the two merged by the row test.
  EXPECT_EQ(Ids(List()), "[5,7,10,0,9,13,17]");
  // Carol gets one row more, her own 14, placed by its id between 13 and 17 since it has no
  // submission time.
  EXPECT_EQ(Ids(List("", "carol")), "[5,7,10,0,9,13,14,17]");
  const Answer pending = List("", "carol");
  // The stored state "pending" is shown in upper case here. The user was stored as the bare text
  // "Carol": that spelling stays as the login, and the id 9 comes from the user record.
  CheckAll(pending.json, {{"6.state", q("PENDING")}, {"6.submitted_at", "null"}, {"6.user.login", q("Carol")},
                          {"6.user.id", "9"}, {"6.user.node_id", q("U_kgDO9")}});
  // With submission times only, the earliest first whatever the keys.
  SetUp();
  // These three have no id member, so the ids in the result come from their keys.
  Review("1", R"({"submitted_at":"2026-01-09T00:00:00Z",)" + url + R"("})");
  // Midnight at +05:00 is 19:00 UTC on the 7th, which is before review 3. Comparing the texts or
  // ignoring the offset would not put it first.
  Review("2", R"({"submitted_at":"2026-01-08T00:00:00+05:00",)" + url + R"("})");
  Review("3", R"({"submitted_at":"2026-01-08T00:00:00Z",)" + url + R"("})");
  EXPECT_EQ(Ids(List()), "[2,3,1]");
}

TEST_F(Reviews, ListPagesAndLinks) {
  // One more than the default page size of 30, so the plain list already has a second page. None
  // has a time, so they are ordered by id as numbers: with ten to a page, the second begins at 11.
  for (int i = 1; i <= 31; ++i)
    Review(std::to_string(i), R"({"id":)" + std::to_string(i) + R"(,"pull_request_url":")" + kPull42 + R"("})");
  const std::string base = "<" + kPull42 + "/reviews?page=";
  // per_page appears in the links only if the query had it, and then as the value in effect: "abc"
  // and -5 both become 30. A page of 0 means the first. Links come in the order prev, next, last,
  // first, and those that do not apply are left out.
  struct Case {
    std::string query;
    size_t rows;
    std::string first, link;
  } cases[] = {
      {"", 30, "1", base + "2>; rel=\"next\", " + base + "2>; rel=\"last\""},
      {"?page=2", 1, "31", base + "1>; rel=\"prev\", " + base + "1>; rel=\"first\""},
      {"?page=3", 0, "", base + "2>; rel=\"prev\", " + base + "1>; rel=\"first\""},
      {"?page=9223372036854775807", 0, "", ""},  // links checked below
      {"?per_page=abc&page=0", 30, "1", base + "2&per_page=30>; rel=\"next\", " + base + "2&per_page=30>; rel=\"last\""},
      {"?per_page=10&page=%202%20", 10, "11",
       base + "1&per_page=10>; rel=\"prev\", " + base + "3&per_page=10>; rel=\"next\", " + base +
           "4&per_page=10>; rel=\"last\", " + base + "1&per_page=10>; rel=\"first\""},
      {"?per_page=1000", 31, "1", ""},
      {"?per_page=-5", 30, "1", base + "2&per_page=30>; rel=\"next\", " + base + "2&per_page=30>; rel=\"last\""},
  };
  for (const Case& k : cases) {
    const Answer a = List(k.query);
    ASSERT_EQ(a.status, 200) << k.query;
    EXPECT_EQ(a.array().size(), k.rows) << k.query;
    if (k.rows) {
      EXPECT_EQ(Enc(Dig(a.json, "0.id")), k.first) << k.query;
    }
    // The greatest page number is left out of the exact comparison and looked at below.
    if (k.query.find("922337") == std::string::npos) {
      EXPECT_EQ(a.header("Link"), k.link) << k.query;
    }
  }
  // Multiplying this page by the page size does not fit into 64 bits. The answer must still be an
  // empty page, as the table requires, with a link back.
  EXPECT_NE(List("?page=9223372036854775807").header("Link").find("rel=\"prev\""), std::string::npos);
  // A single page carries no Link, whatever page says; an empty list is [].
  Put(twin::kRegPullRequest, "tb-owner/tb-repo#1", R"({"number":1})");
  // Page 4 of nothing: with no rows there is no page to go back to, so no prev link is given
  // either.
  const Answer empty = Get("/repos/tb-owner/tb-repo/pulls/1/reviews?page=4");
  EXPECT_EQ(empty.body, "[]\n");
  EXPECT_FALSE(empty.has("Link"));

  // Any page alone is the same rows as the whole list cut.
  const json::Array all = List("?per_page=100").array();
  // The upper bound runs past the last page for each size, so empty pages are covered too: with 7
  // to a page, five pages have rows and the loop goes on to a sixth.
  for (int perPage : {1, 4, 7, 30})
    for (int page = 1; page <= 32 / perPage + 2; ++page) {
      json::Array want;
      // Page 2 of size 7 takes the indexes 7 to 13. The check against the size of the whole list
      // shortens the last page.
      for (size_t i = static_cast<size_t>((page - 1) * perPage); i < all.size() && i < static_cast<size_t>(page * perPage); ++i)
        want.push_back(all[i]);
      const std::string query = "?per_page=" + std::to_string(perPage) + "&page=" + std::to_string(page);
      EXPECT_EQ(List(query).body, Enc(json::Value(want)) + "\n") << query;
    }
}

TEST_F(Reviews, ListBodyFormsAndDefaults) {
  // Each gap here tests one default: no state, no submission time but a creation time, an empty
  // commit and a user given as plain text.
  Review("3", R"({"id":3,"body":"ok","user":"rev","commit_id":"","created_at":"2026-01-01T00:00:00Z",)"
              R"("pull_request_url":")" + kPull42 + R"("})");
  // Brings its own body_text beside an empty body, its own node id and half of the links. Stored
  // values have to win over derived ones.
  Review("4", R"({"id":4,"body":"","body_text":"T","_links":{"html":{"href":"H"}},"node_id":"N",)"
              R"("pull_request_url":")" + kPull42 + R"("})");
  // Without a media type just the body is sent; html or text replaces it, and the type name is
  // matched ignoring case. If text and full are both named, all three forms are sent. The stored
  // "T" is used as the text form instead of the empty body, and an empty body gives empty HTML,
  // without a paragraph.
  struct Case {
    std::string accept;
    std::string row3, row4;  // body, body_text, body_html of each row
  } cases[] = {
      {"", R"("ok"|null|null)", R"(""|null|null)"},
      {"application/vnd.github.html+json", R"(null|null|"<p>ok</p>")", R"(null|null|"")"},
      {"application/vnd.github.TEXT+json", R"(null|"ok"|null)", R"(null|"T"|null)"},
      {"application/vnd.github.text+json, application/vnd.github.full+json", R"("ok"|"ok"|"<p>ok</p>")",
       R"(""|"T"|"")"},
  };
  for (const Case& k : cases) {
    const Answer a = List("", "", k.accept);
    ASSERT_EQ(a.array().size(), 2u) << a.body;
    for (size_t i = 0; i < 2; ++i) {
      const json::Value& row = a.array()[i];
      // Joining the three forms checks at once which are there and which are not, as a missing one
      // reads as null.
      EXPECT_EQ(Enc(Dig(row, "body")) + "|" + Enc(Dig(row, "body_text")) + "|" + Enc(Dig(row, "body_html")),
                i == 0 ? k.row3 : k.row4)
          << k.accept;
    }
  }
  const Answer a = List();
  // The creation time stands in for the missing submission time, and the empty commit turns into
  // null. The list gives the association as NONE when none is stored, even though rev is a
  // collaborator; reading a single review works it out. In review 4 the stored html link is kept
  // and the pull request link added.
  CheckAll(a.json, {{"0.state", q("COMMENTED")},
                    {"0.submitted_at", q("2026-01-01T00:00:00Z")},
                    {"0.commit_id", "null"},
                    {"0.node_id", q("PRR_kwDO3")},
                    {"0.author_association", q("NONE")},
                    {"0.html_url", q("https://example.com/tb-owner/tb-repo/pull/42#pullrequestreview-3")},
                    {"0.user.login", q("rev")},
                    {"0.user.name", q("Rev")},
                    {"0.user.avatar_url", q("https://avatars.example.com/u/7?v=4")},
                    {"0.user.user_view_type", q("public")},
                    {"1.node_id", q("N")},
                    {"1.submitted_at", "null"},
                    {"1.user", "null"},
                    {"1._links", R"({"html":{"href":"H"},"pull_request":{"href":")" + kPull42 + R"("}})"}});
}

TEST_F(Reviews, NotFoundAnswersAndPrivateRepositories) {
  const std::string listDocs = "https://docs.example.com/rest/pulls/reviews#list-reviews-for-a-pull-request";
  // An unknown repository, zero, letters and an unused number must be indistinguishable to the
  // caller.
  for (const char* path : {"/repos/tb-owner/nothing/pulls/42/reviews", "/repos/tb-owner/tb-repo/pulls/0/reviews",
                           "/repos/tb-owner/tb-repo/pulls/x/reviews", "/repos/tb-owner/tb-repo/pulls/99/reviews"}) {
    const Answer a = Get(path);
    EXPECT_EQ(a.status, 404) << path;
    // This 404 repeats the documentation address under "url", a member that the one for a single
    // review does not have.
    EXPECT_EQ(a.body, R"({"documentation_url":")" + listDocs + R"(","message":"Not Found","status":"404","url":")" +
                          listDocs + "\"}\n")
        << path;
  }
  // A leading plus sign is accepted and still means 42.
  EXPECT_EQ(Get("/repos/tb-owner/tb-repo/pulls/+42/reviews").status, 200);

  // A private repository hides every review read, and the create, from a
  // stranger; its collaborators and owner read on.
  Put(twin::kRegRepository, "tb-owner/tb-repo",
      R"({"full_name":"tb-owner/tb-repo","private":true,"owner":{"login":"tb-owner"},"collaborators":["rev"]})");
  // The review and its comment have to exist. Otherwise the 404 for carol would say nothing about
  // privacy, as it would be the answer to anyone.
  Review("5", R"({"id":5,"pull_request_url":")" + kPull42 + R"("})");
  Put(twin::kRegReviewComment, "1", R"({"id":1,"pull_request_review_id":5})");
  for (const char* path : {"/repos/tb-owner/tb-repo/pulls/42/reviews", "/repos/tb-owner/tb-repo/pulls/42/reviews/5",
                           "/repos/tb-owner/tb-repo/pulls/42/reviews/5/comments"}) {
    // carol is a known user and still gets 404, not 403, so the answer does not reveal that the
    // repository exists.
    EXPECT_EQ(Get(path, as("carol")).status, 404) << path;
    EXPECT_EQ(Get(path, as("rev")).status, 200) << path;
    EXPECT_EQ(Get(path, as("")).status, 200) << path;
  }
  EXPECT_EQ(Create(R"({"event":"COMMENT","body":"x"})", "carol").status, 404);
}

// ---- one review ---------------------------------------------------------------------

TEST_F(Reviews, GetOneReview) {
  Review("7", R"({"id":7,"state":"APPROVED","user":"rev","body":"b","pull_request_url":")" + kPull42 + R"("})");
  Review("8", R"({"id":8,"user":{"login":"carol"},"body_text":null,"commit_id":5,"pull_number":42})");
  // The key is x and the id 9, so the review has to be found by its id member and not by its key.
  Review("x", R"({"id":9,"state":"pending","user":{"login":"zed"},"html_url":"https://example.com/tb-owner/tb-repo/pull/42"})");
  Review("10", R"({"id":10,"pull_request_url":")" + kRepoAPI + R"(/pulls/420"})");
  const std::string one = "/repos/tb-owner/tb-repo/pulls/42/reviews/";
  // Leading zeros are dropped: 007 finds review 7.
  const Answer a = Get(one + "007");
  ASSERT_EQ(a.status, 200) << a.body;
  // With no submission time stored, a review that is not pending reports the time of the request.
  // The user was stored as plain text and is replaced by the complete user record, and the
  // association is worked out from the repository's collaborators.
  CheckAll(a.json, {{"id", "7"},
                    {"node_id", q("PRR_7")},
                    {"state", q("APPROVED")},
                    {"submitted_at", q(Now())},  // none stored: the request's time
                    {"user", Enc(json::Value(*server->store().Get(twin::kRegUser, "rev")))},
                    {"author_association", q("COLLABORATOR")},
                    {"commit_id", "null"},
                    {"body_text", "null"}});
  // The owner can read this review although carol wrote it. It is hidden by its stored state, and
  // here there is none; PENDING is merely what is shown in its place.
  const Answer b = Get(one + "8", as("", "application/vnd.github.text+json;application/vnd.github.html+json"));
  ASSERT_EQ(b.status, 200) << b.body;
  // A user stored as an object is returned as it is, without carol's id from the user record. A
  // missing body still gives an empty paragraph, where the list gives empty HTML for an empty
  // body.
  CheckAll(b.json, {{"state", q("PENDING")},  // none stored
                    {"submitted_at", "null"},
                    {"commit_id", "5"},
                    {"body_text", "null"},
                    {"body_html", q("<p></p>")},
                    {"author_association", q("NONE")},
                    {"user", R"({"login":"carol"})"}});
  // A stored lower-case "pending" is pending to everyone but its author.
  EXPECT_EQ(Get(one + "9").status, 404);
  const Answer c = Get(one + "9", as("zed"));
  EXPECT_EQ(c.status, 404);  // zed names no user: no caller login
  // Once the user record exists, the same header is accepted as the author and the review appears.
  // The header alone is not enough.
  Put(twin::kRegUser, "zed", R"({"login":"zed"})");
  const Answer d = Get(one + "9", as("zed"));
  ASSERT_EQ(d.status, 200) << d.body;
  // The state is returned in its stored spelling, while the list puts it in upper case.
  EXPECT_EQ(Enc(Dig(d.json, "state")), q("pending"));
  EXPECT_EQ(Enc(Dig(d.json, "author_association")), q("NONE"));
  const std::string getDocs = "https://docs.example.com/rest/pulls/reviews#get-a-review-for-a-pull-request";
  // Review 10 exists but belongs to pull request 420, and review 7 exists but is asked for under
  // 41. Both answer like an id that is not there.
  for (const std::string& path : std::vector<std::string>{one + "10", "/repos/tb-owner/tb-repo/pulls/41/reviews/7",
                                                          one + "abc", one + "99",
                                                          "/repos/tb-owner/tb-repo/pulls/x/reviews/7"}) {
    const Answer e = Get(path);
    EXPECT_EQ(e.status, 404) << path;
    EXPECT_EQ(e.body, R"({"documentation_url":")" + getDocs + R"(","message":"Not Found","status":"404"})" "\n");
  }
}

// ---- a review's comments -------------------------------------------------------------

TEST_F(Reviews, ReviewCommentsPagesUsersAndRollups) {
  Review("5", R"({"id":5,"user":{"login":"rev"},"pull_request_url":")" + kPull42 + R"("})");
  // An explicit null user is kept as null, unlike a missing one. The body holds the characters
  // that the HTML form must escape.
  Put(twin::kRegReviewComment, "b", R"({"id":2,"pull_request_review_id":5,"user":null,"body":"a<b & 'c'"})");
  // Shares the id 2 with the comment above, so the order of the two is decided by their keys, a
  // before b. The review is named by the text "5" and must still match the number.
  Put(twin::kRegReviewComment, "a", R"({"id":2,"pull_request_review_id":"5","position":5,"in_reply_to_id":"x",)"
                                    R"("reactions":{"+1":2,"total_count":2,"url":"","custom":"4"}})");
  // Without an id member the numeric key 77 serves as the id and places the comment last.
  Put(twin::kRegReviewComment, "77", R"({"pull_request_review_id":5,"user":{"login":"Rev","id":3},"start_side":7})");
  Put(twin::kRegReviewComment, "other", R"({"id":1,"pull_request_review_id":6})");
  const std::string path = "/repos/tb-owner/tb-repo/pulls/42/reviews/5/comments";
  const Answer all = Get(path, as("", "application/vnd.github.full+json"));
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(Enc(Dig(all.json, "0.node_id")) + Enc(Dig(all.json, "1.node_id")) + Enc(Dig(all.json, "2.id")),
            q("PRRC_a") + q("PRRC_b") + "77");
  // A comment with no user takes that of the review, completed from the user record. The
  // unreadable in_reply_to_id "x" becomes 0, and the missing reaction counts are filled with 0.
  // The extra count "4" is kept as a number, and the empty reactions url is replaced by a derived
  // one.
  CheckAll(all.json, {{"0.user.login", q("rev")},  // the review's
                      {"0.user.id", "7"},
                      {"0.user.node_id", q("U_rev")},
                      {"0.position", "5"},
                      {"0.original_position", "5"},
                      {"0.line", "null"},
                      {"0.in_reply_to_id", "0"},
                      {"0.reactions", R"({"+1":2,"-1":0,"confused":0,"custom":4,"eyes":0,"heart":0,"hooray":0,)"
                                      R"("laugh":0,"rocket":0,"total_count":2,"url":")" + kRepoAPI +
                                          R"(/pulls/comments/2/reactions"})"},
                      {"0.pull_request_review_id", "5"},
                      {"0.created_at", q(Now())},
                      {"1.user", "null"},
                      {"1.body_html", q("<p>a&lt;b &amp; &#39;c&#39;</p>")},
                      {"1.in_reply_to_id", "null"},
                      {"2.user.login", q("Rev")},  // not completed from "rev"
                      {"2.user.id", "3"},
                      {"2.user.name", "null"},
                      {"2.user.gravatar_id", q("")},
                      {"2.start_side", "7"},
                      {"2.side", q("RIGHT")}});
  // In the table a missing in_reply_to_id and a null look the same, so its presence is checked
  // separately.
  EXPECT_TRUE(Dig(all.json, "0").get_object().contains("in_reply_to_id"));
  EXPECT_FALSE(Dig(all.json, "1").get_object().contains("in_reply_to_id"));

  // In these links per_page stands before page, the reverse of the review list.
  const std::string base = "<" + kPull42 + "/reviews/5/comments?per_page=2&page=";
  // The order here is first, prev, next, last, again not that of the review list. Beyond the end,
  // prev is simply the page before: page 5 points to 4 although there are two pages. If everything
  // fits on one page there is no Link, whichever page was asked for, and 0 or text as a size falls
  // back to the default.
  struct Case {
    std::string query;
    size_t rows;
    std::string link;
  } cases[] = {
      {"?per_page=2", 2, base + "2>; rel=\"next\", " + base + "2>; rel=\"last\""},
      {"?per_page=2&page=2", 1, base + "1>; rel=\"first\", " + base + "1>; rel=\"prev\""},
      {"?per_page=2&page=5", 0, base + "1>; rel=\"first\", " + base + "4>; rel=\"prev\""},
      {"?per_page=3&page=2", 0, ""},
      {"?per_page=0", 3, ""},
      {"?per_page=abc&page=-1", 3, ""},
  };
  for (const Case& k : cases) {
    const Answer a = Get(path + k.query);
    EXPECT_EQ(a.array().size(), k.rows) << k.query;
    EXPECT_EQ(a.header("Link"), k.link) << k.query;
  }
  // A review without comments; a review that names another pull request.
  Review("6", R"({"id":6})");
  // Overwrites the comment that pointed at review 6, so that the list below is empty for want of
  // comments.
  Put(twin::kRegReviewComment, "other", R"({"id":1})");
  EXPECT_EQ(Get("/repos/tb-owner/tb-repo/pulls/43/reviews/6/comments").body, "[]\n");
  EXPECT_EQ(Get("/repos/tb-owner/tb-repo/pulls/43/reviews/5/comments").status, 404);
  EXPECT_EQ(Get("/repos/tb-owner/tb-repo/pulls/42/reviews/99/comments").status, 404);
}

}  // namespace
