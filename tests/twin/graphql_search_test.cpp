// Query.search and Query.node through the twin's own request road: the
// query language on a small world made for its rules, the forms of found
// items, paging, and what a caller may find.
#include "twin/graphql/graphql.hpp"
#include "twin/graphql/search_query.hpp"
#include "twin/pulls_world.hpp"
#include "twin/registers.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace pulls_test;

namespace {

// ---- the query language ---------------------------------------------------------

std::string Parsed(const std::string& query, const std::string& caller = "Me") {
  // Renders the parsed query as one line of text, so a case compares the fields and flags in a
  // single string. States keep the order they were written in, joined by commas. The caller
  // defaults to "Me" in mixed case, and the cases expect "author=me": the name put in place of @me
  // is lowered like a typed one.
  const twin::searchQuery q = twin::ivGqlQuerySearchParse(query, caller);
  std::string states;
  for (const auto& s : q.states) states += (states.empty() ? "" : ",") + s;
  std::string out = "repo=" + q.repo + " states=" + states + " author=" + q.author + " assignee=" + q.assignee +
                    " label=" + q.label + " rr=" + q.reviewRequested;
  // The order of this list fixes the order of the suffixes, so a query that sets three of the
  // flags reads " pr issue prOnly" whatever order its words came in. A flag that is not set leaves
  // no trace.
  for (const auto& [flag, name] : {std::pair{q.isPR, " pr"}, {q.isIssue, " issue"}, {q.prOnly, " prOnly"},
                                   {q.meUnresolved, " me?"}}) {
    if (flag) out += name;
  }
  return out;
}

// Most cases pin how a token is cut. The split is at the first colon, so "label:a:B" gives "a:b",
// and a later label replaces an earlier one. Quotes do not hold a value together: label:"good
// first" breaks at the space and leaves "good". A quoted state word such as is:"draft" adds no
// state, yet still restricts to pull requests. Only the exact spelling @me stands for the caller;
// @ME stays as the literal text "@me".
TEST(SearchQuery, TokensAndQualifiers) {
  struct Case {
    std::string query;
    std::string want;
    std::string caller = "Me";
  } cases[] = {
      {"", "repo= states= author= assignee= label= rr="},
      {"REPO:O/R fix the bug", "repo=o/r states= author= assignee= label= rr="},
      {"repo: is:pr :x", "repo= states= author= assignee= label= rr= pr prOnly"},
      // Tabs, line breaks, no-break and ideographic spaces all separate.
      {"repo:o/r\tis:issue\nlabel:A\u00a0state:Open\u3000author:X", "repo=o/r states=open author=x assignee= label=a rr= issue"},
      {"is:open is:closed is:merged is:draft is:other", "repo= states=open,closed,merged,draft author= assignee= label= rr= prOnly"},
      {"type:PR type:issue type:open", "repo= states= author= assignee= label= rr= pr issue prOnly"},
      {"state:all state:merged", "repo= states=all,merged author= assignee= label= rr="},
      // Quotes are trimmed from values, but kind and state words keep them.
      {"is:\"draft\" is:'open' label:\"good first\"", "repo= states= author= assignee= label=good rr= prOnly"},
      {"label:a:B label:c", "repo= states= author= assignee= label=c rr="},
      {"label:a:B", "repo= states= author= assignee= label=a:b rr="},
      {"author:@me assignee:@ME review-requested:Ann", "repo= states= author=me assignee=@me label= rr=ann prOnly"},
      {"author:@me", "repo= states= author= assignee= label= rr= me?", ""},
      {"draft:false", "repo= states= author= assignee= label= rr= prOnly"},
      {"reviewed-by:x base:main head:h merged:x review:none", "repo= states= author= assignee= label= rr= prOnly"},
  };
  for (const Case& c : cases) EXPECT_EQ(Parsed(c.query, c.caller), c.want) << c.query;
}

// The readers below accept the several shapes a stored record may have: plain strings, objects
// naming themselves, or a mix. What yields no name (an empty string, a number, null) is dropped
// instead of leaving an empty entry that a qualifier could match.
TEST(SearchQuery, LoginsLabelsAndIssueNames) {
  // Names are lowered but not trimmed, so " Ann" comes out as " ann" with its space kept. An
  // object may carry its login directly or below "user".
  const json::Value logins = json::Parse(R"([" Ann","",{"login":"BOB"},{"user":{"login":"Cy"}},{"login":""},7,null])").value;
  EXPECT_EQ(twin::ivGqlQuerySearchLogins(&logins), (std::vector<std::string>{" ann", "bob", "cy"}));
  // A single object in place of a list counts as a list of one, which lets the same reader serve a
  // record's "assignee" and its "assignees".
  const json::Value one = json::Parse(R"({"login":"Dee"})").value;
  EXPECT_EQ(twin::ivGqlQuerySearchLogins(&one), std::vector<std::string>{"dee"});
  const json::Value labels = json::Parse(R"(["Bug","",{"name":"UI"},{"name":3}])").value;
  EXPECT_EQ(twin::ivGqlQuerySearchLabelNames(&labels), (std::vector<std::string>{"bug", "ui"}));
  // Labels differ from logins here: a lone label object outside a list yields nothing.
  const json::Value single = json::Parse(R"({"name":"bug"})").value;
  EXPECT_TRUE(twin::ivGqlQuerySearchLabelNames(&single).empty());

  // The record is asked first and the key is the fallback. A repository_url counts only with both
  // owner and name after "/repos/", a trailing slash ignored, so ".../repos/X/Y/" gives "X/Y",
  // while ".../X/Y" and "/repos/only" fall back to the part of the key before "#". A "number" that
  // is text falls back to the digits after "#", and to 0 when the key has none.
  struct Case {
    const char* key;
    const char* record;
    const char* name;
    int64_t number;
  } cases[] = {
      {"o/r#5", R"({"number":7,"repository_url":"https://api.example.com/repos/X/Y/"})", "X/Y", 7},
      {"o/r#5", R"({"repository_url":"https://api.example.com/X/Y"})", "o/r", 5},
      {"#5", R"({"number":"x"})", "", 5},
      {"o/r", R"({})", "", 0},
      {"o/r#x", R"({"repository_url":"/repos/only"})", "o/r", 0},
  };
  for (const Case& c : cases) {
    const json::Object rec = Obj(c.record);
    EXPECT_EQ(twin::ivGqlQuerySearchIssueFullName(c.key, rec), c.name) << c.key << c.record;
    EXPECT_EQ(twin::ivGqlQuerySearchIssueNumber(c.key, rec), c.number) << c.key << c.record;
  }
}

// ---- search through the endpoint ---------------------------------------------------------

class Search : public PullsWorld {
 protected:
  Search() : PullsWorld({.preserveServiceURLs = true}) {}

  // Sends one request through the endpoint. The variables come as JSON text and are parsed first,
  // so that the body holds them as an object and not as a string. An empty actor sends no header
  // at all, and the twin then answers as its default caller, whose login the cases below expect to
  // be "o".
  Answer Ask(const std::string& query, const std::string& vars, const std::string& actor = "") {
    json::Object body;
    body["query"] = query;
    body["variables"] = json::Parse(vars).value;
    std::vector<std::pair<std::string, std::string>> headers;
    if (!actor.empty()) headers.emplace_back("X-Velmor-Actor", actor);
    return Send("POST", "/graphql", json::ToString(body), headers);
  }
  // The items a search finds, as "P3 I7 ...", then "=" and issueCount.
  std::string Found(const std::string& text, const std::string& actor = "") {
    // The search text travels as a variable, so queries with quotes in them, such as is:"draft",
    // need no escaping inside the document.
    json::Object vars;
    vars["q"] = text;
    const Answer a = Ask("query($q: String) { search(query: $q, type: ISSUE, first: 100) { issueCount totalCount "
                         "nodes { __typename ... on PullRequest { number } ... on Issue { number } } } }",
                         json::ToString(vars), actor);
    const json::Value nodes = Dig(a.json, "data.search.nodes");
    // A failed search returns its raw answer, which can equal none of the expected lists, so the
    // failing case prints the error itself.
    if (!nodes.is_array() || Dig(a.json, "errors").is_array()) return a.body;
    std::string out;
    for (const auto& n : nodes.get_array()) {
      out += (Enc(n.at("__typename")) == "\"Issue\"" ? "I" : "P") + Enc(n.at("number")) + " ";
    }
    const std::string count = Enc(Dig(a.json, "data.search.issueCount"));
    // Both counts are checked on each search made through this helper, so a change to one of them
    // alone fails here even where the found items are right.
    EXPECT_EQ(count, Enc(Dig(a.json, "data.search.totalCount"))) << text;
    return out + "=" + count;
  }

  // Builds a world in which nearly each record differs from its neighbours in one rule of the
  // query language. The lists expected below name these numbers, so a record added to o/r or o/pub
  // changes several cases at once.
  void SetUp() override {
    PullsWorld::SetUp();
    // The key and the login differ on purpose: a request by the actor "member" resolves @me to
    // "o", the login in the record, and so finds what "o" wrote.
    Put(twin::kRegUser, "member", R"({"login":"o"})");
    Put(twin::kRegUser, "o", R"({"login":"o","node_id":"U_o","name":"Owner"})");
    Put(twin::kRegUser, "ann", R"({"login":"ann","node_id":"U_ann"})");
    Put(twin::kRegRepository, "o/r",
        R"({"full_name":"o/r","name":"r","node_id":"R_r","owner":{"login":"o"},"private":true})");
    Put(twin::kRegRepository, "o/pub", R"({"full_name":"o/pub","name":"pub","owner":{"login":"o"}})");
    // The mixed case in "Ann", "Bug" and "O" makes the qualifiers prove that they ignore letter
    // case. The requested team "t" is there to be missed: review-requested matches users alone.
    Pull("o/r", 1, R"("state":"open","user":{"login":"Ann"},"labels":[{"name":"Bug"}],"assignee":{"login":"ann"},
      "requested_reviewers":[{"login":"O"}],"requested_teams":[{"slug":"t"}])");
    // Closed and merged at once, so both is:closed and is:merged find it. Its label is a plain
    // string and its assignee sits in a list, the other forms of what pull request 1 stores.
    Pull("o/r", 2, R"("state":"closed","merged":true,"user":{"login":"o"},"labels":["ui"],"assignees":[{"login":"ANN"}])");
    Pull("o/r", 3, R"("state":"open","draft":true,"user":{"login":"b","type":"bot"},"body":null,
      "review_decision":"approved","merged_by":{"login":"b","type":"Bot"})");
    // Stored with "O/R" in both key and record, and still found by repo:o/r. Its number has two
    // digits, so the expected order P10 P3 P2 P1 can only come from comparing numbers; as text, 10
    // would sort below 2.
    Pull("O/R", 10, R"("state":"open")", "O/R#10");
    Pull("o/pub", 1, R"("state":"open","user":{"login":"o"})");
    // The reaction counts come as a number, a zero and a text "1". The text is expected to count
    // as one, and the zero like a reaction that was not stored.
    Issue("o/r#4", R"("number":4,"state":"open","user":{"login":"ann"},"labels":[{"name":"bug"}],
      "reactions":{"+1":2,"eyes":0,"heart":"1"},"type":{"node_id":"IT","name":"Bug"},"body":null)");
    // Uses the looser forms a record may hold: a state in mixed case, a reason with a hyphen, an
    // assignee as a bare string and a type that is only a word. The last is expected to answer as
    // a null issueType.
    Issue("o/r#5", R"("number":5,"state":"Closed","state_reason":"not-planned","labels":["A:B"],"assignee":"ann",
      "type":"Task","html_url":"https://example.com/x")");
    // The issue side of pull request 1: found as the pull request alone.
    Issue("o/r#1", R"("number":1,"state":"open","pull_request":{"url":"u"})");
    // Kept under another key, named by its url; and one named by its key alone.
    Issue("x/y#6", R"("number":6,"state":"open","repository_url":"https://api.example.com/repos/o/R")");
    Issue("o/r#7", R"("state":"open")");
    Issue("o/pub#2", R"("number":2,"state":"open","user":{"login":"o"})");
  }

  // Puts a pull request whose node_id is "PR_" followed by repository and number without a
  // separator, e.g. "PR_o/pub1", which the node tests look up. The fields are the inside of a JSON
  // object, without braces. A key is passed only where it must differ from "repo#n".
  void Pull(const std::string& repo, int n, const std::string& fields, const std::string& key = "") {
    Put(twin::kRegPullRequest, key.empty() ? repo + "#" + std::to_string(n) : key,
        R"({"number":)" + std::to_string(n) + R"(,"node_id":"PR_)" + repo + std::to_string(n) +
            R"(","base":{"ref":"main","repo":{"full_name":")" + repo + R"("}},"head":{"ref":"h","sha":"abc"},)" +
            fields + "}");
  }
  // Puts an issue, deriving its repository_url from the part of the key before "#". These issues
  // get no node_id, so node tests that need one store their own records.
  void Issue(const std::string& key, const std::string& fields) {
    std::string doc = "{" + fields;
    // Two cases must go without the derived url: fields that bring their own, where a second
    // member of the same name would clash, and o/r#7, which exists to be named by its key alone.
    if (fields.find("repository_url") == std::string::npos && key != "o/r#7") {
      doc += R"(,"repository_url":"https://api.example.com/repos/)" + key.substr(0, key.find('#')) + "\"";
    }
    Put(twin::kRegIssue, key, doc + "}");
  }
};

// Found items come as pull requests first, then issues, each by falling number. A query without a
// repository finds nothing, whatever else it says. Pull request 1 also has an issue record, but no
// I1 may show up in these lists.
TEST_F(Search, QualifiersSelectAndOrder) {
  // States narrow together: open with closed is empty, closed with merged leaves P2. "state:all"
  // is taken as a state no item has. A qualifier only pull requests can meet wins over is:issue,
  // so "is:issue is:merged" still gives P2, and "draft:false" lists the pull requests, drafts
  // included, since its value is not read.
  struct Case {
    const char* query;
    const char* want;
  } cases[] = {
      {"", "=0"},
      {"is:pr is:open", "=0"},
      {"repo: is:pr", "=0"},
      {"repo:o/r", "P10 P3 P2 P1 I7 I6 I5 I4 =8"},
      {"some words REPO:O/R more", "P10 P3 P2 P1 I7 I6 I5 I4 =8"},
      {"repo:o/r is:pr", "P10 P3 P2 P1 =4"},
      {"repo:o/r type:issue", "I7 I6 I5 I4 =4"},
      {"repo:o/r is:issue is:pr", "P10 P3 P2 P1 =4"},
      {"repo:o/r is:issue is:merged", "P2 =1"},
      {"repo:o/r state:all", "=0"},
      {"repo:o/r state:merged", "P2 =1"},
      {"repo:o/r is:open is:closed", "=0"},
      {"repo:o/r is:closed is:merged", "P2 =1"},
      {"repo:o/r is:closed", "P2 I5 =2"},
      {"repo:o/r is:draft", "P3 =1"},
      {"repo:o/r label:BUG", "P1 I4 =2"},
      {"repo:o/r label:bug label:ui", "P2 =1"},
      {"repo:o/r label:a:b", "I5 =1"},
      {"repo:o/r author:@me", "P2 =1"},
      {"repo:o/r author:@ME", "=0"},
      {"repo:o/r author:ANN", "P1 I4 =2"},
      {"repo:o/r assignee:Ann", "P2 P1 I5 =3"},
      {"repo:o/r review-requested:o", "P1 =1"},
      {"repo:o/r review-requested:t", "=0"},
      {"repo:o/r draft:false", "P10 P3 P2 P1 =4"},
      {"repo:o/r is:\"draft\"", "P10 P3 P2 P1 =4"},
      {"repo:o/r is:'open'", "P10 P3 P2 P1 I7 I6 I5 I4 =8"},
      {"repo:o/r\u3000is:issue", "I7 I6 I5 I4 =4"},
  };
  for (const Case& c : cases) EXPECT_EQ(Found(c.query), c.want) << c.query;
}

// The private repository answers a stranger like an empty one, with no error to tell that it
// exists. An @me that cannot be resolved has to find nothing: were the qualifier dropped instead,
// the stranger's "author:@me" would return P1 and I2, as the plain search does.
TEST_F(Search, CallersFindOnlyWhatTheyMayRead) {
  struct Case {
    const char* actor;
    const char* query;
    const char* want;
  } cases[] = {
      {"stranger", "repo:o/r", "=0"},
      {"stranger", "repo:o/pub", "P1 I2 =2"},
      {"stranger", "repo:o/pub author:@me", "=0"},
      {"stranger", "repo:o/pub assignee:@me", "=0"},
      {"ann", "repo:o/pub author:@me", "=0"},
      {"member", "repo:o/pub author:@me", "P1 I2 =2"},
  };
  for (const Case& c : cases) EXPECT_EQ(Found(c.query, c.actor), c.want) << c.actor << " " << c.query;
}

// The nodes come in search order, P10 P3 P2 P1 I7 I6 I5 I4, so index 1 below is pull request 3,
// index 4 is issue 7, index 6 is issue 5 and index 7 is issue 4.
TEST_F(Search, FoundItemsShowWhatIsStored) {
  // The comment and the review are tied to their items only by the urls they carry: the first
  // shows under issue 4, the second makes the review count of pull request 3 one. The upper-case
  // "BOT" must still answer as the Bot type.
  Put(twin::kRegIssueComment, "1",
      R"({"id":1,"issue_url":"https://api.example.com/repos/o/r/issues/4","user":{"login":"x","type":"BOT"},
      "reactions":{"rocket":1}})");
  Put(twin::kRegReview, "2", R"({"id":2,"state":"COMMENTED","pull_request_url":"https://api.example.com/repos/o/r/pulls/3"})");
  const Answer a = Ask(R"(query { search(query: "repo:o/r", first: 8) { nodes {
      ... on PullRequest { number body bodyText reviewDecision author { __typename login } mergedBy { __typename }
        headRepositoryOwner { login } reviews { totalCount } }
      ... on Issue { number url state stateReason body issueType { id name description } author { __typename }
        reactionGroups { content users { totalCount nodes { login } } }
        comments { nodes { author { __typename } isMinimized includesCreatedEdit minimizedReason
          reactionGroups { content users { totalCount } } } }
        repository { nameWithOwner } } } } })",
                       "{}");
  // The eight groups, each content's users counted as stored.
  auto groups = [](std::map<std::string, int> counts, bool nodes) {
    // The map is taken by value because operator[] inserts a zero for a content the case did not
    // name. That is how {"ROCKET", 1} alone yields eight groups, seven of them zero.
    std::string out;
    for (const char* c : {"THUMBS_UP", "THUMBS_DOWN", "LAUGH", "HOORAY", "CONFUSED", "HEART", "ROCKET", "EYES"}) {
      out += std::string(out.empty() ? "[" : ",") + R"({"content":")" + c + R"(","users":{)" +
             (nodes ? R"("nodes":[],)" : "") + R"("totalCount":)" + std::to_string(counts[c]) + "}}";
    }
    return out + "]";
  };
  // For pull request 3 a null body stays null while bodyText becomes an empty string, and with no
  // repository in its head the head owner is its author "b". Issue 5 stores no body, which answers
  // as an empty string. The expected texts list their keys alphabetically, not in the order
  // selected.
  CheckAll(a.json, {
      {"data.search.nodes.1",
       R"({"author":{"__typename":"Bot","login":"b"},"body":null,"bodyText":"","headRepositoryOwner":{"login":"b"},)"
       R"("mergedBy":{"__typename":"User"},"number":3,"reviewDecision":"APPROVED","reviews":{"totalCount":1}})"},
      {"data.search.nodes.2.reviewDecision", "null"},
      // An issue answers as on every other road (gqlProjectIssue): what its
      // record does not tell (url, repository, number), its key does.
      {"data.search.nodes.4.url", R"("https://example.com/o/r/issues/7")"},
      {"data.search.nodes.4.repository", R"({"nameWithOwner":"o/r"})"},
      {"data.search.nodes.6",
       R"({"author":null,"body":"","comments":{"nodes":[]},"issueType":null,"number":5,"reactionGroups":)" +
           groups({}, true) +
           R"(,"repository":{"nameWithOwner":"o/r"},"state":"CLOSED","stateReason":"NOT_PLANNED","url":"https://example.com/x"})"},
      {"data.search.nodes.7.issueType", R"({"description":null,"id":"IT","name":"Bug"})"},
      {"data.search.nodes.7.reactionGroups", groups({{"THUMBS_UP", 2}, {"HEART", 1}}, true)},
      // Its comments as node(id:) shows them, their groups counted as stored.
      {"data.search.nodes.7.comments.nodes",
       R"([{"author":{"__typename":"Bot"},"includesCreatedEdit":false,"isMinimized":false,"minimizedReason":null,)"
       R"("reactionGroups":)" + groups({{"ROCKET", 1}}, false) + "}]"},
  }, a.body);
}

TEST_F(Search, CursorsAndArguments) {
  // The page holds two of eight items, so hasNextPage is true while issueCount still counts the
  // whole match. The endCursor must equal the cursor of the last edge, since that is what a client
  // passes back as "after".
  const Answer first = Ask(R"({ search(query: "repo:o/r", first: 2) { issueCount pageInfo { hasNextPage endCursor })"
                           R"( edges { cursor } } })",
                           "{}");
  EXPECT_EQ(Enc(Dig(first.json, "data.search")),
            R"({"edges":[{"cursor":"Y3Vyc29yOjE="},{"cursor":"Y3Vyc29yOjI="}],"issueCount":8,)"
            R"("pageInfo":{"endCursor":"Y3Vyc29yOjI=","hasNextPage":true}})");
  // A cursor that cannot be read fails its own field: search becomes null and viewer beside it is
  // still answered.
  const Answer bad = Ask(R"({ search(query: "repo:o/r", after: "nope") { issueCount } viewer { login } })", "{}");
  EXPECT_EQ(Enc(Dig(bad.json, "data")), R"({"search":null,"viewer":{"login":"o"}})") << bad.body;
  // A query that is no text is read in its text form; none at all finds nothing.
  EXPECT_EQ(Enc(Dig(Ask("{ search(query: 5) { issueCount } }", "{}").json, "data.search.issueCount")), "0");
  // Without a query the connection is empty but present, its nodes an empty list and not null, so
  // a client can loop over it unchecked.
  EXPECT_EQ(Enc(Dig(Ask("{ search { issueCount nodes { __typename } } }", "{}").json, "data.search")),
            R"({"issueCount":0,"nodes":[]})");
}

// Every page is byte for byte the page of the whole list projected first.
TEST_F(Search, PagesAreTheWholeListPaged) {
  Canonical();
  // An issue in the queried repository makes the list mix both kinds, so the Issue branch of the
  // selection is compared as well.
  Put(twin::kRegIssue, "tb-owner/tb-repo#45",
      R"({"number":45,"state":"open","repository_url":"https://api.example.com/repos/tb-owner/tb-repo"})");
  // The documents run through gqlAnswer directly and not over a request, so what the resolvers
  // read from the context, the store and the register of users, is set here by hand.
  runtime::Ctx ctx;
  ctx.Store = &server->store();
  ctx.identityFamily = twin::kRegUser;
  gqlwire::Schema paged = twin::gqlTwinSchema();
  gqlwire::Schema whole = twin::gqlTwinSchema();
  // Declaring Query.search again replaces the field in this schema alone. Both schemas then read
  // the same store, and a difference between two answers can only come from the way search pages.
  whole.Field("Query", gqlwire::F("search", "SearchResultItemConnection", twin::gqlSearch(true)));
  const std::string sel =
      "issueCount totalCount pageInfo { hasNextPage hasPreviousPage startCursor endCursor } edges { cursor node { "
      "__typename ... on PullRequest { number title author { login } commits { totalCount } reviews { totalCount } "
      "labels { nodes { name } } repository { nameWithOwner defaultBranchRef { target { oid } } } } "
      "... on Issue { number state repository { nameWithOwner } } } }";
  // Covers paging from the front, from a cursor, from the back and up to a cursor, with the sizes
  // zero and negative and no size at all. Two of them filter as well, so that page borders fall in
  // a shorter list.
  const char* args[] = {"query: \"repo:tb-owner/tb-repo\"",
                        "query: \"repo:tb-owner/tb-repo\", first: 2",
                        "query: \"repo:tb-owner/tb-repo\", first: 2, after: \"Y3Vyc29yOjI=\"",
                        "query: \"repo:tb-owner/tb-repo\", last: 2",
                        "query: \"repo:tb-owner/tb-repo is:open\", first: 0",
                        "query: \"repo:tb-owner/tb-repo\", first: -1",
                        "query: \"repo:tb-owner/tb-repo label:bug\", before: \"Y3Vyc29yOjI=\""};
  for (const char* a : args) {
    json::Object body;
    body["query"] = "{ search(" + std::string(a) + ") { " + sel + " } }";
    const auto [s1, v1] = twin::gqlAnswer(paged, json::ToString(body), &ctx);
    const auto [s2, v2] = twin::gqlAnswer(whole, json::ToString(body), &ctx);
    EXPECT_EQ(s1, s2) << a;
    // Written in insertion order, so two answers that hold the same values under differently
    // ordered keys also count as different.
    EXPECT_EQ(json::ToString(v1, {json::Order::Insertion, true}), json::ToString(v2, {json::Order::Insertion, true}))
        << a;
  }
}

// ---- node lookup -------------------------------------------------------------------------

class Node : public Search {
 protected:
  // The node of an id as "Type" (with its login or number), or the error.
  std::string Of(const std::string& idArg, const std::string& actor = "") {
    // The argument comes with its own parentheses, so a case can leave it out altogether and query
    // the bare field "node".
    const Answer a = Ask("{ node" + idArg + " { __typename ... on PullRequest { number } ... on Issue { number } "
                         "... on User { login } ... on Bot { login } ... on Repository { nameWithOwner } "
                         "... on PullRequestReview { state } ... on IssueComment { databaseId } } }",
                         "{}", actor);
    const json::Value node = Dig(a.json, "data.node");
    // A null node turns into the first error's type and message, both still in their JSON quotes,
    // which is why the expected texts begin with "NOT_FOUND" in quotes.
    if (node.is_null()) return Enc(Dig(a.json, "errors.0.type")) + " " + Enc(Dig(a.json, "errors.0.message"));
    std::string out;
    for (const auto& [k, v] : node.as_object()) out += (out.empty() ? "" : " ") + Enc(v);
    return out;
  }
};

// Two ids are given out twice to fix which register wins: "PR_o/pub1" must give the pull request
// and not issue 3, and "I_dup" the issue and not the user. The number 42 is read as the text "42".
// Letter case and a leading space count, so "pr_o/pub1" and " U_o" find nothing. An empty, null or
// missing id gives the same error, naming an empty id.
TEST_F(Node, IdsAreComparedExactlyInRegisterOrder) {
  Put(twin::kRegIssue, "o/pub#3", R"({"number":3,"node_id":"PR_o/pub1","repository_url":"https://api.example.com/repos/o/pub"})");
  Put(twin::kRegUser, "dup", R"({"login":"dup","node_id":"I_dup"})");
  Put(twin::kRegIssue, "o/pub#4", R"({"number":4,"node_id":"I_dup","repository_url":"https://api.example.com/repos/o/pub"})");
  Put(twin::kRegUser, "robot", R"({"login":"robot","node_id":"42","type":"Bot"})");
  Put(twin::kRegIssueComment, "9", R"({"id":9,"node_id":"IC_9","issue_url":"https://api.example.com/repos/o/pub/issues/2"})");
  const std::string none = R"("NOT_FOUND" "Could not resolve to a node with the global id of '')";
  struct Case {
    const char* arg;
    std::string want;
  } cases[] = {
      {"(id: \"PR_o/pub1\")", R"("PullRequest" 1)"},
      {"(id: \"I_dup\")", R"("Issue" 4)"},
      {"(id: 42)", R"("Bot" "robot")"},
      {"(id: \"R_r\")", R"("Repository" "o/r")"},
      {"(id: \"U_o\")", R"("User" "o")"},
      {"(id: \"IC_9\")", R"("IssueComment" 9)"},
      {"(id: \"pr_o/pub1\")", R"("NOT_FOUND" "Could not resolve to a node with the global id of 'pr_o/pub1'.")"},
      {"(id: \" U_o\")", R"("NOT_FOUND" "Could not resolve to a node with the global id of ' U_o'.")"},
      {"(id: \"\")", none + ".\""},
      {"(id: null)", none + ".\""},
      {"", none + ".\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Of(c.arg), c.want) << c.arg;
}

// A review still pending shows to its writer alone, so even the default caller gets nothing for
// PRR_5 where "ann" finds it. Reviews and comments otherwise follow the repository they hang on:
// those of the private o/r are not found by a stranger. A hidden node and one that does not exist,
// such as I_x, are both NOT_FOUND.
TEST_F(Node, CallersFindOnlyWhatTheyMaySee) {
  Put(twin::kRegReview, "5",
      R"({"id":5,"node_id":"PRR_5","state":"PENDING","user":{"login":"Ann"},"pull_request_url":"https://api.example.com/repos/o/pub/pulls/1"})");
  Put(twin::kRegReview, "6",
      R"({"id":6,"node_id":"PRR_6","state":"APPROVED","user":{"login":"o"},"pull_request_url":"https://api.example.com/repos/o/r/pulls/1"})");
  Put(twin::kRegIssueComment, "7", R"({"id":7,"node_id":"IC_7","issue_url":"https://api.example.com/repos/o/r/issues/4"})");
  // No repository record is put for x/z in this world. That it is private, and who owns it, is
  // told only by the repository embedded in the pull request, and the lookup must honour that.
  Put(twin::kRegPullRequest, "x/z#1",
      R"({"number":1,"node_id":"PR_emb","base":{"repo":{"full_name":"x/z","private":true,"owner":{"login":"o"}}}})");
  const std::string missing = "\"NOT_FOUND\"";
  struct Case {
    const char* id;
    const char* actor;
    bool found;
  } cases[] = {
      {"PRR_5", "ann", true},       {"PRR_5", "", false},        {"PRR_5", "stranger", false},
      {"PRR_6", "", true},          {"PRR_6", "stranger", false}, {"PR_o/r1", "stranger", false},
      {"PR_o/r1", "", true},        {"I_x", "", false},           {"IC_7", "stranger", false},
      {"IC_7", "", true},           {"R_r", "stranger", false},   {"U_o", "stranger", true},
      {"PR_emb", "", true},         {"PR_emb", "stranger", false},
  };
  for (const Case& c : cases) {
    const std::string got = Of("(id: \"" + std::string(c.id) + "\")", c.actor);
    // Found means that the text does not begin with the NOT_FOUND type, so an error of another
    // kind would pass as found; the message prints the text for that reason.
    EXPECT_EQ(got.rfind(missing, 0) != 0, c.found) << c.id << " as " << c.actor << ": " << got;
  }
}

// The records use forms that need care. The urls of issue 8 and its comment end in a slash and
// must still match, giving one comment. Pull request 9 names its repository only in its head, and
// stores its commits as the number 2, which answers as two commits that both carry the head's sha
// "s1".
TEST_F(Node, FormsOfTheLookup) {
  Put(twin::kRegUser, "org", R"({"login":"org","node_id":"U_org","type":"Organization","url":"https://api.example.com/users/org"})");
  Put(twin::kRegIssue, "o/pub#8",
      R"({"number":8,"node_id":"I_8","state":"Closed","url":"https://api.example.com/repos/o/pub/issues/8",
      "repository_url":"https://api.example.com/repos/o/pub/","labels":["plain",{"name":"L"}],"user":{"login":"org","type":"organization"}})");
  Put(twin::kRegIssueComment, "3", R"({"id":3,"issue_url":"https://api.example.com/repos/o/pub/issues/8/"})");
  Put(twin::kRegPullRequest, "o/pub#9",
      R"({"number":9,"node_id":"PR_9","base":{"ref":"main"},"head":{"sha":"s1","repo":{"full_name":"o/pub"}},"commits":2,
      "url":"https://api.example.com/repos/o/pub/pulls/9"})");
  const Answer a = Ask(R"({ u: node(id: "U_org") { __typename ... on Organization { login url } }
      i: node(id: "I_8") { ... on Issue { state closed url author { __typename } labels { nodes { name } }
        comments { totalCount } repository { nameWithOwner defaultBranchRef { name } } } }
      p: node(id: "PR_9") { ... on PullRequest { resourcePath url commits { nodes { commit { oid } } } } } })",
                       "{}");
  CheckAll(a.json, {
      {"data.u", R"({"__typename":"Organization","login":"org","url":"https://api.example.com/users/org"})"},
      // An issue without an html_url: its page on the web host.
      {"data.i",
       R"({"author":{"__typename":"Organization"},"closed":true,"comments":{"totalCount":1},)"
       R"("labels":{"nodes":[{"name":"plain"},{"name":"L"}]},)"
       R"("repository":{"defaultBranchRef":null,"nameWithOwner":"o/pub"},"state":"CLOSED","url":"https://example.com/o/pub/issues/8"})"},
      {"data.p",
       R"({"commits":{"nodes":[{"commit":{"oid":"s1"}},{"commit":{"oid":"s1"}}]},"resourcePath":"/o/pub/pull/9",)"
       R"("url":"https://api.example.com/repos/o/pub/pulls/9"})"},
  }, a.body);
}

}  // namespace
