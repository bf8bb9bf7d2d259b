// The route table: its order, its handler names, what is registered, and
// which route a request resolves to.
#include "runtime/server.hpp"
#include "twin/routes.hpp"
#include "twin/twin_spec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace twin;

namespace {

// "GET" "/repos/{owner}/{repo}/check-runs" -> "Handle_iv_op_get_repos_owner_repo_check_runs".
std::string handlerNameFor(std::string_view method, std::string_view templ) {
  // The expected name is rebuilt from the row itself, so changing a row's method or template
  // without renaming its handler fails the test. The shift by 'A' and 'a' is right for the
  // upper-case letters of an HTTP method only.
  std::string name = "Handle_iv_op_";
  for (char c : method) name += static_cast<char>(c - 'A' + 'a');
  for (char c : templ) {
    // Braces go but the placeholder's name stays, so "{pull_number}" gives "pull_number". Since
    // '/' and '-' both become '_', "/a-b" and "/a/b" would share one name: a name alone does not
    // identify a route.
    if (c == '{' || c == '}') continue;
    name += (c == '/' || c == '-') ? '_' : c;
  }
  return name;
}

TEST(RouteTable, FortyNineRowsInByteOrderNamedAfterTheirRoutes) {
  const auto& table = RouteTable();
  // Stops the test on a wrong size, because rows 22 and 45 are read below without a bounds check.
  ASSERT_EQ(table.size(), 49u);
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& row = table[i];
    EXPECT_EQ(row.handlerName, handlerNameFor(row.method, row.templ)) << row.templ;
    // The second member of insert's result is false when the pair is already there, which reports
    // a duplicate route by method and template.
    EXPECT_TRUE(seen.insert({row.method, row.templ}).second) << row.method << " " << row.templ;
    if (i > 0) {
      const auto& prev = table[i - 1];
      // Pairs compare the method first and the template second, byte by byte. '{' sorts after the
      // letters, so "/pulls/comments" stands before "/pulls/{pull_number}". A new row must go in
      // at its sorted place, not at the end.
      EXPECT_TRUE(std::pair(prev.method, prev.templ) < std::pair(row.method, row.templ)) << row.templ;
    }
  }
  // Indexes count from zero. The two merge rows share a template but stand 23 places apart,
  // because the method is compared first. A row added before either one shifts these numbers.
  EXPECT_EQ(table[22].templ, "/repos/{owner}/{repo}/pulls/{pull_number}/merge");
  EXPECT_EQ(table[22].method, "GET");
  EXPECT_EQ(table[45].templ, "/repos/{owner}/{repo}/pulls/{pull_number}/merge");
  EXPECT_EQ(table[45].method, "PUT");
}

TEST(RouteTable, RegistersEveryRowInTableOrder) {
  auto server = newTwin();
  // The git routes come first (registered while the server is built), then
  // every row of the table, in table order, and POST /graphql.
  std::vector<std::pair<std::string, std::string>> git, rest;
  for (const auto& r : server->router().All()) {
    // Searching from position 0 only makes this a "starts with" test. REST templates such as
    // "/repos/{owner}/{repo}/pulls" do not match, since their second character is 'r' and not '{'.
    const bool isGit = r.templ.rfind("/{owner}/{repo}/", 0) == 0;
    if (isGit) {
      // One REST route seen so far is enough to fail each git route after it, so this checks the
      // order while the routes are sorted into two lists.
      EXPECT_TRUE(rest.empty()) << "git route after a REST route: " << r.templ;
      git.emplace_back(r.method, r.templ);
    } else {
      rest.emplace_back(r.method, r.templ);
    }
  }
  EXPECT_EQ(git.size(), 6u);
  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& row : RouteTable()) {
    // A row without a handler is reported here by name, while the loop goes on to the remaining
    // rows.
    EXPECT_NE(row.handler, nullptr) << row.method << ' ' << row.templ;
    want.emplace_back(std::string(row.method), std::string(row.templ));
  }
  // The GraphQL endpoint comes last.
  want.emplace_back("POST", "/graphql");
  // Comparing whole vectors checks content, order and count together: 49 rows and the GraphQL
  // route make 50 entries. An extra route outside the git prefix fails here too.
  EXPECT_EQ(rest, want);
  // These searches look at the list built from the table, not at the router. It is the comparison
  // above that ties that list to what the server registered.
  for (const char* t : {"/repos/{owner}/{repo}/pulls", "/repos/{owner}/{repo}/pulls/{pull_number}",
                        "/repos/{owner}/{repo}/pulls/{pull_number}/merge",
                        "/repos/{owner}/{repo}/pulls/{pull_number}/commits",
                        "/repos/{owner}/{repo}/pulls/{pull_number}/files"})
    EXPECT_NE(std::find(want.begin(), want.end(), std::make_pair(std::string("GET"), std::string(t))), want.end()) << t;
  EXPECT_NE(std::find(want.begin(), want.end(),
                      std::make_pair(std::string("PATCH"), std::string("/repos/{owner}/{repo}/pulls/{pull_number}"))),
            want.end());
}

TEST(RouteTable, Precedence) {
  // Every row registered, so that each request meets all its competitors.
  runtime::Server server(TheTwinSpec());
  // The handlers are empty because the test only resolves paths and never dispatches a request.
  // The row's own spanning value is passed on so that each template is matched the way the table
  // declares it.
  for (const auto& row : RouteTable()) server.Handle(row.method, row.templ, [](runtime::Ctx&) {}, row.spanning);
  // The ref needs at least one segment: in "commits/check-runs" nothing is left for it, so no
  // route is found. An empty segment inside a ref is kept, as "heads//x" shows.
  const char* kRefRuns = "/repos/{owner}/{repo}/commits/{ref}/check-runs";
  struct Case {
    const char* method;
    const char* path;
    const char* templ;        // nullptr: no route
    const char* ref = nullptr;  // the bound ref, when checked
  } cases[] = {
      {"GET", "/repos/o/r/pulls/comments", "/repos/{owner}/{repo}/pulls/comments"},
      {"GET", "/repos/o/r/pulls/41", "/repos/{owner}/{repo}/pulls/{pull_number}"},
      {"GET", "/repos/o/r/issues/comments", "/repos/{owner}/{repo}/issues/comments"},
      {"GET", "/repos/o/r/issues/7", "/repos/{owner}/{repo}/issues/{issue_number}"},
      {"GET", "/repos/o/r/pulls/comments/5", "/repos/{owner}/{repo}/pulls/comments/{comment_id}"},
      {"GET", "/repos/o/r/pulls/5/comments", "/repos/{owner}/{repo}/pulls/{pull_number}/comments"},
      {"GET", "/repos/o/r/issues/comments/9", "/repos/{owner}/{repo}/issues/comments/{comment_id}"},
      {"GET", "/repos/o/r/issues/9/comments", "/repos/{owner}/{repo}/issues/{issue_number}/comments"},
      {"GET", "/repos/o/r/pulls/41/merge", "/repos/{owner}/{repo}/pulls/{pull_number}/merge"},
      {"PUT", "/repos/o/r/pulls/41/merge", "/repos/{owner}/{repo}/pulls/{pull_number}/merge"},
      {"POST", "/repos/o/r/pulls/comments/3/reactions",
       "/repos/{owner}/{repo}/pulls/comments/{comment_id}/reactions"},
      {"GET", "/repos/o/r/commits/main/check-runs", kRefRuns, "main"},
      // A ref may hold "/": it takes every segment between commits/ and the
      // last check-runs, so a ref may even end in "check-runs".
      {"GET", "/repos/o/r/commits/heads/main/check-runs", kRefRuns, "heads/main"},
      {"GET", "/repos/o/r/commits/refs/heads/feature/x/check-runs", kRefRuns, "refs/heads/feature/x"},
      {"GET", "/repos/o/r/commits/heads/check-runs/check-runs", kRefRuns, "heads/check-runs"},
      {"GET", "/repos/o/r/commits/heads//x/check-runs", kRefRuns, "heads//x"},
      {"GET", "/repos/o/r/commits/check-runs", nullptr},
      {"GET", "/repos/o/r/commits/heads/main/check-runs/extra", nullptr},
      {"GET", "/repos/o/r/commits/heads/main", nullptr},
      {"POST", "/repos/o/r/commits/heads/main/check-runs", nullptr},
      {"GET", "/repos/o/r/x/commits/main/check-runs", nullptr},
      // Longer paths of other routes never fall to the ref route.
      {"GET", "/repos/o/r/check-runs/5/annotations", "/repos/{owner}/{repo}/check-runs/{check_run_id}/annotations"},
      {"GET", "/repos/o/r/check-runs/5/x/annotations", nullptr},
      {"GET", "/repos/o/r/pulls/1/reviews/2/comments",
       "/repos/{owner}/{repo}/pulls/{pull_number}/reviews/{review_id}/comments"},
      {"GET", "/repos/o/r/issues/1/2/comments", nullptr},
      {"DELETE", "/repos/o/r/pulls", nullptr},
      {"PATCH", "/repos/o/r/pulls/41/merge", nullptr},
      {"GET", "/repos/o/r/pulls/41/merge/x", nullptr},
  };
  for (const auto& c : cases) {
    const auto r = server.router().Resolve(c.method, c.path);
    if (!c.templ) {
      // A known path with the wrong method is expected to look like an unknown path here: PATCH on
      // the merge path is simply not found, although GET and PUT exist.
      EXPECT_FALSE(r.found) << c.method << " " << c.path;
      continue;
    }
    // Ends the whole test on a miss, because the template and parameters read below mean something
    // only for a route that was found.
    ASSERT_TRUE(r.found) << c.method << " " << c.path;
    EXPECT_EQ(r.templ, c.templ) << c.method << " " << c.path;
    EXPECT_EQ(r.method, c.method) << c.path;
    if (c.ref) {
      EXPECT_EQ(r.params.at("ref"), c.ref) << c.path;
      // A ref that takes several segments must not shift the placeholders before it, so owner and
      // repo are checked along with it.
      EXPECT_EQ(r.params.at("owner") + "/" + r.params.at("repo"), "o/r") << c.path;
    }
  }
  // GET and PUT on the merge path are two routes with two handlers.
  const auto get = server.router().Resolve("GET", "/repos/o/r/pulls/1/merge");
  const auto put = server.router().Resolve("PUT", "/repos/o/r/pulls/1/merge");
  // The template is the same for both, so the route itself has to be compared to tell them apart.
  EXPECT_NE(get.route, put.route);
}

TEST(RouteTable, GitAnswersAreNeverCached) {
  // The whole map is compared, so an additional header fails the test just as a missing one does.
  EXPECT_EQ(gitNoCacheHeaders(), (std::map<std::string, std::string>{{"Cache-Control", "no-cache"}}));
}

}  // namespace
