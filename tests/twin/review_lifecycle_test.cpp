// Changing existing reviews through the twin's own request road on a small
// world: submitting a pending review, editing a review's body, deleting a
// pending review with its comments, and dismissing a review. Every refusal
// of the four answers alone and leaves the world as it was; only a review's
// author submits, edits or deletes it, and dismissing needs push standing.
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

// Strings at namespace scope in one file are initialised from top to bottom, so kRepoAPI has to
// stay above kPull42, and kDocs above the four addresses built from it. Moved below its user, a
// base string would be read before it was constructed.
const std::string kRepoAPI = "https://api.example.com/repos/tb-owner/tb-repo";
const std::string kPull42 = kRepoAPI + "/pulls/42";
const std::string kHTML1 = "https://example.com/tb-owner/tb-repo/pull/42#pullrequestreview-1";
const std::string kDocs = "https://docs.example.com/rest/pulls/reviews#";
const std::string kSubmitDocs = kDocs + "submit-a-review-for-a-pull-request";
const std::string kEditDocs = kDocs + "update-a-review-for-a-pull-request";
const std::string kDeleteDocs = kDocs + "delete-a-pending-review-for-a-pull-request";
const std::string kDismissDocs = kDocs + "dismiss-a-review-for-a-pull-request";

// Gives the JSON spelling of a text, quotes and escapes included, because expected values are
// compared as encoded JSON. A text is therefore written q("h42"), while numbers, null and false
// stand bare in the tables.
std::string q(const std::string& s) { return json::StringLiteral(s); }

// A public repository owned by tb-owner, with rev (a collaborator text) and
// reader (a read-only collaborator object); carol is a stranger. Pull
// request 42 is rev's. Reviews: 1 carol's pending, 2 carol's approval, 3 a
// pending one without author, 4 carol's pending one of pull request 43,
// 5 carol's approval that names no pull request.
class ReviewLifecycle : public PullsWorld {
 protected:
  ReviewLifecycle() : PullsWorld({.preserveServiceURLs = true}) {}

  // Runs before each test, so no test sees what another changed. The records go straight into the
  // registers rather than through requests, which lets them hold mixed spellings and gaps that the
  // tests rely on.
  void SetUp() override {
    PullsWorld::SetUp();
    // The same login and id stand under two keys, member and tb-owner. Calls sent without an actor
    // header are answered as tb-owner with id 1038 in the tests below.
    Put(twin::kRegUser, "member", R"({"login":"tb-owner","id":1038})");
    Put(twin::kRegUser, "tb-owner", R"({"login":"tb-owner","id":1038})");
    Put(twin::kRegUser, "rev", R"({"login":"rev","id":7})");
    Put(twin::kRegUser, "carol", R"({"login":"carol","id":9})");
    Put(twin::kRegUser, "reader", R"({"login":"reader","id":11})");
    // Collaborators come in two shapes on purpose. The plain text rev is enough to dismiss a
    // review, while reader, an object with read permission, gets 403 for the same call.
    Put(twin::kRegRepository, "tb-owner/tb-repo",
        R"({"full_name":"tb-owner/tb-repo","owner":{"login":"tb-owner"},)"
        R"("collaborators":["rev",{"login":"reader","permission":"read"}]})");
    // Four shapes of request in one list: a login in other case, an object with a login, a plain
    // login, and an object without a login. When carol submits, the first two must go and the last
    // two must stay. The head sha h42 is what a submitted review without a commit receives.
    Put(twin::kRegPullRequest, "tb-owner/tb-repo#42",
        R"({"number":42,"user":{"login":"rev"},"head":{"sha":"h42"},"base":{"repo":{"full_name":"tb-owner/tb-repo"}},)"
        R"("requested_reviewers":["Carol",{"login":"CAROL"},"rev",{"id":1}]})");
    Put(twin::kRegPullRequest, "tb-owner/tb-repo#43", R"({"number":43,"user":{"login":"tb-owner"}})");
    // The state is in lower case here and in upper case in reviews 3 and 4, yet submitting and
    // deleting must treat both as pending. There is no commit_id and no submitted_at, so the
    // submit test can see them being filled in.
    Put(twin::kRegReview, "1",
        R"({"id":1,"state":"pending","user":{"login":"carol"},"body":"draft","pull_request_url":")" + kPull42 +
            R"("})");
    // Already submitted, with a fixed time, a commit and a body_text, so the edit and dismiss
    // tests can tell kept fields from rewritten ones.
    Put(twin::kRegReview, "2",
        R"({"id":2,"state":"approved","user":{"login":"carol"},"body":"fine","body_text":"fine",)"
        R"("submitted_at":"2026-01-01T00:00:00Z","commit_id":"h42","pull_request_url":")" + kPull42 + R"("})");
    // The link ends in a slash and must still match pull request 42. With no user stored, access
    // turns on standing instead: reader gets 403, where a stranger to carol's reviews gets 404.
    Put(twin::kRegReview, "3", R"({"id":3,"state":"PENDING","pull_request_url":")" + kPull42 + R"(/"})");
    // Exists, but under pull request 43. Asking for it below 42 must give 404, which shows that
    // the review id alone does not find a review.
    Put(twin::kRegReview, "4",
        R"({"id":4,"state":"PENDING","user":{"login":"carol"},"pull_request_url":")" + kRepoAPI + R"(/pulls/43"})");
    Put(twin::kRegReview, "5", R"({"id":5,"state":"APPROVED","user":{"login":"carol"}})");
    // c1 holds the review id as a number and c2 holds it as a text while naming pull request 43;
    // deleting review 1 must take both. c3 belongs to review 2 and shows that the deletion stops
    // there.
    Put(twin::kRegReviewComment, "c1", R"({"id":11,"pull_request_review_id":1,"pull_request_url":")" + kPull42 + R"("})");
    Put(twin::kRegReviewComment, "c2",
        R"({"id":12,"pull_request_review_id":"1","pull_request_url":")" + kRepoAPI + R"(/pulls/43"})");
    Put(twin::kRegReviewComment, "c3", R"({"id":13,"pull_request_review_id":2})");
  }

  // The path is relative to pulls/, so "42/reviews/1" reaches review 1 of pull request 42. An
  // empty actor sends no header at all, which is how the tests speak as tb-owner.
  Answer Call(const std::string& method, const std::string& path, const std::string& body,
              const std::string& actor = "") {
    std::vector<std::pair<std::string, std::string>> h;
    if (!actor.empty()) h.push_back({"X-Velmor-Actor", actor});
    return Send(method, "/repos/tb-owner/tb-repo/pulls/" + path, body, h);
  }
  // This helper and the three after it are fixed to pull request 42. The refusal table uses Call
  // directly because it also needs wrong or malformed pull request numbers.
  Answer Submit(const std::string& id, const std::string& body, const std::string& actor = "") {
    return Call("POST", "42/reviews/" + id + "/events", body, actor);
  }
  Answer Edit(const std::string& id, const std::string& body, const std::string& actor = "") {
    return Call("PUT", "42/reviews/" + id, body, actor);
  }
  Answer Delete(const std::string& id, const std::string& actor = "") {
    return Call("DELETE", "42/reviews/" + id, "", actor);
  }
  Answer Dismiss(const std::string& id, const std::string& body, const std::string& actor = "") {
    return Call("PUT", "42/reviews/" + id + "/dismissals", body, actor);
  }
  // Reads the store without a request, so a test sees what was really kept and not what an answer
  // claims. A missing record comes back as JSON null, which the delete test uses to recognise a
  // removed one.
  json::Value Stored(std::string_view reg, const std::string& key) {
    const runtime::ConstRecord r = server->store().Get(reg, key);
    return r ? json::Value(*r) : json::Value(nullptr);
  }
  // Drops the fraction of a second, since the stamps written by requests are compared as text in
  // whole seconds. Tests read it after the call, so the clock must still show the second in which
  // the request was handled.
  std::string Now() {
    runtime::Instant t = Clock();
    t.nsec = 0;
    return runtime::FormatRFC3339(t);
  }
};

// {"message", "documentation_url", "status"} and, when given, "errors".
std::string Envelope(const std::string& message, const std::string& docs, int status, json::Value errors = nullptr) {
  json::Object o;
  o["message"] = message;
  o["documentation_url"] = docs;
  o["status"] = std::to_string(status);
  if (!errors.is_null()) o["errors"] = std::move(errors);
  return Enc(json::Value(std::move(o))) + "\n";
}
// For refused submissions only: errors is a list holding one plain sentence, and the documentation
// address is that of submitting.
std::string Unprocessable(const std::string& error) {
  return Envelope("Unprocessable Entity", kSubmitDocs, 422, json::Array{json::Value(error)});
}
// For refused dismissals only: errors holds an object with resource, field and code, unlike the
// plain sentence of a refused submission.
std::string FieldInvalid(const std::string& field, const std::string& code) {
  return Envelope("Validation Failed", kDismissDocs, 422,
                  json::Array{json::Value(json::Object{{"resource", "PullRequestReview"}, {"field", field},
                                                       {"code", code}})});
}

// Rows with two things wrong fix the order of the checks. Review 2 with event "nope" is answered
// for the event, not for being submitted already; review 999 asked by reader gives 404, not 403;
// review 1 dismissed with message 5 is answered for the message before the state. Reordering the
// checks in the handlers breaks these rows.
TEST_F(ReviewLifecycle, EveryRefusalAnswersAloneAndChangesNothing) {
  // Shared by six rows: no body, broken JSON, an empty object, and a body field that is empty, a
  // number or null. Broken JSON gets no answer of its own here, whereas a dismissal answers it
  // with 400. A body of blanks is not among them; the edit test shows it is accepted.
  const std::string editMissing = Envelope("Invalid request.\n\n\"body\" wasn't supplied.", kEditDocs, 422);
  // The path is relative to pulls/ and an empty actor means no header, as in Call. Aggregate
  // initialisation fills the fields by position, so their order must match the rows.
  struct Case {
    std::string method, path, body, actor;
    int status;
    // The whole expected body, not a fragment, so an added or missing field also fails the row.
    std::string want;
  } cases[] = {
      // submitting
      {"POST", "42/reviews/1/events", R"({"event":"APPROVE"})", "nobody", 401,
       Envelope("Bad credentials", kSubmitDocs, 401)},
      {"POST", "abc/reviews/1/events", "{}", "carol", 404, Envelope("Not Found", kSubmitDocs, 404)},
      {"POST", "99/reviews/1/events", "{}", "carol", 404, Envelope("Not Found", kSubmitDocs, 404)},
      {"POST", "42/reviews/x/events", "{}", "carol", 404, Envelope("Not Found", kSubmitDocs, 404)},
      {"POST", "42/reviews/999/events", "{}", "carol", 404, Envelope("Not Found", kSubmitDocs, 404)},
      {"POST", "42/reviews/4/events", "{}", "carol", 404, Envelope("Not Found", kSubmitDocs, 404)},
      {"POST", "42/reviews/1/events", R"({"event":"APPROVE"})", "", 404, Envelope("Not Found", kSubmitDocs, 404)},
      {"POST", "42/reviews/3/events", R"({"event":"APPROVE"})", "reader", 403,
       Envelope("Must have write access to repository.", kSubmitDocs, 403)},
      {"POST", "42/reviews/1/events", R"({"event":"approve"})", "carol", 422,
       Unprocessable("\"approve\" is not a valid event")},
      {"POST", "42/reviews/1/events", "{", "carol", 422, Unprocessable("\"\" is not a valid event")},
      {"POST", "42/reviews/1/events", R"({"event":5})", "carol", 422, Unprocessable("\"\" is not a valid event")},
      {"POST", "42/reviews/1/events", R"({"event":"COMMENT","body":" \n"})", "carol", 422,
       Unprocessable("Body can't be blank")},
      {"POST", "42/reviews/2/events", R"({"event":"APPROVE"})", "carol", 422,
       Unprocessable("Review has already been submitted")},
      {"POST", "42/reviews/2/events", R"({"event":"nope"})", "carol", 422,
       Unprocessable("\"nope\" is not a valid event")},
      // an authorless review is the submitter's, so rev's own pull request
      {"POST", "42/reviews/3/events", R"({"event":"APPROVE"})", "REV", 422,
       Unprocessable("Can not approve your own pull request")},
      {"POST", "42/reviews/3/events", R"({"event":"REQUEST_CHANGES","body":"no"})", "rev", 422,
       Unprocessable("Can not request changes on your own pull request")},
      // editing
      {"PUT", "42/reviews/2", R"({"body":"x"})", "nobody", 401, Envelope("Bad credentials", kEditDocs, 401)},
      {"PUT", "42/reviews/2", R"({"body":"x"})", "", 404, Envelope("Not Found", kEditDocs, 404)},
      {"PUT", "42/reviews/4", R"({"body":"x"})", "carol", 404, Envelope("Not Found", kEditDocs, 404)},
      {"PUT", "x/reviews/2", R"({"body":"x"})", "carol", 404, Envelope("Not Found", kEditDocs, 404)},
      {"PUT", "42/reviews/3", R"({"body":"x"})", "reader", 403,
       Envelope("Must have write access to repository.", kEditDocs, 403)},
      {"PUT", "42/reviews/2", "", "carol", 422, editMissing},
      {"PUT", "42/reviews/2", "{", "carol", 422, editMissing},
      {"PUT", "42/reviews/2", "{}", "carol", 422, editMissing},
      {"PUT", "42/reviews/2", R"({"body":""})", "carol", 422, editMissing},
      {"PUT", "42/reviews/2", R"({"body":5})", "carol", 422, editMissing},
      {"PUT", "42/reviews/2", R"({"body":null})", "carol", 422, editMissing},
      // deleting
      {"DELETE", "42/reviews/1", "", "nobody", 401, Envelope("Bad credentials", kDeleteDocs, 401)},
      {"DELETE", "42/reviews/1", "", "", 404, Envelope("Not Found", kDeleteDocs, 404)},
      {"DELETE", "42/reviews/4", "", "carol", 404, Envelope("Not Found", kDeleteDocs, 404)},
      {"DELETE", "7/reviews/1", "", "carol", 404, Envelope("Not Found", kDeleteDocs, 404)},
      {"DELETE", "42/reviews/3", "", "reader", 403,
       Envelope("Must have write access to repository.", kDeleteDocs, 403)},
      {"DELETE", "42/reviews/2", "", "carol", 422,
       Envelope("Can not delete a submitted review.", kDeleteDocs, 422)},
      // dismissing
      {"PUT", "042/reviews/2/dismissals", R"({"message":"m"})", "", 404, Envelope("Not Found", kDismissDocs, 404)},
      {"PUT", "42/reviews/999/dismissals", R"({"message":"m"})", "reader", 404,
       Envelope("Not Found", kDismissDocs, 404)},
      {"PUT", "42/reviews/4/dismissals", R"({"message":"m"})", "", 404, Envelope("Not Found", kDismissDocs, 404)},
      {"PUT", "42/reviews/5/dismissals", R"({"message":"m"})", "", 404, Envelope("Not Found", kDismissDocs, 404)},
      {"PUT", "42/reviews/2/dismissals", R"({"message":"m"})", "nobody", 401,
       Envelope("Bad credentials", kDismissDocs, 401)},
      {"PUT", "42/reviews/2/dismissals", R"({"message":"m"})", "reader", 403,
       Envelope("Must have write access to repository.", kDismissDocs, 403)},
      {"PUT", "42/reviews/2/dismissals", "{", "", 400,
       Envelope("Problems parsing JSON", "https://docs.example.com/rest", 400)},
      {"PUT", "42/reviews/2/dismissals", "[1]", "", 400,
       Envelope("Body should be a JSON object", "https://docs.example.com/rest", 400)},
      {"PUT", "42/reviews/2/dismissals", "", "", 422, FieldInvalid("message", "missing_field")},
      {"PUT", "42/reviews/2/dismissals", R"({"message":" \t"})", "", 422, FieldInvalid("message", "missing_field")},
      {"PUT", "42/reviews/1/dismissals", R"({"message":5})", "", 422, FieldInvalid("message", "missing_field")},
      {"PUT", "42/reviews/1/dismissals", R"({"message":"m"})", "", 422, FieldInvalid("state", "invalid")},
  };
  // Taken once, before the first row. The rows share one world without a reset, so a refusal that
  // changed something could also upset the rows after it.
  const std::string before = twin_test::WorldDump(*server);
  for (const Case& k : cases) {
    // Names the row in a failure message. The checks are EXPECT and not ASSERT, so one wrong row
    // does not hide the rest.
    const std::string what = k.method + " " + k.path + " " + k.body + " as " + k.actor;
    const Answer a = Call(k.method, k.path, k.body, k.actor);
    EXPECT_EQ(a.status, k.status) << what << " " << a.body;
    EXPECT_EQ(a.body, k.want) << what;
  }
  // Compares the world after the last row with the dump from before the first. A failure tells
  // what changed but not which row did it; to find that, compare inside the loop.
  EXPECT_EQ(twin_test::FirstDifference(before, twin_test::WorldDump(*server)), "");
}

// ---- submitting ---------------------------------------------------------------------

TEST_F(ReviewLifecycle, SubmitStoresTheDefaultsAndLeavesTheRequests) {
  // Blanks around the event are ignored, but its case is not: the refusal table rejects "approve".
  // An approval may come with a blank body, while the table shows COMMENT refused with one.
  const Answer a = Submit("1", R"({"event":" APPROVE ","body":"  "})", "carol");
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string now = Now();
  // Review 1 stored neither commit_id nor html_url. The commit is the head sha of pull request 42,
  // and the link is built from the repository, the pull request number and the review id.
  CheckAll(a.json, {{"id", "1"},
                    {"state", q("APPROVED")},
                    {"submitted_at", q(now)},
                    {"body", q("draft")},  // a blank body leaves it
                    {"node_id", q("MDE3OlB1bGxSZXF1ZXN0UmV2aWV3" "1")},
                    {"commit_id", q("h42")},
                    {"pull_request_url", q(kPull42)},
                    {"html_url", q(kHTML1)},
                    {"_links.html.href", q(kHTML1)},
                    {"_links.pull_request.href", q(kPull42)},
                    {"author_association", q("NONE")},
                    {"user.login", q("carol")},
                    {"user.id", "null"},  // the stored author alone, no user record
                    {"user.avatar_url", q("https://example.com/carol.png")},
                    {"user.url", q("https://api.example.com/users/carol")},
                    {"user.site_admin", "false"}});
  // The stored record must equal the answer in full, so the filled-in fields are written back and
  // not merely shown. Editing differs: its extra answer fields never reach the store.
  EXPECT_EQ(Enc(Stored(twin::kRegReview, "1")), Enc(a.json));
  // Carol's requests go whatever their case or shape, so "Carol" and {"login":"CAROL"} vanish
  // together. rev and the entry without a login remain in their old order, and the pull request
  // carries the same time as the submission.
  CheckAll(Stored(twin::kRegPullRequest, "tb-owner/tb-repo#42"),
           {{"requested_reviewers", R"(["rev",{"id":1}])"}, {"updated_at", q(now)}});

  // Submitted once only; now everyone sees it.
  EXPECT_EQ(Submit("1", R"({"event":"COMMENT","body":"again"})", "carol").body,
            Unprocessable("Review has already been submitted"));
  const Answer seen = Call("GET", "42/reviews/1", "", "rev");
  EXPECT_EQ(seen.status, 200) << seen.body;
  EXPECT_EQ(Enc(Dig(seen.json, "state")), q("APPROVED"));
}

// Review 3 has no user, so the submitter becomes its author. The call names no actor and is
// therefore tb-owner's, whose id 1038 comes with the login, unlike the null id of an author
// already stored.
TEST_F(ReviewLifecycle, AnAuthorlessReviewIsTheSubmitters) {
  const Answer a = Submit("3", R"({"event":"COMMENT","body":" ok "})");
  ASSERT_EQ(a.status, 200) << a.body;
  // The body keeps its outer blanks; they count only when deciding whether it is blank. The stored
  // link keeps its final slash too, so submitting does not rewrite a link that is already there.
  CheckAll(a.json, {{"state", q("COMMENTED")},
                    {"body", q(" ok ")},
                    {"pull_request_url", q(kPull42 + "/")},
                    {"user.login", q("tb-owner")},
                    {"user.id", "1038"},
                    {"user.node_id", q("MDQ6VXNlcj" "1038")},  // the prefix and the decimal id, as written
                    {"author_association", q("OWNER")}});
  // The owner asked nothing of this pull request: the requests stay.
  EXPECT_EQ(Enc(Dig(Stored(twin::kRegPullRequest, "tb-owner/tb-repo#42"), "requested_reviewers")),
            R"(["Carol",{"login":"CAROL"},"rev",{"id":1}])");
}

// ---- editing ------------------------------------------------------------------------

TEST_F(ReviewLifecycle, EditChangesTheBodyAlone) {
  // Read before the edit, as it becomes the base of the expected record further down.
  const json::Value before = Stored(twin::kRegReview, "2");
  const Answer a = Edit("2", R"({"body":"   ","state":"PENDING"})", "Carol");
  ASSERT_EQ(a.status, 200) << a.body;
  // The answer is shaped differently from the record: user.id 9 comes from carol's user record,
  // and body_text is null although the store still holds "fine". The state appears as stored, in
  // lower case.
  CheckAll(a.json, {{"id", "2"},
                    {"body", q("   ")},
                    {"state", q("approved")},
                    {"submitted_at", q("2026-01-01T00:00:00Z")},
                    {"node_id", q("PRR_kwDO2")},
                    {"body_text", "null"},
                    {"user.login", q("carol")},
                    {"user.id", "9"},
                    {"user.avatar_url", q("https://example.com/images/error/octocat_happy.gif")},
                    {"author_association", q("NONE")}});
  // The expected record is the old one with the body replaced. Any answer field that slipped into
  // the store, such as node_id or author_association, would make this comparison fail, as would a
  // lost body_text.
  json::Object want = before.get_object();
  want["body"] = "   ";
  EXPECT_EQ(Enc(Stored(twin::kRegReview, "2")), Enc(json::Value(want)));

  const Answer pending = Edit("1", R"({"body":"new"})", "carol");
  ASSERT_EQ(pending.status, 200) << pending.body;
  // Asks for the key itself, since a pending review must not carry submitted_at at all; a null
  // value would fail here.
  EXPECT_FALSE(pending.object().contains("submitted_at"));
  EXPECT_EQ(Enc(Dig(pending.json, "state")), q("pending"));
}

// ---- deleting -----------------------------------------------------------------------

TEST_F(ReviewLifecycle, DeleteTakesThePendingReviewAndEveryCommentOfIt) {
  const Answer a = Delete("1", "carol");
  ASSERT_EQ(a.status, 200) << a.body;
  // The answer describes the review that was just removed. Its state is shown as PENDING although
  // "pending" was stored, and commit_id stays null because deleting does not borrow the head sha
  // as submitting does.
  CheckAll(a.json, {{"id", "1"},
                    {"state", q("PENDING")},
                    {"body", q("draft")},
                    {"node_id", q(twin::legacyNodeID("PullRequestReview", 1))},
                    {"html_url", q(kHTML1)},
                    {"commit_id", "null"},
                    {"user.login", q("carol")},
                    {"user.id", "9"},
                    {"user.node_id", q(twin::legacyNodeID("User", 9))},
                    {"user.avatar_url", q("https://example.com/images/error/carol_happy.gif")},
                    {"author_association", q("NONE")}});
  EXPECT_TRUE(Stored(twin::kRegReview, "1").is_null());
  // Both comments point at review 1, one by the number 1 and one by the text "1", so the match
  // must accept either form.
  EXPECT_TRUE(Stored(twin::kRegReviewComment, "c1").is_null());
  EXPECT_TRUE(Stored(twin::kRegReviewComment, "c2").is_null());  // names another pull request
  EXPECT_FALSE(Stored(twin::kRegReviewComment, "c3").is_null());
  // A second deletion finds nothing and gives 404, not the 422 kept for submitted reviews. Listing
  // the comments of the removed review gives 404 as well, not an empty list.
  EXPECT_EQ(Delete("1", "carol").status, 404);
  EXPECT_EQ(Call("GET", "42/reviews/1/comments", "", "carol").status, 404);

  // An authorless one goes with a caller who may push, shown as its user.
  const Answer owner = Delete("3");
  ASSERT_EQ(owner.status, 200) << owner.body;
  CheckAll(owner.json, {{"user.login", q("tb-owner")}, {"author_association", q("OWNER")}});
}

// ---- dismissing ---------------------------------------------------------------------

TEST_F(ReviewLifecycle, DismissKeepsWhoWhenAndWhyOutOfTheAnswer) {
  // rev did not write review 2; push standing is enough to dismiss it. The blanks around the
  // message are there to show that it is stored untrimmed.
  const Answer a = Dismiss("2", R"({"message":" why "})", "rev");
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string now = Now();
  // Compares the whole body, so a leaked dismissal_message, dismissed_at or dismissed_by would
  // fail it. The expected text is parsed and encoded again so that both sides come from the same
  // encoder. The submission time, commit and body_text survive the dismissal.
  EXPECT_EQ(a.body, Enc(json::Value(Obj(
                        R"({"id":2,"node_id":"","user":{"login":"carol"},"body":"fine","state":"DISMISSED",)"
                        R"("commit_id":"h42","html_url":"https://example.com/tb-owner/tb-repo/pull/42#pullrequestreview-2",)"
                        R"("pull_request_url":")" + kPull42 + R"(","_links":{"html":{"href":)"
                        R"("https://example.com/tb-owner/tb-repo/pull/42#pullrequestreview-2"},)"
                        R"("pull_request":{"href":")" + kPull42 + R"("}},"author_association":"",)"
                        R"("submitted_at":"2026-01-01T00:00:00Z","body_text":"fine"})"))) + "\n");
  // The store does keep what the answer leaves out. dismissed_by holds just the id and login of
  // the caller, here 7 and rev, and the message is kept exactly as sent.
  CheckAll(Stored(twin::kRegReview, "2"), {{"state", q("DISMISSED")},
                                           {"dismissal_message", q(" why ")},
                                           {"dismissed_at", q(now)},
                                           {"dismissed_by", R"({"id":7,"login":"rev"})"}});
  EXPECT_EQ(Enc(Dig(Stored(twin::kRegPullRequest, "tb-owner/tb-repo#42"), "updated_at")), q(now));
  // A dismissed review cannot be dismissed again, and the refusal is the same one a pending review
  // gets: the state field is invalid.
  EXPECT_EQ(Dismiss("2", R"({"message":"again"})", "rev").body, FieldInvalid("state", "invalid"));
}

}  // namespace
