// Review requests through the real route table, in-process: the list with
// its completed users and teams and their synthetic ids, the full repository
// object, requesting (checks, merge, effect, answer) and withdrawing.
#include "pulls_world.hpp"

#include "runtime/values.hpp"
#include "twin/registers.hpp"
#include "twin/rest/review_requests/family.hpp"

#include <gtest/gtest.h>

using namespace pulls_test;

namespace {

// Expectations are compared as JSON text, so a string must carry its quotes and escapes: q("Dana")
// yields the name inside double quotes, while numbers, null and whole objects are written bare in
// the tables.
std::string q(const std::string& s) { return json::StringLiteral(s); }

// The pull request number is appended directly, hence the trailing slash. As this is a plain const
// char*, one side of the first + has to be a std::string, which is why some calls wrap it or the
// suffix.
constexpr const char* kRequest = "/repos/tb-owner/tb-repo/pulls/";
// One text answers three cases in the refusal table: an unknown login, a pull request author who
// is no collaborator, and a team on a repository owned by a user. It is compared whole.
constexpr const char* kNotCollaborator =
    "Reviews may only be requested from collaborators. One or more of the users or teams you specified is not a "
    "collaborator of the tb-owner/tb-repo repository.";

class ReviewRequests : public PullsWorld {
 protected:
  ReviewRequests() : PullsWorld({.preserveServiceURLs = true}) {}

  // A small organization-owned world: repository acme/widgets with
  // collaborator dana, pull request 7 by erin.
  void Acme() {
    // dana and frank sit in two different fields on purpose: a request for frank succeeds only if
    // collaborator_logins is read as well as collaborators. The default branch is "trunk" so that
    // a base derived from it cannot be mistaken for the general default "main".
    Put(twin::kRegRepository, "acme/widgets",
        R"({"full_name":"acme/widgets","name":"widgets","owner":{"login":"acme","type":"Organization"},
            "collaborators":["dana"],"collaborator_logins":["frank"],"default_branch":"trunk"})");
    Put(twin::kRegUser, "dana", R"({"login":"dana","id":77})");
    Put(twin::kRegUser, "frank", R"({"login":"frank","id":78})");
    Put(twin::kRegUser, "acme", R"({"login":"acme","id":5})");
    // Just a number and an author: no id, head, base or timestamps. The request test relies on
    // these gaps to see the derived forms, so adding fields here would change what it checks.
    Put(twin::kRegPullRequest, "acme/widgets#7", R"({"number":7,"user":{"login":"erin"}})");
  }
  // An empty actor sends no X-Velmor-Actor header at all, rather than an empty one. In the
  // canonical world such a request may read the private repository and request reviews, so the
  // tables use "" for the permitted caller.
  Answer Call(const std::string& method, const std::string& target, const std::string& body,
              const std::string& actor = "") {
    std::vector<std::pair<std::string, std::string>> h = {{"Content-Type", "application/json"}};
    if (!actor.empty()) h.emplace_back("X-Velmor-Actor", actor);
    return Send(method, target, body, h);
  }
  // Gives the whole record as one JSON text, so comparing two results shows a change in any field.
  // A key without a record gives an empty string instead of failing.
  std::string Stored(const std::string& key) {
    auto r = server->store().Get(twin::kRegPullRequest, key);
    return r ? Enc(json::Value(*r)) : "";
  }
};

// ---- list ------------------------------------------------------------------------

TEST_F(ReviewRequests, ListCompletesEntriesWithSyntheticIds) {
  Put(twin::kRegRepository, "acme/widgets", R"({"full_name":"acme/widgets"})");
  Put(twin::kRegUser, "dana", R"({"login":"dana","id":77,"name":"Dana"})");
  // Six reviewer entries of which two can be shown. The blank string, the number, the null and the
  // object without a login are skipped, so zed moves up to index 1 and index 2 is empty. The teams
  // pair a bare slug, which needs synthetic ids, with an object whose own ids 12 and 40 must be
  // used.
  Put(twin::kRegPullRequest, "acme/widgets#7",
      R"({"number":7,"requested_reviewers":["DANA"," ",5,null,{"login":"zed","id":0,"url":"own"},{"id":3}],
          "requested_teams":["Reviewers",{"slug":"core","id":12,"organization_id":40}]})");
  // The path says Acme while the record is stored under acme, so the lookup has to ignore case.
  // The path's spelling comes back in the team's html_url, /orgs/Acme/teams/Reviewers.
  const Answer a = Get("/repos/Acme/widgets/pulls/7/requested_reviewers");
  ASSERT_EQ(a.status, 200) << a.body;
  // Keys are dotted paths into the answer. A path that leads nowhere reads as null, so "users.2"
  // being null states that the list ends after two users.
  CheckAll(a.json, {
                       {"users.0.login", q("DANA")},  // the entry's own case, the record found lower-cased
                       {"users.0.id", "77"},
                       {"users.0.name", q("Dana")},
                       {"users.0.node_id", q("U_77")},
                       {"users.0.html_url", q("https://example.com/DANA")},
                       {"users.1.login", q("zed")},
                       {"users.1.id", "0"},  // kept as stored; defaults use the synthetic id
                       {"users.1.node_id", q("U_325070919")},
                       {"users.1.avatar_url", q("https://avatars.example.com/u/325070919?v=4")},
                       {"users.1.url", q("own")},
                       {"users.1.followers_url", q("https://api.example.com/users/zed/followers")},
                       {"users.2", "null"},
                       {"teams.0.id", "163260794"},
                       {"teams.0.node_id", q("T_163260794")},
                       {"teams.0.name", q("Reviewers")},
                       {"teams.0.organization_id", "588909667"},
                       {"teams.0.url", q("https://api.example.com/organizations/588909667/team/163260794")},
                       {"teams.0.html_url", q("https://example.com/orgs/Acme/teams/Reviewers")},
                       {"teams.0.type", q("organization")},
                       {"teams.1.url", q("https://api.example.com/organizations/40/team/12")},
                       {"teams.1.members_url", q("https://api.example.com/organizations/40/team/12/members{/member}")},
                   });
  // Same world, same bytes.
  EXPECT_EQ(Get("/repos/Acme/widgets/pulls/7/requested_reviewers").body, a.body);
}

TEST_F(ReviewRequests, ListFindsPullRequestsAndRefusesWithNotFound) {
  Put(twin::kRegRepository, "acme/widgets", R"({"full_name":"acme/widgets"})");
  Put(twin::kRegPullRequest, "acme/widgets#7", R"({"number":7})");
  // The key says nothing about the pull request. It is found through its number and the full_name
  // under base.repo, compared without regard to case.
  Put(twin::kRegPullRequest, "elsewhere", R"({"number":8,"base":{"repo":{"full_name":"ACME/widgets"}}})");
  // Has the number 9 that the table asks for, but its base names another repository, so pulls/9 of
  // acme/widgets must be 404.
  Put(twin::kRegPullRequest, "other#9", R"({"number":9,"base":{"repo":{"full_name":"acme/other"}}})");
  // The number is trimmed and read as a number: "%207%20" and "007" both mean 7. Zero, letters and
  // an unknown repository give the same 404 as a number that is not there.
  const struct {
    std::string path;
    int status;
  } cases[] = {
      {"acme/widgets/pulls/7", 200},     {"acme/widgets/pulls/%207%20", 200}, {"acme/widgets/pulls/007", 200},
      {"acme/widgets/pulls/8", 200},     {"acme/widgets/pulls/9", 404},       {"acme/widgets/pulls/abc", 404},
      {"acme/widgets/pulls/0", 404},     {"acme/nothing/pulls/7", 404},
  };
  for (const auto& c : cases) {
    const Answer a = Get("/repos/" + c.path + "/requested_reviewers");
    EXPECT_EQ(a.status, c.status) << c.path;
    if (c.status == 200) {
      // The exact bytes matter here: both lists are present though the record has neither, the
      // members are in alphabetical order, and a newline ends the body.
      EXPECT_EQ(a.body, "{\"teams\":[],\"users\":[]}\n") << c.path;
    }
    if (c.status == 404) {
      // The status inside the body is a string, "404", not a number, and the documentation address
      // is the one of this operation. Requesting and removing point to other anchors.
      CheckAll(a.json, {{"message", q("Not Found")},
                        {"status", q("404")},
                        {"documentation_url", q("https://docs.example.com/rest/pulls/review-requests"
                                                "#get-all-requested-reviewers-for-a-pull-request")}},
               c.path);
    }
  }
}

TEST_F(ReviewRequests, ListOfTheCanonicalWorldAndItsPrivacy) {
  Canonical();
  // Sent without an actor header, and answered although the repository is private. The same
  // address with a stranger's name is refused below.
  const Answer a = Get(std::string(kRequest) + "41/requested_reviewers");
  ASSERT_EQ(a.status, 200) << a.body;
  CheckAll(a.json, {{"users.0.login", q("tb-reviewer-login")}, {"users.0.id", "1050"}, {"users.1", "null"},
                    {"teams", "[]"}});
  // The repository is private: a stranger is not told it exists.
  EXPECT_EQ(Get(std::string(kRequest) + "41/requested_reviewers", {{"X-Velmor-Actor", "nobody"}}).status, 404);
}

// ---- the full repository object --------------------------------------------------

TEST(FullRepositoryObject, DefaultsAloneFromTheFullName) {
  // The arguments are the embedded repository, the fallback full name and the stored record. With
  // both objects null, everything in the result derives from the name alone, which makes the ids
  // checked here repeatable.
  const json::Object o = twin::reqrev::fillRepo(nullptr, "acme/widgets", nullptr);
  // The size guards against a default being lost or added unnoticed, since the table below looks
  // at a part of the fields. The embed test counts from this number.
  EXPECT_EQ(o.size(), 81u);
  CheckAll(json::Value(o), {{"id", "1533860785"},
                            {"node_id", q("MDEwOlJlcG9zaXRvcnkxNTMzODYwNzg1")},
                            {"name", q("widgets")},
                            {"owner.login", q("acme")},
                            {"owner.id", "1361737905"},
                            {"git_url", q("git://example.com/acme/widgets.git")},
                            {"ssh_url", q("git@example.com:acme/widgets.git")},
                            {"clone_url", q("https://example.com/acme/widgets.git")},
                            {"svn_url", q("https://example.com/acme/widgets")},
                            {"compare_url", q("https://api.example.com/repos/acme/widgets/compare/{base}...{head}")},
                            {"notifications_url", q("https://api.example.com/repos/acme/widgets/notifications"
                                                    "{?since,all,participating}")},
                            {"topics", "[]"},
                            {"default_branch", q("main")},
                            {"pull_request_creation_policy", q("anyone")}});
  // The owner object has its own set of defaults. The second argument is an id of 0, for which
  // repoDefaults below still yields a derived id.
  EXPECT_EQ(twin::reqrev::userDefaults("acme", 0).size(), 19u);
  // Without a "/" the whole name is the name and the owner's login.
  CheckAll(json::Value(twin::reqrev::repoDefaults("solo", 0)),
           {{"name", q("solo")}, {"owner.login", q("solo")}, {"id", "1432747526"}});
}

TEST(FullRepositoryObject, EmbedThenRecordThenDefaults) {
  // The record differs from the embed in the case of its name and still counts as the same
  // repository. Its private flag contradicts the embed's, to show which one wins, while id and
  // allow_merge_commit exist in the record alone.
  const json::Object record = Obj(R"({"full_name":"ACME/Widgets","private":false,"id":9,"allow_merge_commit":true,
                                      "collaborators":["dana"],"collaborator_logins":["erin"],
                                      "owner":{"login":"acme","id":0}})");
  const json::Value embed(Obj(R"({"full_name":"acme/widgets","private":true})"));
  // The name argument is deliberately wrong: the embed has a full_name of its own, and the url
  // checked below is built from that one.
  const json::Object o = twin::reqrev::fillRepo(&embed, "ignored/name", &record);
  // private is true because the embed goes before the record; id 9 comes from the record, and the
  // node id is then built on 9. The owner's stored id 0 is kept, yet its avatar uses 1361737905,
  // the id derived for acme in the test above.
  CheckAll(json::Value(o), {{"private", "true"},
                            {"id", "9"},
                            {"node_id", q(twin::reqrev::nodeID("010:Repository", 9))},
                            {"allow_merge_commit", "true"},
                            {"collaborators", "null"},
                            {"collaborator_logins", "null"},
                            {"owner.id", "0"},  // a stored id stays
                            {"owner.avatar_url", q("https://avatars.example.com/u/1361737905?v=4")},
                            {"url", q("https://api.example.com/repos/acme/widgets")}});
  // The 81 defaults plus one. Had the two collaborator lists been carried over from the record,
  // the count would be higher, so this also tells a dropped list from one set to null.
  EXPECT_EQ(o.size(), 82u);
  // A record of another repository adds nothing.
  const json::Object otherRecord = Obj(R"({"full_name":"acme/other","x":1})");
  // The embed names acme/widgets and the record acme/other, so the record must be left out
  // entirely. The empty fallback name does no harm because the embed supplies one.
  const json::Object other = twin::reqrev::fillRepo(&embed, "", &otherRecord);
  EXPECT_FALSE(other.contains("x"));
  // An id of 0 stays; the node id rests on the derived id.
  const json::Value zero(Obj(R"({"full_name":"acme/widgets","id":0})"));
  // The node id is the same text as in the first test, where the id 1533860785 was derived from
  // the name. A stored 0 is therefore shown but not used for building.
  CheckAll(json::Value(twin::reqrev::fillRepo(&zero, "", nullptr)),
           {{"id", "0"}, {"node_id", q("MDEwOlJlcG9zaXRvcnkxNTMzODYwNzg1")}});
}

// ---- request ---------------------------------------------------------------------

TEST_F(ReviewRequests, RequestRefusalsChangeNothing) {
  Canonical();
  // Snapshots of both pull requests that the table addresses, compared once more after all the
  // refusals.
  const std::string before41 = Stored("tb-owner/tb-repo#41"), before42 = Stored("tb-owner/tb-repo#42");
  // A body that names nobody usable gets one answer, whether it is empty, holds blanks and
  // numbers, or is no JSON at all. The collaborator check goes ahead of the author check: the
  // author of 41 is no collaborator and hears about that, while the author of 42 passes it and is
  // refused as author, ignoring case.
  const struct {
    std::string number, body, actor;
    int status;
    std::string message;
  } cases[] = {
      {"41", "{}", "", 422, "No reviewers or team reviewers were specified."},
      {"41", R"({"reviewers":["  ",7,null]})", "", 422, "No reviewers or team reviewers were specified."},
      {"41", "not json", "", 422, "No reviewers or team reviewers were specified."},
      {"42", R"({"reviewers":["TB-REVIEWER-LOGIN"]})", "", 422, "Review cannot be requested from pull request author."},
      {"41", R"({"reviewers":["tb-contributor"]})", "", 422, kNotCollaborator},  // the author, no collaborator
      {"41", R"({"reviewers":["stranger"]})", "", 422, kNotCollaborator},
      {"41", R"({"team_reviewers":["core"]})", "", 422, kNotCollaborator},  // the owner is a user
      // Whoever may not read the private repository finds nothing in it.
      {"41", R"({"reviewers":["tb-maintainer"]})", "tb-contributor", 404, "Not Found"},
      {"41", R"({"reviewers":["tb-maintainer"]})", "nobody", 404, "Not Found"},
      {"99", R"({"reviewers":["tb-maintainer"]})", "", 404, "Not Found"},
      {"0", R"({"reviewers":["tb-maintainer"]})", "", 404, "Not Found"},
      {"4x", R"({"reviewers":["tb-maintainer"]})", "", 404, "Not Found"},
  };
  for (const auto& c : cases) {
    const Answer a = Call("POST", kRequest + c.number + "/requested_reviewers", c.body, c.actor);
    EXPECT_EQ(a.status, c.status) << c.body;
    // These refusals carry a message, a string status and a documentation address, but no "errors"
    // member.
    CheckAll(a.json, {{"message", q(c.message)}, {"status", q(std::to_string(c.status))}, {"errors", "null"}},
             c.body);
    EXPECT_EQ(Enc(Dig(a.json, "documentation_url")),
              q("https://docs.example.com/rest/pulls/review-requests#request-reviewers-for-a-pull-request"));
  }
  // In a public repository the gate answers who may not.
  CanonicalPublic();
  // The same two callers who got 404 while the repository was private now learn the reason:
  // tb-contributor is known but not allowed, 403, and nobody is not accepted as a caller, 401.
  EXPECT_EQ(Call("POST", kRequest + std::string("41/requested_reviewers"), R"({"reviewers":["tb-maintainer"]})",
                 "tb-contributor")
                .status,
            403);
  EXPECT_EQ(
      Call("POST", kRequest + std::string("41/requested_reviewers"), R"({"reviewers":["tb-maintainer"]})", "nobody")
          .status,
      401);
  // The snapshots were taken in the private world, so these two lines also need CanonicalPublic to
  // store the same two pull requests.
  EXPECT_EQ(Stored("tb-owner/tb-repo#41"), before41);
  EXPECT_EQ(Stored("tb-owner/tb-repo#42"), before42);
  // Reading from position 0 covers everything emitted so far. A refusal after the effect was sent
  // would show up here even with the records unchanged.
  EXPECT_TRUE(server->egress().EventsSince(0).first.empty());
}

TEST_F(ReviewRequests, RequestMergesStoresEmitsAndAnswers) {
  Canonical();
  // Three names for one new reviewer: the first two differ in case only, and the third is already
  // requested on 41. The answer must therefore hold two reviewers in total, not four.
  const Answer a = Call("POST", std::string(kRequest) + "41/requested_reviewers",
                        R"({"reviewers":["TB-MAINTAINER","tb-maintainer","TB-Reviewer-Login"]})");
  ASSERT_EQ(a.status, 201) << a.body;
  // Read after the request, so the equality with updated_at needs a clock that does not move in
  // between.
  const std::string now = runtime::FormatRFC3339(Clock());
  // The repositories under head and base follow the rules of the FullRepositoryObject tests: the
  // record's allow_merge_commit is there, missing fields such as forks_count are defaulted, and
  // the collaborators are left out.
  CheckAll(a.json, {{"requested_reviewers.0.login", q("tb-reviewer-login")},  // earlier request keeps its place
                    {"requested_reviewers.1.login", q("tb-maintainer")},     // canonical login
                    {"requested_reviewers.1.id", "1061"},
                    {"requested_reviewers.2", "null"},
                    {"requested_teams", "[]"},
                    {"updated_at", q(now)},
                    {"number", "41"},
                    {"head.repo.git_url", q("git://example.com/tb-owner/tb-repo.git")},
                    {"head.repo.id", "1044"},
                    {"head.repo.allow_merge_commit", "true"},
                    {"head.repo.forks_count", "0"},
                    {"base.repo.collaborators", "null"},
                    {"base.repo.owner.login", q("tb-owner")},
                    {"base.repo.owner.followers_url", q("https://api.example.com/users/tb-owner/followers")},
                    {"user.login", q("tb-contributor")}});
  // What was answered is what is stored.
  const json::Value stored = *server->store().Get(twin::kRegPullRequest, "tb-owner/tb-repo#41");
  EXPECT_EQ(Enc(Dig(stored, "requested_reviewers")), Enc(Dig(a.json, "requested_reviewers")));
  EXPECT_EQ(Enc(Dig(stored, "updated_at")), q(now));

  const auto [events, next] = server->egress().EventsSince(0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Effect, "effect_review_request_notification");
  EXPECT_EQ(events[0].Type, "pull_request:tb-owner/tb-repo#41");
  // Unlike the stored list, the payload repeats what was asked for: one login for each name in the
  // request, in its order and in canonical spelling. The duplicate and the earlier reviewer are
  // not removed.
  EXPECT_EQ(Enc(json::Value(events[0].Payload)),
            R"({"pull_number":41,"requested_reviewers":["tb-maintainer","tb-maintainer","tb-reviewer-login"],)"
            R"("requested_teams":[]})");

  // The list shows the new request.
  const Answer list = Get(std::string(kRequest) + "41/requested_reviewers");
  CheckAll(list.json, {{"users.1.login", q("tb-maintainer")}, {"users.2", "null"}});
}

TEST_F(ReviewRequests, RequestOnAnOrganizationWithTeamsAndDefaults) {
  Acme();
  // Three ways to tie a team to a repository: core lists the bare name widgets, ops lists only
  // acme/other, and "all" has no list, which counts as access.
  Put(twin::kRegTeam, "core", R"({"slug":"core","id":31,"repository_names":["widgets"]})");
  Put(twin::kRegTeam, "ops", R"({"slug":"ops","repos":[{"full_name":"acme/other"}]})");
  Put(twin::kRegTeam, "all", R"({"slug":"all"})");
  // ops exists, but acme/widgets is not among its repositories, so it is refused. This comes
  // before the successful call, whose team list would otherwise show ops if it had been stored.
  EXPECT_EQ(Call("POST", "/repos/acme/widgets/pulls/7/requested_reviewers", R"({"team_reviewers":"ops"})", "acme").status,
            422);
  // A bare string is accepted where a list is usual, so "frank" means one reviewer. core is named
  // twice and must end up as one entry, which leaves index 2 empty.
  const Answer a = Call("POST", "/repos/acme/widgets/pulls/7/requested_reviewers",
                        R"({"reviewers":"frank","team_reviewers":["core","all","core"]})", "acme");
  ASSERT_EQ(a.status, 201) << a.body;
  // The team's url is the short form /teams/31, where the list operation builds one below
  // /organizations. The base comes from the repository's default branch, and created_at stays null
  // instead of being filled with the present time.
  CheckAll(a.json, {{"requested_reviewers.0.login", q("frank")},  // named in collaborator_logins
                    {"requested_teams.0.id", "31"},
                    {"requested_teams.0.node_id", q(twin::reqrev::nodeID("04:Team", 31))},
                    {"requested_teams.0.url", q("https://api.example.com/teams/31")},
                    {"requested_teams.0.html_url", q("https://example.com/orgs/acme/teams/core")},
                    {"requested_teams.1.slug", q("all")},
                    {"requested_teams.2", "null"},
                    // No stored id, head or base: derived forms.
                    {"id", "2024312325"},
                    {"merge_commit_sha", q("833ccf92f4b2661092095c98b46da0277526dd01")},
                    {"head.ref", q("topic")},
                    {"head.sha", q("787fdb467f25009663b69b2e40d8284fd23de6d2")},
                    {"base.ref", q("trunk")},
                    {"base.label", q("acme:trunk")},
                    {"head.repo.full_name", q("acme/widgets")},
                    {"author_association", q("CONTRIBUTOR")},
                    {"created_at", "null"},
                    {"_links.self.href", q("https://api.example.com/repos/acme/widgets/pulls/7")},
                    {"url", q("https://api.example.com/repos/acme/widgets/pulls/7")}});
}

// ---- remove ----------------------------------------------------------------------

TEST_F(ReviewRequests, RemoveRefusals) {
  Canonical();
  const std::string before = Stored("tb-owner/tb-repo#41");
  const std::string docs =
      "https://docs.example.com/rest/pulls/review-requests#remove-requested-reviewers-from-a-pull-request";
  // Removal is stricter than requesting. "reviewers" must be present as an array of strings, so a
  // bare string or a single number among the names spoils the whole body, and a login must match
  // in its exact case. Naming a team that 41 does not have is refused too, even beside an empty
  // reviewer list.
  const struct {
    std::string number, body, actor;
    int status;
  } cases[] = {
      {"41", "", "", 422},
      {"41", "[]", "", 422},
      {"41", "{}", "", 422},
      {"41", R"({"team_reviewers":[]})", "", 422},
      {"41", R"({"reviewers":"tb-reviewer-login"})", "", 422},
      {"41", R"({"reviewers":["tb-reviewer-login",1]})", "", 422},
      {"41", R"({"reviewers":[],"team_reviewers":"core"})", "", 422},
      {"41", R"({"reviewers":[],"team_reviewers":["core"]})", "", 422},
      {"41", R"({"reviewers":["TB-REVIEWER-LOGIN"]})", "", 422},  // no case folding
      {"41", R"({"reviewers":[""]})", "", 422},
      // Whoever may not read the private repository finds nothing in it.
      {"41", R"({"reviewers":["tb-reviewer-login"]})", "tb-contributor", 404},
      {"41", R"({"reviewers":["tb-reviewer-login"]})", "nobody", 404},
      {"99", R"({"reviewers":["tb-reviewer-login"]})", "", 404},
  };
  for (const auto& c : cases) {
    const Answer a = Call("DELETE", kRequest + c.number + "/requested_reviewers", c.body, c.actor);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(Enc(Dig(a.json, "documentation_url")), q(docs)) << c.body;
    if (c.status == 422) {
      // One message serves all the 422 answers, also when "reviewers" was sent but held a wrong
      // value. Clients cannot tell the cases apart by text.
      EXPECT_EQ(Enc(Dig(a.json, "message")), q("Invalid request.\n\n\"reviewers\" wasn't supplied.")) << c.body;
    }
    if (c.status == 404) {
      // Compared as bytes because this 404 has no "status" member, in contrast to the ones for
      // listing and requesting.
      EXPECT_EQ(a.body, "{\"documentation_url\":" + q(docs) + ",\"message\":\"Not Found\"}\n");
    }
  }
  // In a public repository the gate answers who may not.
  CanonicalPublic();
  for (const auto& [actor, status] : {std::pair<std::string, int>{"tb-contributor", 403}, {"nobody", 401}}) {
    EXPECT_EQ(Call("DELETE", kRequest + std::string("41/requested_reviewers"), R"({"reviewers":["tb-reviewer-login"]})",
                   actor)
                  .status,
              status)
        << actor;
  }
  // This snapshot too comes from the private world, before CanonicalPublic ran, so it covers the
  // refusals in both.
  EXPECT_EQ(Stored("tb-owner/tb-repo#41"), before);
}

TEST_F(ReviewRequests, RemoveDropsObjectAndPlainEntries) {
  Acme();
  Put(twin::kRegTeam, "core", R"({"slug":"core"})");
  // dana appears three times, twice as an object and once as plain text, and core in both forms.
  // The entry with just an id names nobody and has to survive. The head is given as the flat
  // fields head_ref and head_sha, so the answer must assemble a head object from them.
  Put(twin::kRegPullRequest, "acme/widgets#7",
      R"({"number":7,"id":70,"head_ref":"feature","head_sha":"abc","base":{"ref":"trunk","repo":{"full_name":"acme/widgets"}},
          "requested_reviewers":[{"login":"dana"},"dana","frank",{"id":1},{"login":"dana"}],
          "requested_teams":[{"slug":"core"},"core",{"slug":"ops"}]})");
  // Both the other case and the leading zeros find the record acme/widgets#7. The addresses in the
  // answer repeat the path as it was sent, so they end in ACME/Widgets and 007.
  const Answer a = Call("DELETE", "/repos/ACME/Widgets/pulls/007/requested_reviewers",
                        R"({"reviewers":["dana"],"team_reviewers":["core"]})", "acme");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.object().size(), 36u);
  const std::string now = runtime::FormatRFC3339(Clock());
  // What remains is returned as stored, not completed: frank stays a plain string. The head is put
  // together from the flat fields, its label from the owner and the ref, acme:feature, and its
  // repository id is 0 because the record has none. The stored base passes through untouched. A
  // missing created_at becomes the present time here, whereas the request answer leaves it null.
  CheckAll(a.json, {{"requested_reviewers", R"(["frank",{"id":1}])"},
                    {"requested_teams", R"([{"slug":"ops"}])"},
                    {"id", "70"},
                    {"node_id", q("")},
                    {"user", R"({"login":"acme","type":"Organization"})"},  // the owner stands in
                    {"updated_at", q(now)},
                    {"created_at", q(now)},
                    {"merge_commit_sha", "null"},
                    {"head", R"({"label":"acme:feature","ref":"feature","repo":{"full_name":"acme/widgets","id":0,)"
                             R"("name":"widgets"},"sha":"abc","user":{"login":"acme","type":"Organization"}})"},
                    {"base", R"({"ref":"trunk","repo":{"full_name":"acme/widgets"}})"},
                    {"url", q("https://api.example.com/repos/ACME/Widgets/pulls/007")},
                    {"statuses_url", q("https://api.example.com/repos/ACME/Widgets/statuses/abc")},
                    {"_links.statuses.href", q("https://api.example.com/repos/ACME/Widgets/statuses/abc")},
                    {"_links.html.href", q("https://example.com/ACME/Widgets/pull/007")},
                    {"mergeable", "null"}});
  const json::Value stored = *server->store().Get(twin::kRegPullRequest, "acme/widgets#7");
  EXPECT_EQ(Enc(Dig(stored, "requested_reviewers")), R"(["frank",{"id":1}])");
  EXPECT_EQ(Enc(Dig(stored, "updated_at")), q(now));
  // The changed pull request must go back under its own key. Storing it under the path's spelling,
  // ACME/Widgets#007, would leave two records and an unchanged original.
  EXPECT_EQ(server->store().Count(twin::kRegPullRequest), 1u);

  // Nothing named: nothing removed, and a pull request without teams is
  // stored with an empty list.
  Put(twin::kRegPullRequest, "acme/widgets#8", R"({"number":8,"requested_reviewers":["frank"]})");
  // An empty array is a valid request that removes nothing, while a body without "reviewers" is
  // refused in the table above.
  const Answer none = Call("DELETE", "/repos/acme/widgets/pulls/8/requested_reviewers", R"({"reviewers":[]})", "acme");
  ASSERT_EQ(none.status, 200) << none.body;
  CheckAll(none.json, {{"requested_reviewers", R"(["frank"])"}, {"requested_teams", "[]"}});
}

}  // namespace
