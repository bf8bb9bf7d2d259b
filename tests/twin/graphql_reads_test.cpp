// GraphQL reads through the twin's own request road: repository, viewer,
// one pull request and the pull request list, on the canonical world and on
// small worlds made for each rule.
#include "twin/graphql/graphql.hpp"
#include "twin/graphql/projections.hpp"
#include "twin/pulls_world.hpp"
#include "twin/registers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

using namespace pulls_test;

namespace {

// Adds quotes but no escaping, so the text must hold no quote or backslash. It serves both as an
// expected encoded JSON string and, in the paging test, as a string argument written into a query.
std::string q(const std::string& s) { return "\"" + s + "\""; }

// Fixture for the request tests. Queries travel as POST bodies to /graphql, so body parsing, actor
// lookup and projection are tested together, not the resolvers alone.
class Reads : public PullsWorld {
 protected:
  // The query is put into a JSON object and serialized, so quotes inside it are escaped there and
  // callers write plain GraphQL. An empty actor sends no actor header at all, which is a different
  // request from one with an empty header value.
  Answer Ask(const std::string& query, const std::string& actor = "") {
    json::Object body;
    body["query"] = query;
    std::vector<std::pair<std::string, std::string>> headers;
    if (!actor.empty()) headers.emplace_back("X-Velmor-Actor", actor);
    return Send("POST", "/graphql", json::ToString(body), headers);
  }
  // The numbers of a pull request list's nodes, blank-separated.
  std::string Numbers(const std::string& args, const std::string& actor = "") {
    // The arguments are pasted directly after the field name, so they must bring their own
    // parentheses. For no arguments the string must be empty, because GraphQL does not accept
    // "()".
    const Answer a = Ask("{ repository(owner: \"tb-owner\", name: \"tb-repo\") { pullRequests" + args +
                             " { nodes { number } } } }",
                         actor);
    const json::Value nodes = Dig(a.json, "data.repository.pullRequests.nodes");
    // When the list did not resolve to an array, the whole answer is returned in place of the
    // numbers, so the failed comparison prints the error that caused it.
    if (!nodes.is_array()) return a.body;
    std::string out;
    for (const auto& n : nodes.get_array()) out += (out.empty() ? "" : " ") + Enc(n.at("number"));
    return out;
  }
};

// What the official command-line client asks for `pr view`.
const char* const kPrView = R"(query PullRequestByNumber($owner: String!, $repo: String!, $pr_number: Int!) {
  repository(owner: $owner, name: $repo) {
    pullRequest(number: $pr_number) {
      id url number title state closed body author { login ... on User { id name } } isDraft maintainerCanModify
      mergeable additions deletions commitsCount: commits { totalCount } baseRefName headRefName
      headRepositoryOwner { id login ... on User { name } } headRepository { id name } isCrossRepository
      reviewRequests(first: 100) { nodes { requestedReviewer { __typename ... on User { login }
        ... on Team { organization { login } name slug } } } totalCount }
      reviews(first: 100) { nodes { id author { login } authorAssociation submittedAt body state } totalCount }
      assignees(first: 100) { nodes { id login name } totalCount }
      labels(first: 100) { nodes { id name description color } totalCount }
      milestone { number title description dueOn }
      comments(last: 1) { nodes { id author { login } body } totalCount }
      reactionGroups { content users { totalCount } }
      reviewDecision autoMergeRequest { mergeMethod } statusCheckRollup: commits(last: 1) { nodes { commit {
        oid statusCheckRollup { state } } } }
    }
  }
})";

TEST_F(Reads, PullRequestViewOnTheCanonicalWorld) {
  Canonical();
  json::Object body;
  body["query"] = kPrView;
  // The arguments go in the variables map, not in the query text, so this request also covers
  // variable binding and the declared String! and Int! types.
  body["variables"] = Obj(R"({"owner":"tb-owner","repo":"tb-repo","pr_number":41})");
  const Answer a = Send("POST", "/graphql", json::ToString(body));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Enc(Dig(a.json, "errors")), "null") << a.body;
  // The REST commit list of the same pull request gives the expected count for commitsCount, which
  // ties the two interfaces to one answer instead of to a constant.
  const Answer rest = Get("/repos/tb-owner/tb-repo/pulls/41/commits");
  const std::string p = "data.repository.pullRequest.";
  // Each pair is a dotted path, where a number picks a list element, and the encoded value
  // expected there. Expected objects have their keys in alphabetical order: author is asked as
  // login, id, name but compared as id, login, name. Field order in the answer is therefore not
  // tested here; the tests that compare whole bodies do that.
  CheckAll(a.json, {
      {p + "id", q("tb-pr-41-node-id")},
      {p + "url", q("https://example.com/tb-owner/tb-repo/pull/41")},
      {p + "state", q("OPEN")},
      {p + "closed", "false"},
      {p + "author", R"({"id":"tb-tb-contributor-node-id","login":"tb-contributor","name":null})"},
      {p + "isDraft", "false"},
      {p + "mergeable", q("MERGEABLE")},
      {p + "commitsCount.totalCount", std::to_string(rest.array().size())},
      {p + "baseRefName", q("tb-base-branch")},
      {p + "headRefName", q("tb-fix-pagination")},
      {p + "headRepositoryOwner.login", q("tb-owner")},
      {p + "headRepository.name", q("tb-repo")},
      {p + "isCrossRepository", "false"},
      {p + "reviewRequests", R"({"nodes":[{"requestedReviewer":{"__typename":"User","login":"tb-reviewer-login"}}],"totalCount":1})"},
      // tb-maintainer's review with its two line comments, and three comments.
      {p + "reviews.totalCount", "1"},
      {p + "assignees.nodes.0.login", q("tb-maintainer")},
      {p + "labels", R"({"nodes":[{"color":"d73a4a","description":"Something isn't working","id":"tb-label-bug-node-id","name":"bug"}],"totalCount":1})"},
      {p + "milestone", "null"},
      {p + "comments.totalCount", "3"},
      {p + "reactionGroups.0", R"({"content":"THUMBS_UP","users":{"totalCount":0}})"},
      {p + "reviewDecision", "null"},
      {p + "autoMergeRequest", "null"},
      {p + "statusCheckRollup.nodes.0.commit",
       R"({"oid":"a764a92a780c462d2f9da21248a5bee287937d58","statusCheckRollup":null})"},
  });
  // Pins the REST side as well. Without it, an empty list on both sides would agree and the count
  // check above would pass while showing nothing.
  ASSERT_EQ(rest.array().size(), 1u);
}

TEST_F(Reads, PullRequestListOnTheCanonicalWorld) {
  Canonical();
  const Answer a = Ask(
      "{ repository(owner: \"tb-owner\", name: \"tb-repo\") { pullRequests(first: 30, states: [OPEN], "
      "orderBy: {field: CREATED_AT, direction: DESC}) { totalCount nodes { number isDraft mergeable "
      "headRefName author { login } } pageInfo { hasNextPage endCursor } } } }");
  ASSERT_EQ(a.status, 200) << a.body;
  std::string got;
  const json::Value nodes = Dig(a.json, "data.repository.pullRequests.nodes");
  // Each row becomes one short piece of text, so a single comparison covers order, draft flag and
  // mergeability, and a failure shows the whole list. The draft, 43, is the one expected to answer
  // UNKNOWN.
  for (const auto& n : nodes.as_array()) {
    got += Enc(n.at("number")) + (n.at("isDraft").as_bool() ? " draft " : " ") + Enc(n.at("mergeable")) + "; ";
  }
  EXPECT_EQ(got, R"(44 "CONFLICTING"; 43 draft "UNKNOWN"; 42 "MERGEABLE"; 41 "MERGEABLE"; )");
  EXPECT_EQ(Enc(Dig(a.json, "data.repository.pullRequests.totalCount")), "4");
}

TEST_F(Reads, RepositoryAndViewerByActor) {
  Canonical();
  // The layout of this text matters: the expected error gives column 23, which is where
  // "repository" starts when counting from one. Any change before that word moves the column. The
  // owner is asked as "TB-Owner" so that the answer can show the stored spelling on success and
  // the asked spelling in the error message.
  const std::string doc =
      "{ viewer { login id } repository(owner: \"TB-Owner\", name: \"tb-repo\") { nameWithOwner viewerPermission "
      "owner { login ... on User { isViewer } } } }";
  // The wanted text is searched for within the body, not compared with all of it. That lets the
  // last case check only that the repository is null, while the others spell out nearly the entire
  // answer.
  struct Case {
    const char* actor;
    const char* want;
  } cases[] = {
      {"member",
       R"({"data":{"viewer":{"login":"tb-owner","id":"tb-tb-owner-node-id"},"repository":{"nameWithOwner":"tb-owner/tb-repo",)"
       R"("viewerPermission":"ADMIN","owner":{"login":"tb-owner","isViewer":true}}}})"},
      {"tb-reviewer-login",
       R"({"data":{"viewer":{"login":"tb-reviewer-login","id":"tb-tb-reviewer-login-node-id"},"repository":{)"
       R"("nameWithOwner":"tb-owner/tb-repo","viewerPermission":"WRITE","owner":{"login":"tb-owner","isViewer":false}}}})"},
      // A stranger to the private repository learns nothing of it.
      {"nobody",
       R"({"data":{"viewer":{"login":"nobody","id":null},"repository":null},"errors":[{"type":"NOT_FOUND",)"
       R"("path":["repository"],"locations":[{"column":23,"line":1}],)"
       R"("message":"Could not resolve to a Repository with the name 'TB-Owner/tb-repo'."}]})"},
      {"tb-contributor", R"("repository":null)"},
  };
  for (const auto& c : cases) {
    const Answer a = Ask(doc, c.actor);
    EXPECT_NE(a.body.find(c.want), std::string::npos) << c.actor << "\n" << a.body;
  }
}

TEST_F(Reads, ViewerPermissionTakesACollaboratorsOwnLevel) {
  // The actor name and the login are separate things: the record under "member" carries the login
  // "own", and it is this login that makes the actor the repository's owner and so ADMIN.
  Put(twin::kRegUser, "member", R"({"login":"own"})");
  for (const char* u : {"own", "text", "maint", "tri", "plain"}) {
    Put(twin::kRegUser, u, std::string(R"({"login":")") + u + "\"}");
  }
  // The collaborators come in three shapes. A bare login counts as WRITE, an entry with a
  // permission word gives that level, and an entry with a permissions map gives the level set to
  // true in it.
  Put(twin::kRegRepository, "own/r",
      R"({"full_name":"own/r","name":"r","owner":{"login":"own"},"private":true,)"
      R"("collaborators":["text",{"login":"maint","permission":"maintain"},{"login":"tri","permissions":{"triage":true}}]})");
  for (const auto& [actor, want] : std::map<std::string, std::string>{
           {"member", "ADMIN"}, {"text", "WRITE"}, {"maint", "MAINTAIN"}, {"tri", "TRIAGE"}}) {
    const Answer a = Ask("{ repository(owner: \"own\", name: \"r\") { viewerPermission } }", actor);
    EXPECT_EQ(Enc(Dig(a.json, "data.repository.viewerPermission")), q(want)) << actor << a.body;
  }
  // A repository that is not private is anyone's to read.
  Put(twin::kRegRepository, "own/pub", R"({"full_name":"own/pub","owner":{"login":"own"}})");
  // One actor has a user record and the other has none; both get READ, so reading a public
  // repository does not depend on being a known user.
  for (const char* actor : {"plain", "nobody"}) {
    const Answer a = Ask("{ repository(owner: \"own\", name: \"pub\") { viewerPermission name } }", actor);
    EXPECT_EQ(Enc(Dig(a.json, "data.repository")), R"({"name":"pub","viewerPermission":"READ"})") << actor;
  }
}

TEST_F(Reads, PullRequestsFilterAndOrder) {
  Canonical();
  // #41 merged, #42 closed: the rest stay open.
  auto edit = [&](const std::string& key, const std::string& k, json::Value v) {
    auto rec = server->store().Get(twin::kRegPullRequest, key);
    // The record is copied, changed in one field and stored again under the same key, so the
    // change goes through Put like any other write and the remaining canonical fields are kept.
    json::Object copy = *rec;
    copy[k] = std::move(v);
    Put(twin::kRegPullRequest, key, std::move(copy));
  };
  // This pull request ends up both merged and closed. The cases below expect it under "merged" and
  // not under "CLOSED", so the merged flag must be looked at before the stored state.
  edit("tb-owner/tb-repo#41", "merged", true);
  edit("tb-owner/tb-repo#41", "state", "closed");
  // Stored in mixed case on purpose: the CLOSED filter has to find it without regard to case.
  edit("tb-owner/tb-repo#42", "state", "Closed");
  // States are trimmed and matched without case, and a list holding only a blank string filters
  // nothing, while an unknown state such as DRAFT matches nothing. Branch filters ignore case and
  // whatever owner stands before the colon, even "someone". A branch argument that is not a string
  // gives an empty list. Without orderBy the newest comes first, so "last: 1" yields 41, the end
  // of that order, not the newest.
  struct Case {
    const char* args;
    const char* want;
  } cases[] = {
      {"", "44 43 42 41"},
      {"(states: [\" open \", \"merged\"])", "44 43 41"},
      {"(states: \"CLOSED\")", "42"},
      {"(states: [\"\"])", "44 43 42 41"},
      {"(states: [DRAFT])", ""},
      {"(baseRefName: \"TB-OWNER:TB-BASE-BRANCH\")", "44 43 42 41"},
      {"(baseRefName: \"main\")", ""},
      {"(headRefName: \"tb-wip-refactor\")", "43"},
      {"(headRefName: \"someone:TB-ADD-RETRIES\")", "42"},
      {"(baseRefName: 5)", ""},
      {"(orderBy: {field: UPDATED_AT, direction: asc})", "41 42 43 44"},
      {"(orderBy: {direction: DESC})", "44 43 42 41"},
      {"(first: 2, orderBy: {direction: ASC})", "41 42"},
      {"(last: 1)", "41"},
  };
  for (const auto& c : cases) EXPECT_EQ(Numbers(c.args), c.want) << c.args;
}

TEST_F(Reads, PullRequestsPageByCursorBothWays) {
  Canonical();
  std::string forward, cursor;
  // Four pages are expected, so the loop should break on its fourth turn. The limit of five stops
  // a list whose hasNextPage never turns false, and the extra number would then fail the
  // comparison below.
  for (int i = 0; i < 5; ++i) {
    const std::string after = cursor.empty() ? "" : ", after: " + q(cursor);
    const Answer a = Ask("{ repository(owner: \"tb-owner\", name: \"tb-repo\") { pullRequests(first: 1" + after +
                         ") { totalCount nodes { number } pageInfo { hasNextPage endCursor } } } }");
    const json::Value conn = Dig(a.json, "data.repository.pullRequests");
    EXPECT_EQ(Enc(Dig(conn, "totalCount")), "4");
    const json::Value nodes = Dig(conn, "nodes");
    for (const auto& n : nodes.as_array()) forward += Enc(n.at("number")) + " ";
    // The flag is checked before the cursor is taken, so the walk ends by what the server says of
    // the page and not by meeting an empty one.
    if (!Dig(conn, "pageInfo.hasNextPage").as_bool()) break;
    // Assigning from the character pointer copies the text at once, so the cursor stays valid
    // after this turn's answer is gone.
    cursor = Dig(conn, "pageInfo.endCursor").as_string().c_str();
  }
  EXPECT_EQ(forward, "44 43 42 41 ");
  std::string backward;
  cursor.clear();
  // Walking backward starts at the end of the same newest-first order: "last: 1" gives 41, and
  // asking before that page's start cursor gives 42, then 43 and 44. The numbers therefore rise
  // although the list's own order has not changed.
  for (int i = 0; i < 5; ++i) {
    const std::string before = cursor.empty() ? "" : ", before: " + q(cursor);
    const Answer a = Ask("{ repository(owner: \"tb-owner\", name: \"tb-repo\") { pullRequests(last: 1" + before +
                         ") { nodes { number } pageInfo { hasPreviousPage startCursor } } } }");
    const json::Value conn = Dig(a.json, "data.repository.pullRequests");
    const json::Value nodes = Dig(conn, "nodes");
    for (const auto& n : nodes.as_array()) backward += Enc(n.at("number")) + " ";
    if (!Dig(conn, "pageInfo.hasPreviousPage").as_bool()) break;
    cursor = Dig(conn, "pageInfo.startCursor").as_string().c_str();
  }
  EXPECT_EQ(backward, "41 42 43 44 ");
}

TEST_F(Reads, NotFoundAnswersBesideData) {
  Canonical();
  // Whole bodies are compared, so spacing in the query counts: column 57 is the start of
  // "pullRequest" and column 90 the start of the alias "n". The second error's path also uses the
  // alias. A number given as the string "41" is not converted; it is reported as number 0 and does
  // not find pull request 41. Both failures leave the repository's name in the data.
  EXPECT_EQ(Ask("{ repository(owner: \"tb-owner\", name: \"tb-repo\") { name pullRequest(number: 7) { title } "
                "n: pullRequest(number: \"41\") { title } } }")
                .body,
            R"({"data":{"repository":{"name":"tb-repo","pullRequest":null,"n":null}},"errors":[{"type":"NOT_FOUND",)"
            R"("path":["repository","pullRequest"],"locations":[{"column":57,"line":1}],)"
            R"("message":"Could not resolve to a PullRequest with the number of 7."},{"type":"NOT_FOUND",)"
            R"("path":["repository","n"],"locations":[{"column":90,"line":1}],)"
            R"("message":"Could not resolve to a PullRequest with the number of 0."}]})"
            "\n");
  // The upper-case name finds the record under the lower-case key.
  EXPECT_EQ(Ask("{ repository(owner: \"TB-OWNER\", name: \"TB-REPO\") { pullRequest(number: 43) { number isDraft "
                "mergeStateStatus resourcePath } } }")
                .body,
            R"({"data":{"repository":{"pullRequest":{"number":43,"isDraft":true,"mergeStateStatus":"DRAFT",)"
            R"("resourcePath":"/tb-owner/tb-repo/pull/43"}}}})"
            "\n");
}

// A chain of a list through its rows' repository answers at every level
// what the list answers alone, and an error deep inside it at each of its
// places, however much of it is answered once and copied.
TEST_F(Reads, AChainAnswersItsListAtEveryLevel) {
  // The expected answers are built from the list asked once on its own, so the test holds
  // whichever rows the canonical world has, and checks only that nesting changes nothing.
  Canonical();
  const std::string repo = R"(repository(owner: "tb-owner", name: "tb-repo"))";
  struct Case {
    std::string list, row;
  };
  for (const Case& c : {Case{"pullRequests(first: 4)", "number title author { login }"},
                        Case{"pullRequests(last: 2, states: [OPEN])", "id headRefName"}}) {
    SCOPED_TRACE(c.list);
    // Cuts the arguments off to get the key under which the list appears in the answer:
    // "pullRequests(first: 4)" becomes "pullRequests".
    const std::string field = c.list.substr(0, c.list.find('('));
    const json::Value rows =
        Dig(Ask("{ " + repo + " { " + c.list + " { nodes { " + c.row + " } } } }").json, "data.repository." + field + ".nodes");
    ASSERT_TRUE(rows.is_array());
    std::string doc = "name";
    // Query text and expected value start as a matching pair, the bare name, and are wrapped
    // together once per level. They must always be extended in step.
    json::Value want = json::Object{{"name", "tb-repo"}};
    // At level 1 the query is the list with "repository { name }" in each row; at level 2 that
    // whole text takes the place of "name". With four rows, level 5 has 4 to the power 5, or 1024,
    // innermost rows, which is why sharing repeated answers matters here.
    for (int level = 1; level <= 5; ++level) {
      doc = c.list + " { nodes { " + c.row + " repository { " + doc + " } } }";
      json::Array nodes;
      // Each row is copied before the nested repository is added, since the rows serve again at
      // the next level. The nested value is the same for all rows because they all belong to the
      // one repository.
      for (const json::Value& row : rows.as_array()) {
        json::Object node = row.as_object();
        node["repository"] = want;
        nodes.push_back(std::move(node));
      }
      // The expected value is replaced only after every row has taken its copy of the previous
      // level.
      want = json::Object{{field, json::Object{{"nodes", std::move(nodes)}}}};
      EXPECT_EQ(Ask("{ " + repo + " { " + doc + " } }").json, json::Value(json::Object{{"data", json::Object{{"repository", want}}}}))
          << level;
    }
  }
  const std::string bad = "{ " + repo + " { pullRequests(first: 4) { nodes { repository { pullRequests(first: 4) { nodes { "
                          "repository { pullRequests(after: \"bad\") { totalCount } } } } } } } } }";
  // The column is computed from the text, plus one because columns count from one. Only the
  // innermost list has "after" as its first argument, so the search cannot stop at an outer list.
  const std::string column = std::to_string(bad.find("pullRequests(after") + 1);
  const Answer a = Ask(bad);
  const json::Value errors = Dig(a.json, "errors");
  ASSERT_TRUE(errors.is_array());
  // Four outer rows times four inner rows: the failing field is written once in the query but must
  // be reported at all sixteen places.
  ASSERT_EQ(errors.as_array().size(), 16u);
  for (size_t k = 0; k < 16; ++k) {
    // Errors are expected in document order, outer row first. For k = 6 this gives i = 1 and j =
    // 2, the third inner row under the second outer row.
    const std::string i = std::to_string(k / 4), j = std::to_string(k % 4);
    const std::string at = "repository.pullRequests.nodes." + i + ".repository.pullRequests.nodes." + j + ".repository";
    // Only the failing field becomes null; the repository around it and the rows above it remain.
    EXPECT_EQ(Enc(Dig(a.json, "data." + at)), R"({"pullRequests":null})");
    EXPECT_EQ(Enc(errors.as_array()[k].at("path")),
              R"(["repository","pullRequests","nodes",)" + i + R"(,"repository","pullRequests","nodes",)" + j +
                  R"(,"repository","pullRequests"])");
    EXPECT_EQ(Enc(errors.as_array()[k].at("message")), Enc(errors.as_array()[0].at("message")));
    // All sixteen share one location, since they come from the same spot in the query. Only the
    // path tells them apart, so an answer that is copied must have its error paths rewritten for
    // each place.
    EXPECT_EQ(Enc(errors.as_array()[k].at("locations")), R"([{"column":)" + column + R"(,"line":1}])");
  }
}

// ---- small worlds ----------------------------------------------------------------------

class SmallWorld : public Reads {
 protected:
  // Lays down one public repository, its owner and a second user, with no pull requests; each test
  // adds its own. The base set-up has to run before these records are written. The "rev" record
  // carries the type Bot so that a test can show this type is not used for the author's tag.
  void SetUp() override {
    Reads::SetUp();
    Put(twin::kRegUser, "member", R"({"login":"o"})");
    Put(twin::kRegUser, "o", R"({"login":"o","node_id":"U_o","id":1,"name":"Owner","avatar_url":"a/o"})");
    Put(twin::kRegUser, "rev", R"({"login":"rev","node_id":"U_rev","id":2,"avatar_url":"a/rev","type":"Bot"})");
    Put(twin::kRegRepository, "o/r", R"({"full_name":"o/r","name":"r","owner":{"login":"o"},"default_branch":"main"})");
  }
  // Stores pull request n of o/r by pasting JSON text together. The extra fields follow the head
  // object directly, so they must be empty or begin with a comma. The head and base arguments are
  // complete objects. The default head names no repository, while the default base names o/r.
  void Pull(int n, const std::string& extra, const std::string& head = R"({"ref":"f","sha":"h0"})",
            const std::string& base = R"({"ref":"main","sha":"b0","repo":{"full_name":"o/r"}})") {
    Put(twin::kRegPullRequest, "o/r#" + std::to_string(n),
        R"({"number":)" + std::to_string(n) + R"(,"node_id":"PR_)" + std::to_string(n) + R"(","base":)" + base +
            R"(,"head":)" + head + extra + "}");
  }
  // Returns the raw body, so comparisons cover field order and the closing newline as well as the
  // values.
  std::string One(int n, const std::string& sel) {
    return Ask("{ repository(owner: \"o\", name: \"r\") { pullRequest(number: " + std::to_string(n) + ") { " + sel +
               " } } }")
        .body;
  }
  // Asks for the same fields through the list. Single and listed pull requests follow different
  // rules in places, so several tests use this next to One.
  std::string Listed(const std::string& sel) {
    return Ask("{ repository(owner: \"o\", name: \"r\") { pullRequests { nodes { " + sel + " } } } }").body;
  }
};

TEST_F(SmallWorld, UsersReviewsAndTheirDecision) {
  Pull(1, R"(,"user":{"login":"REV","avatar_url":null,"name":""})");
  // The default address spells the repository as O/R, so these reviews are found only if the match
  // ignores case. The empty commit_id is there to give a null commit.
  auto review = [&](int id, const std::string& login, const std::string& state, const std::string& url = "") {
    Put(twin::kRegReview, std::to_string(id),
        R"({"id":)" + std::to_string(id) + R"(,"node_id":"R)" + std::to_string(id) + R"(","state":")" + state +
            R"(","user":{"login":")" + login + R"("},"pull_request_url":")" +
            (url.empty() ? "https://api.example.com/repos/O/R/pulls/1" : url) + R"(","commit_id":""})");
  };
  // Reviews 5 to 10 belong to pull request 1. The pending one, 9, is never listed. For "a", the
  // dismissal 10 replaces the approval 5. "b" and "B" are one user, whose latest is 7: the later
  // comment 8 does not replace a verdict. That leaves 7 and 10, and the decision follows 7.
  review(5, "a", "approved");
  review(6, "b", "APPROVED");
  review(7, "B", "changes_requested");
  review(8, "b", "commented");
  review(9, "c", "PENDING");
  review(10, "a", "dismissed", "https://api.example.com/repos/o/r/pulls/1/reviews/10");
  // The address of pull request 12 begins with that of pull request 1, so a match by prefix would
  // wrongly take this approval in. The next review has the right number but another repository.
  review(11, "z", "APPROVED", "https://api.example.com/repos/o/r/pulls/12");
  review(12, "z", "APPROVED", "https://api.example.com/repos/other/r/pulls/1");
  // The user record lies under the embedded map: a null avatar is filled,
  // an empty name hides the record's; the record's type never tags.
  EXPECT_EQ(One(1, "author { __typename login avatarUrl ... on User { name id } } reviews { nodes { databaseId state "
                   "commit { oid } } } latestReviews { nodes { databaseId } } reviewDecision"),
            R"({"data":{"repository":{"pullRequest":{"author":{"__typename":"User","login":"REV","avatarUrl":"a/rev",)"
            R"("name":null,"id":"U_rev"},"reviews":{"nodes":[{"databaseId":5,"state":"APPROVED","commit":null},)"
            R"({"databaseId":6,"state":"APPROVED","commit":null},{"databaseId":7,"state":"CHANGES_REQUESTED","commit":null},)"
            R"({"databaseId":8,"state":"COMMENTED","commit":null},{"databaseId":10,"state":"DISMISSED","commit":null}]},)"
            R"("latestReviews":{"nodes":[{"databaseId":7},{"databaseId":10}]},"reviewDecision":"CHANGES_REQUESTED"}}}})"
            "\n");
  // The list keeps the embedded author, filled only from the exact login,
  // and tags it by its own type.
  EXPECT_EQ(Listed("author { __typename login avatarUrl }"),
            R"({"data":{"repository":{"pullRequests":{"nodes":[{"author":{"__typename":"User","login":"REV",)"
            R"("avatarUrl":""}}]}}}})"
            "\n");
}

TEST_F(SmallWorld, CommentsOfEachFamily) {
  Pull(1, "");
  auto comment = [&](int id, const std::string& url) {
    Put(twin::kRegIssueComment, std::to_string(id),
        R"({"id":)" + std::to_string(id) + R"(,"node_id":"IC)" + std::to_string(id) + R"(","issue_url":")" + url +
            R"(","user":{"login":"o"},"author_association":"owner","created_at":""})");
  };
  // Ids 12 and 3 are stored in this order, and would also sort this way as text, so the expected
  // "3 12" shows ordering by number. The single pull request takes only a plain address ending in
  // its number, in any case. The list also accepts a trailing slash (4), and a leading zero with a
  // fragment (5). Both refuse "1a" and the other repository.
  comment(12, "https://api.example.com/repos/o/r/issues/1");
  comment(3, "https://api.example.com/repos/O/R/issues/1");
  comment(4, "https://api.example.com/repos/o/r/issues/1/");
  comment(5, "https://api.example.com/repos/o/r/issues/01#frag");
  comment(6, "https://api.example.com/repos/o/r/issues/1a");
  comment(7, "https://api.example.com/repos/x/r/issues/1");
  const std::string sel = "comments { nodes { databaseId authorAssociation createdAt author { login } "
                          "reactionGroups { users { totalCount } } } }";
  const std::string one = One(1, sel);
  const std::string list = Listed(sel);
  auto ids = [](const std::string& body) {
    std::string out;
    // Thirteen is the length of the searched key with its quotes and colon. The id is read up to
    // the next comma, so databaseId must not be the last field selected in its object.
    for (size_t at = 0; (at = body.find("\"databaseId\":", at)) != std::string::npos; at += 13) {
      out += body.substr(at + 13, body.find(',', at) - at - 13) + " ";
    }
    return out;
  };
  EXPECT_EQ(ids(one), "3 12 ");
  EXPECT_EQ(ids(list), "3 4 5 12 ");
  // The stored empty creation time is another difference: the single pull request passes it on as
  // an empty string, the list turns it into null. Both put the association in upper case.
  EXPECT_NE(one.find(R"("authorAssociation":"OWNER","createdAt":"")"), std::string::npos) << one;
  EXPECT_NE(list.find(R"("authorAssociation":"OWNER","createdAt":null)"), std::string::npos) << list;
  // Reaction groups count no users in either family.
  for (const std::string* body : {&one, &list}) {
    EXPECT_NE(body->find(R"("reactionGroups":[{"users":{"totalCount":0}},)"), std::string::npos) << *body;
  }
}

TEST_F(SmallWorld, CommitsStayInTheirOwnRepository) {
  // Another repository's git record holds the head commit; this one has none.
  Put(twin::kRegRepositoryGit, "x/y",
      R"({"full_name":"x/y","default_branch":"main","refs":{"refs/heads/main":"h0"},)"
      R"("objects":{"h0":{"type":"commit","parents":[],"committer":"c <c> 5 +0000"}}})");
  // With no git record of its own, the repository cannot list real commits, so the head commit is
  // repeated as often as the stored count says. Had the other repository's record been used, its
  // history would give one commit and not three.
  Pull(1, R"(,"commits":3)");
  Pull(2, R"(,"commits":100000)");
  // An empty head sha leaves nothing to repeat, so the count is zero.
  Pull(3, "", R"({"sha":""})");
  // The default branch still has its name, which the repository record holds, but its target is
  // null: the commit that "main" points to is known only to the other repository's git record.
  EXPECT_EQ(One(1, "commits { totalCount nodes { commit { oid id } } } repository { defaultBranchRef { name target { oid } } }"),
            R"({"data":{"repository":{"pullRequest":{"commits":{"totalCount":3,"nodes":[{"commit":{"oid":"h0",)"
            R"("id":"C_h0"}},{"commit":{"oid":"h0","id":"C_h0"}},{"commit":{"oid":"h0","id":"C_h0"}}]},)"
            R"("repository":{"defaultBranchRef":{"name":"main","target":null}}}}}})"
            "\n");
  // The repeated head stops where the REST commit list stops.
  EXPECT_EQ(One(2, "commits { totalCount }"),
            R"({"data":{"repository":{"pullRequest":{"commits":{"totalCount":250}}}}})" "\n");
  EXPECT_EQ(One(3, "commits { totalCount }"),
            R"({"data":{"repository":{"pullRequest":{"commits":{"totalCount":0}}}}})" "\n");
}

TEST_F(SmallWorld, CommitsAndTipsFromTheRepositorysGitRecord) {
  // Built so that each ordering rule shows. Commit b0 is the base, so it is left out. Commits h1
  // and h9 have the same time and fall back to their ids. The head h2 has the earliest time, 3,
  // yet must come last because both others are its parents. The type "Commit" on h9 shows that
  // case is ignored.
  Put(twin::kRegRepositoryGit, "o/r",
      R"({"full_name":"o/r","default_branch":"main","refs":{"refs/heads/main":"b0","refs/heads/f":"h2"},)"
      R"("objects":{"b0":{"type":"commit","parents":[],"committer":"c <c> 1 +0000"},)"
      R"("h1":{"type":"commit","parents":["b0"],"committer":"c <c> 9 +0000"},)"
      R"("h9":{"type":"Commit","parents":["b0"],"committer":"c <c> 9 +0000"},)"
      R"("h2":{"type":"commit","parents":["h9","h1"],"committer":"c <c> 3 +0000"}}})");
  Pull(1, "", R"({"ref":"f","sha":"h2"})");
  EXPECT_EQ(One(1, "commits { nodes { commit { oid url } } } headRef { id target { oid } } repository { "
                   "defaultBranchRef { id target { oid } } }"),
            R"({"data":{"repository":{"pullRequest":{"commits":{"nodes":[{"commit":{"oid":"h1","url":)"
            R"("https://example.com/o/r/commit/h1"}},{"commit":{"oid":"h9","url":"https://example.com/o/r/commit/h9"}},)"
            R"({"commit":{"oid":"h2","url":"https://example.com/o/r/commit/h2"}}]},"headRef":{"id":"o/r:refs/heads/f",)"
            R"("target":{"oid":"h2"}},"repository":{"defaultBranchRef":{"id":"o/r:refs/heads/main","target":{"oid":"b0"}}}}}}})"
            "\n");
  // The list gives its commits no id.
  EXPECT_NE(Listed("commits { nodes { commit { id } } }").find(R"({"commit":{"id":null}})"), std::string::npos);
}

// A pull request's repository is the stored record laid over the map the
// pull request embeds: the record's fields win, and the map's own fields
// show where the record has none.
TEST_F(SmallWorld, ARepositoryIsItsRecordLaidOverTheEmbeddedMap) {
  Pull(1, "", R"({"ref":"f","sha":"h0"})",
       R"({"ref":"main","sha":"b0","repo":{"full_name":"o/r","name":"old","description":"d","has_wiki":false}})");
  Pull(2, "");
  const std::string sel = "baseRepository { name description hasWikiEnabled owner { login } }";
  EXPECT_EQ(One(1, sel), R"({"data":{"repository":{"pullRequest":{"baseRepository":{"name":"r","description":"d",)"
                         R"("hasWikiEnabled":false,"owner":{"login":"o"}}}}}})"
                         "\n");
  // Here the embedded map holds only the full name and the record has neither field, so the
  // defaults appear: no description, and the wiki counted as enabled.
  EXPECT_EQ(One(2, sel), R"({"data":{"repository":{"pullRequest":{"baseRepository":{"name":"r","description":null,)"
                         R"("hasWikiEnabled":true,"owner":{"login":"o"}}}}}})"
                         "\n");
}

// Two repositories' lists asked with the same arguments in one document are
// each their own repository's: a list reached through the rows of another
// repository's lists, while those are still being answered, is shared only
// under its own repository.
TEST_F(SmallWorld, ListsOfTwoRepositoriesAskedAlikeAreEachTheirOwn) {
  Put(twin::kRegRepository, "o/other", R"({"full_name":"o/other","name":"other","owner":{"login":"o"}})");
  Pull(1, "");
  // Its head is a branch of the other repository (the newer, listed first).
  Pull(2, "", R"({"ref":"f","sha":"h0","repo":{"full_name":"o/other","owner":{"login":"o"}}})");
  // Stored directly because the Pull helper writes only under o/r.
  Put(twin::kRegPullRequest, "o/other#5",
      R"({"number":5,"node_id":"PR_5","base":{"ref":"main","sha":"b0","repo":{"full_name":"o/other"}},"head":{"ref":"g","sha":"h1"}})");
  // One issue for each repository, with different numbers, so an issue list answered for the wrong
  // repository shows at once.
  for (const auto& [repo, n] : {std::pair{"o/r", 11}, std::pair{"o/other", 15}}) {
    Put(twin::kRegIssue, std::string(repo) + "#" + std::to_string(n),
        R"({"number":)" + std::to_string(n) + R"(,"repository_url":"https://api.example.com/repos/)" + repo + "\"}");
  }
  // The other repository's lists under a pull request of this one's list,
  // under an issue of this one's list.
  const json::Value v = Ask(
      "{ repository(owner: \"o\", name: \"r\") { issues(first: 3) { nodes { number repository { "
      "pullRequests(first: 3) { nodes { number headRepository { "
      "pullRequests(first: 3) { nodes { number } } issues(first: 3) { nodes { number } } } } } } } } } }").json;
  // The path goes from issue 11 to its repository o/r, then to pull request 2, whose head lies in
  // o/other. The list asked there has the same arguments as the o/r list still being answered
  // above it. If answers were shared by arguments alone, it would give 2 and 1; the right answer
  // is 5.
  const std::string issue = "data.repository.issues.nodes.0";
  const std::string pull = issue + ".repository.pullRequests.nodes.0";
  CheckAll(v, {
      {issue + ".number", "11"},
      {pull + ".number", "2"},
      {pull + ".headRepository", R"({"issues":{"nodes":[{"number":15}]},"pullRequests":{"nodes":[{"number":5}]}})"},
  }, Enc(v));
}

TEST_F(SmallWorld, PrivateRepositoriesOfOthersStayHidden) {
  Put(twin::kRegRepository, "s/fork", R"({"full_name":"s/fork","owner":{"login":"s"},"private":true})");
  // The embedded map claims the fork is public while the stored record says private, and the
  // record decides. The head repository is hidden, but the pull request still says that it crosses
  // repositories.
  Pull(1, "", R"({"ref":"f","sha":"h0","repo":{"full_name":"s/fork","private":false,"owner":{"login":"s"}}})");
  EXPECT_EQ(One(1, "headRepository { name } isCrossRepository baseRepository { name }"),
            R"({"data":{"repository":{"pullRequest":{"headRepository":null,"isCrossRepository":true,)"
            R"("baseRepository":{"name":"r"}}}}})"
            "\n");
}

// Every page of the list is byte for byte the page of the list projected
// whole, on a world of odd and missing fields.
TEST_F(SmallWorld, PagesAreTheWholeListPaged) {
  // Pull requests 1, 2 and 5 share one creation time, so their order depends on the tie rule.
  // Numbers 3 and 4 have unusable times, and 7, added below, has none. A faster way of choosing a
  // page must sort all of these just as the full projection does.
  const char* extras[] = {
      R"(,"created_at":"2026-01-02T00:00:00Z","state":"closed","merged":true,"user":{"login":"o","type":"bot"})",
      R"(,"created_at":"2026-01-02T00:00:00Z","draft":true,"labels":[{"name":"x"},"plain"],"body":null)",
      R"(,"created_at":"bogus","mergeable":false,"requested_teams":[{"slug":"t","name":""}])",
      R"(,"created_at":7,"state":"closed","html_url":"","commits":2)",
      R"(,"created_at":"2026-01-02T00:00:00Z","maintainer_can_modify":"yes")",
      R"(,"created_at":"2026-01-01T00:00:00Z","assignees":[{"login":"rev"}],"milestone":{"title":"m","state":"open"})",
  };
  // Numbering starts at one and follows the array, and the records below rely on it: the comment
  // belongs to pull request 2 and the review to 3. Inserting an entry in front of them would move
  // both.
  int n = 1;
  for (const char* e : extras) Pull(n++, e);
  // Branches named by labels alone, and a repository named by owner and name.
  Pull(n++, "", R"({"label":"o:g","sha":"h0"})", R"({"label":"o:main","repo":{"owner":{"login":"o"},"name":"r"}})");
  Put(twin::kRegIssueComment, "1", R"({"id":1,"issue_url":"https://api.example.com/repos/o/r/issues/2"})");
  Put(twin::kRegReview, "1", R"({"id":1,"state":"APPROVED","pull_request_url":"https://api.example.com/repos/o/r/pulls/3"})");
  runtime::Ctx ctx;
  // The context only points to the server's store, so the server must outlive it. Both schemas
  // read this same store, directly and without the HTTP layer.
  ctx.Store = &server->store();
  gqlwire::Schema paged = twin::gqlTwinSchema();
  gqlwire::Schema whole = twin::gqlTwinSchema();
  // Replaces one field's resolver in the second schema. All other fields stay the same, so any
  // difference in the answers comes from how the list is paged.
  whole.Field("Repository", gqlwire::F("pullRequests", "PullRequestConnection", twin::gqlRepositoryPullRequests(true)));
  const std::string sel =
      "totalCount pageInfo { hasNextPage hasPreviousPage startCursor endCursor } edges { cursor node { number "
      "state isDraft mergeable author { __typename login } labels { nodes { name } } reviewRequests { nodes { "
      "requestedReviewer { ... on Team { slug name } } } } comments { totalCount } reviewDecision url body "
      "baseRefName headRefName baseRef { id } createdAt commits { totalCount } milestone { state } } }";
  // Besides pages in both directions, the arguments include zero, negative and non-numeric sizes
  // and a malformed cursor. No expected text is written for them; the two schemas only have to
  // agree, errors included.
  const char* args[] = {"",          "(first: 2)",  "(first: 2, after: \"Y3Vyc29yOjI=\")", "(last: 3)",
                        "(last: 2, before: \"Y3Vyc29yOjU=\")", "(states: CLOSED)", "(orderBy: {direction: ASC}, first: 4)",
                        "(first: 0)", "(first: -1)", "(first: \"x\")", "(after: \"bad\")", "(headRefName: \"g\")"};
  for (const char* a : args) {
    json::Object body;
    body["query"] = "{ repository(owner: \"o\", name: \"r\") { pullRequests" + std::string(a) + " { " + sel + " } } }";
    const auto [s1, v1] = twin::gqlAnswer(paged, json::ToString(body), &ctx);
    const auto [s2, v2] = twin::gqlAnswer(whole, json::ToString(body), &ctx);
    EXPECT_EQ(s1, s2) << a;
    // Both answers are written in insertion order, so a field that comes out in another position
    // counts as a difference even when the values are equal.
    EXPECT_EQ(json::ToString(v1, {json::Order::Insertion, true}), json::ToString(v2, {json::Order::Insertion, true}))
        << a;
  }
}

// ---- commit order -----------------------------------------------------------------------

// The order as the rule states it: repeatedly the ready candidate with the
// smallest time (ties by id), else the first candidate.
std::vector<std::string> literalOrder(const json::Object& objects, const std::string& head, const std::string& base,
                                      const twin::gqlFamily& family) {
  // Gives null for an empty id, an id without an object and an object of another type, so callers
  // need one check for all three. The type is compared without case.
  auto commit = [&](const std::string& x) -> const json::Object* {
    const json::Value* v = x.empty() ? nullptr : objects.if_contains(x);
    const json::Object* o = v ? v->if_object() : nullptr;
    return o && json::EqualFold(runtime::StringField(*o, "type"), "commit") ? o : nullptr;
  };
  // The id must already have passed the commit check, because the result is used here without a
  // test for null. Entries that are empty or not strings are dropped, but ids without an object
  // are kept for the callers to judge.
  auto parents = [&](const std::string& x) {
    std::vector<std::string> out;
    for (const auto& p : commit(x)->at("parents").as_array())
      if (p.is_string() && !p.as_string().empty()) out.emplace_back(p.as_string());
    return out;
  };
  if (!commit(head)) return {};
  std::set<std::string> excluded, range;
  // Marks the base and all its ancestors as not belonging to the pull request. The id is marked
  // before its parents are visited, which is what ends the recursion when the history has a cycle.
  std::function<void(const std::string&)> reach = [&](const std::string& x) {
    if (x.empty() || excluded.count(x)) return;
    excluded.insert(x);
    if (commit(x))
      for (const auto& p : parents(x)) reach(p);
  };
  if (!base.empty()) reach(base);
  // Collects what the head reaches outside the excluded set. If the base is the head itself or
  // descends from it, the head is already excluded and the result is empty.
  std::function<void(const std::string&)> walk = [&](const std::string& x) {
    if (x.empty() || excluded.count(x) || range.count(x) || !commit(x)) return;
    range.insert(x);
    for (const auto& p : parents(x)) walk(p);
  };
  walk(head);
  // The set hands the ids over in text order, so "c10" comes before "c2". Erasing from the vector
  // keeps this order, and both the tie rule and the cycle rule below depend on it.
  std::vector<std::string> cand(range.begin(), range.end()), out;
  std::set<std::string> listed;
  while (!cand.empty()) {
    int chosen = -1;
    int64_t best = 0;
    for (size_t i = 0; i < cand.size(); ++i) {
      bool ready = true;
      // Only a parent that is in range and not yet listed holds a commit back. Parents that are
      // excluded or missing do not count, otherwise the oldest commit of a branch could never
      // become ready.
      for (const auto& p : parents(cand[i])) ready = ready && !(range.count(p) && !listed.count(p));
      if (!ready) continue;
      const int64_t t = twin::gqlIdentTime(runtime::StringField(*commit(cand[i]), "committer"), family);
      // The comparison is strict, so among equal times the earlier candidate stays chosen, which
      // is the one with the smaller id.
      if (chosen < 0 || t < best) chosen = static_cast<int>(i), best = t;
    }
    // Nothing is ready only when a cycle is left. If c1 and c2 are each other's parent, c1 is
    // taken first, which makes c2 ready next. Without this step the loop would have no candidate
    // to remove.
    if (chosen < 0) chosen = 0;
    listed.insert(cand[chosen]);
    out.push_back(cand[chosen]);
    cand.erase(cand.begin() + chosen);
  }
  return out;
}

TEST(CommitOrder, HeapWalkEqualsTheRuleOnRandomHistories) {
  // The fixed seed gives the same histories on every run, so a failure can be repeated. The small
  // sizes keep the slow reference order cheap and the printed history readable.
  std::mt19937 rng(29);
  for (int round = 0; round < 400; ++round) {
    const int n = 1 + static_cast<int>(rng() % 12);
    json::Object objects;
    auto id = [](int i) { return "c" + std::to_string(i); };
    for (int i = 0; i < n; ++i) {
      json::Array parents;
      for (int k = static_cast<int>(rng() % 3); k > 0; --k) {
        // Mostly older commits; now and then a younger one (a cycle) or an
        // id that is no object.
        const unsigned pick = rng() % 10;
        if (pick == 0) parents.push_back(json::Value("missing"));
        else if (pick == 1) parents.push_back(json::Value(id(static_cast<int>(rng() % n))));
        else if (i > 0) parents.push_back(json::Value(id(static_cast<int>(rng() % i))));
      }
      json::Object c;
      c["type"] = rng() % 8 ? "commit" : "Commit";
      c["parents"] = std::move(parents);
      // Only the times 0 to 3 occur, so among up to twelve commits equal times are common and the
      // tie rule is exercised often.
      c["committer"] = "x <x@y> " + std::to_string(rng() % 4) + " +0000";
      objects[id(i)] = std::move(c);
    }
    const std::string head = id(static_cast<int>(rng() % n));
    // One round in three or so has no base. Otherwise any commit may be the base, including the
    // head itself or one of its descendants, where an empty order is expected.
    const std::string base = rng() % 3 ? id(static_cast<int>(rng() % n)) : "";
    for (const twin::gqlFamily* f : {&twin::kPullFamily, &twin::kPullListFamily}) {
      // Both families are run on each history, because they read committer times differently and
      // so may order the same commits differently.
      EXPECT_EQ(twin::gqlCommitOrder(objects, head, base, *f), literalOrder(objects, head, base, *f))
          << json::ToString(objects) << " head " << head << " base " << base;
    }
  }
}

TEST(CommitOrder, CommitterTimesOfEachFamily) {
  // The two columns differ where a line has no mail part: "no mail 42 +0100" gives 42 to the pull
  // family and 0 to the list family. They also differ on a written-out date, which only the list
  // family reads, as 1767225600. A line without a usable time gives 0, not an error, and negative
  // times are kept.
  struct Case {
    const char* line;
    int64_t pull, list;
  } cases[] = {
      {"A U Thor <a@x> 1700000000 +0000", 1700000000, 1700000000},
      {"no mail 42 +0100", 42, 0},
      {"A <a> 2026-01-01T00:00:00Z", 0, 1767225600},
      {"A <a> -5", -5, -5},
      {"A <a>", 0, 0},
      {"7", 7, 0},
      {"", 0, 0},
      // Fields part at any white space a stream's words part at.
      {"A U Thor <a@x>\t1700000000\t+0000", 1700000000, 1700000000},
      {"A <a>  \v 9 \f +0000 \r\n", 9, 9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(twin::gqlIdentTime(c.line, twin::kPullFamily), c.pull) << c.line;
    EXPECT_EQ(twin::gqlIdentTime(c.line, twin::kPullListFamily), c.list) << c.line;
  }
}

}  // namespace

namespace {

TEST_F(SmallWorld, RepositoryFieldsAsStoredAndItsDefaultBranchRow) {
  Put(twin::kRegRepository, "o/bare", R"({"owner":{"login":"o","avatar_url":"x"},"description":"","name":"bare"})");
  // The key has nothing to do with the name, so this repository can be found only through its
  // full_name, and with a letter outside ASCII that differs in case from the one asked for.
  Put(twin::kRegRepository, "elsewhere", R"({"full_name":"Ö/Named","has_wiki":true,"default_branch":"dev"})");
  Put(twin::kRegBranch, "ö/named#dev", R"({"name":"dev","sha":"d0","node_id":"B_dev"})");
  // The key "x#1" does not name the repository either; the pull request belongs to it only through
  // the full_name in its base.
  Put(twin::kRegPullRequest, "x#1",
      R"({"number":1,"created_at":"2026-01-01T00:00:00Z","base":{"ref":"dev","repo":{"full_name":"ö/named"}}})");
  // The owner's three fields are chosen for the first case: the stored user record supplies the
  // name and replaces the embedded avatar "x" with "a/o", but its id does not appear as
  // databaseId.
  const std::string sel = "{ name nameWithOwner description hasWikiEnabled hasIssuesEnabled owner { login "
                          "... on User { databaseId name avatarUrl } } defaultBranchRef { id name target { oid } } }";
  struct Case {
    const char* args;
    const char* want;
  } cases[] = {
      // No full_name: the owner as asked and the record's name; a stored
      // empty description stays; the owner's record gives its name.
      {"owner: \"O\", name: \"BARE\"",
       R"({"name":"bare","nameWithOwner":"O/bare","description":"","hasWikiEnabled":false,"hasIssuesEnabled":true,)"
       R"("owner":{"login":"o","databaseId":null,"name":"Owner","avatarUrl":"a/o"},"defaultBranchRef":null})"},
      // Found by its full_name under another key; its branch row by the
      // lower-cased name.
      {"owner: \"ö\", name: \"named\"",
       R"({"name":"Named","nameWithOwner":"Ö/Named","description":null,"hasWikiEnabled":true,"hasIssuesEnabled":true,)"
       R"("owner":{"login":"Ö","databaseId":null,"name":null,"avatarUrl":null},)"
       R"("defaultBranchRef":{"id":"B_dev","name":"dev","target":{"oid":"d0"}}})"},
  };
  // A repository record without has_wiki answers false when asked for directly, while a missing
  // has_issues answers true. Reached as a pull request's baseRepository, the missing wiki field
  // answers true instead, so the two ways must not be merged without care.
  for (const auto& c : cases) {
    EXPECT_EQ(Ask(std::string("{ repository(") + c.args + ") " + sel + " }").body,
              std::string(R"({"data":{"repository":)") + c.want + "}}\n")
        << c.args;
  }
  // Names that differ in case beyond ASCII still name the same repository's
  // pull requests.
  EXPECT_EQ(Ask("{ repository(owner: \"ö\", name: \"named\") { pullRequests { totalCount } } }").body,
            R"({"data":{"repository":{"pullRequests":{"totalCount":1}}}})" "\n");
}

}  // namespace
