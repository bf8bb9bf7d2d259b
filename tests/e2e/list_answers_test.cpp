// What the lists tell beside their rows, on the real binary: a pull
// request's comment counts against the lists they count, from the boot world
// on and after each write of a scripted run (issue comments, review comments
// and a reply, a pending review, its submission, deletes), for the owner and
// for the reviewer whose pending work the owner does not see (the full object
// of GET and PATCH pulls/{n} and the issue form of issues/{n} and the issue
// list count what the two lists hold); and the `Link` of every list that
// keeps a value of the request's query: with a blank, "+", "%", "#" and text
// beyond ASCII in that value, each link is a valid URL on the request's
// origin whose query gives back the value as sent.
#include "e2e/answer_json.hpp"
#include "e2e/shared_twin.hpp"
#include "support/http.hpp"

#include "json/json.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

using namespace e2e;

namespace {

constexpr const char* kHead41 = "a764a92a780c462d2f9da21248a5bee287937d58";

class ListAnswers : public SharedTwin<ListAnswers> {
 public:
  static constexpr bool kResetEachTest = true;

 protected:
  static testhttp::Response Rest(const std::string& method, const std::string& path, const std::string& body = "",
                                 const std::string& actor = "member") {
    return testhttp::Do(port, method, "/repos/tb-owner/tb-repo" + path, body,
                        {{"Content-Type", "application/json"}, {"X-Velmor-Actor", actor}});
  }
  static size_t Rows(const std::string& path, const std::string& actor) {
    const testhttp::Response r = Rest("GET", path + "?per_page=100", "", actor);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    const json::Value v = Parsed(r);
    return v.is_array() ? v.get_array().size() : 0;
  }
  // For each pull request: what its full object, its PATCH answer, its issue
  // form and its row in the issue list count, then what its two lists hold.
  static std::string Counts(const std::string& actor) {
    const json::Value list = Parsed(Rest("GET", "/issues?state=all&per_page=100", "", actor));
    std::string out;
    for (int n = 41; n <= 44; ++n) {
      const std::string num = std::to_string(n);
      const json::Value full = Parsed(Rest("GET", "/pulls/" + num, "", actor));
      const json::Value patched = Parsed(Rest("PATCH", "/pulls/" + num, "{}", actor));
      std::string listed = "?";
      for (const json::Value& row : list.get_array())
        if (At(row, "number") == num) listed = At(row, "comments");
      out += "#" + num + " pull " + At(full, "comments") + "/" + At(full, "review_comments") + " patch " +
             At(patched, "comments") + "/" + At(patched, "review_comments") + " issue " +
             At(Parsed(Rest("GET", "/issues/" + num, "", actor)), "comments") + " row " + listed + " lists " +
             std::to_string(Rows("/issues/" + num + "/comments", actor)) + "/" +
             std::to_string(Rows("/pulls/" + num + "/comments", actor)) + "\n";
    }
    return out;
  }
  // The counts of each pull request when every form agrees with its lists.
  static std::string Agreeing(int c41, int r41, int c42, int r42) {
    auto line = [](int n, int c, int r) {
      const std::string cs = std::to_string(c), rs = std::to_string(r);
      return "#" + std::to_string(n) + " pull " + cs + "/" + rs + " patch " + cs + "/" + rs + " issue " + cs +
             " row " + cs + " lists " + cs + "/" + rs + "\n";
    };
    return line(41, c41, r41) + line(42, c42, r42) + line(43, 0, 0) + line(44, 0, 0);
  }
};

TEST_F(ListAnswers, EveryFormCountsWhatItsListsHold) {
  // The boot world: three comments and two review comments on #41, one
  // comment on #42.
  EXPECT_EQ(Counts("member"), Agreeing(3, 2, 1, 0));

  ASSERT_EQ(Rest("POST", "/issues/41/comments", R"({"body":"c"})").status, 201);
  ASSERT_EQ(Rest("POST", "/pulls/41/comments",
                 std::string(R"({"body":"b","commit_id":")") + kHead41 + R"(","path":"pkg/page/cursor.go","line":48})")
                .status,
            201);
  ASSERT_EQ(Rest("POST", "/pulls/41/comments/8041001/replies", R"({"body":"r"})", "tb-maintainer").status, 201);
  EXPECT_EQ(Counts("member"), Agreeing(4, 4, 1, 0));

  // A pending review with three comments is its author's alone.
  const testhttp::Response pending = Rest(
      "POST", "/pulls/41/reviews",
      R"({"comments":[{"path":"pkg/page/cursor.go","body":"1","line":49},)"
      R"({"path":"pkg/page/cursor.go","body":"2","line":50},{"path":"pkg/page/cursor.go","body":"3","line":51}]})",
      "tb-reviewer-login");
  ASSERT_EQ(pending.status, 200) << pending.body;
  EXPECT_EQ(Counts("member"), Agreeing(4, 4, 1, 0));
  EXPECT_EQ(Counts("tb-reviewer-login"), Agreeing(4, 7, 1, 0));
  ASSERT_EQ(Rest("POST", "/pulls/41/reviews/" + At(Parsed(pending), "id") + "/events",
                 R"({"event":"COMMENT","body":"done"})", "tb-reviewer-login")
                .status,
            200);
  EXPECT_EQ(Counts("member"), Agreeing(4, 7, 1, 0));

  // Deletes, and a comment through GraphQL.
  ASSERT_EQ(Rest("DELETE", "/issues/comments/6041002").status, 204);
  ASSERT_EQ(Rest("DELETE", "/pulls/comments/8041002").status, 204);
  json::Object doc;
  doc["query"] = "mutation { addComment(input: {subjectId: \"tb-pr-42-node-id\", body: \"g\"}) { clientMutationId } }";
  const testhttp::Response added = testhttp::Do(port, "POST", "/graphql", json::ToString(doc));
  ASSERT_EQ(added.status, 200);
  ASSERT_EQ(added.body.find("errors"), std::string::npos) << added.body;
  EXPECT_EQ(Counts("member"), Agreeing(3, 6, 2, 0));
  EXPECT_EQ(Counts("tb-reviewer-login"), Agreeing(3, 6, 2, 0));
}

// The targets in angle brackets of a Link value.
std::vector<std::string> targets(const std::string& link) {
  std::vector<std::string> out;
  for (size_t open = link.find('<'); open != std::string::npos; open = link.find('<', open + 1)) {
    const size_t close = link.find('>', open);
    if (close == std::string::npos) break;
    out.push_back(link.substr(open + 1, close - open - 1));
  }
  return out;
}

// The value of a name in a URL's query, its percent escapes and "+" decoded;
// "(none)" when the name is not there.
std::string queryValue(const std::string& url, const std::string& name) {
  const size_t q = url.find('?');
  std::string query = q == std::string::npos ? "" : url.substr(q + 1);
  for (size_t start = 0; start <= query.size();) {
    size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    const std::string pair = query.substr(start, amp - start);
    start = amp + 1;
    if (pair.rfind(name + "=", 0) != 0) continue;
    std::string out;
    for (size_t i = name.size() + 1; i < pair.size(); ++i) {
      if (pair[i] == '+') {
        out += ' ';
      } else if (pair[i] == '%' && i + 2 < pair.size()) {
        out += static_cast<char>(std::stoi(pair.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += pair[i];
      }
    }
    return out;
  }
  return "(none)";
}

// Whether every character is one a URL may hold as it stands (RFC 3986),
// with no fragment.
bool validURL(const std::string& url) {
  for (unsigned char c : url) {
    const bool unreserved = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    if (!unreserved && std::string_view(":/?[]@!$&'()*+,;=%").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

TEST_F(ListAnswers, AKeptValueIsPercentEncodedOnTheRequestsOrigin) {
  // Enough rows for a second page everywhere: two pull request reactions of
  // one content and two check runs on one commit (the world has the rest).
  ASSERT_EQ(Rest("POST", "/pulls/comments/8041001/reactions", R"({"content":"+1"})").status, 201);
  ASSERT_EQ(Rest("POST", "/pulls/comments/8041001/reactions", R"({"content":"+1"})", "tb-maintainer").status, 201);
  for (const char* name : {"a", "b"})
    ASSERT_EQ(Rest("POST", "/check-runs", std::string(R"({"name":")") + name + R"(","head_sha":")" + kHead41 + "\"}")
                  .status,
              201);

  const std::string value = "a b+c%d#e\xC3\xBC";
  const std::string sent = "a%20b%2Bc%25d%23e%C3%BC";
  struct List {
    std::string path, name;  // the list, and the query name whose value it keeps
  } lists[] = {
      {"/pulls", "x"},
      {"/issues", "x"},
      {"/issues/comments", "x"},
      {"/pulls/comments", "sort"},
      {"/pulls/41/comments", "direction"},
      {"/pulls/41/comments", "since"},
      {"/issues/41/comments", "since"},
      {"/pulls/comments/8041001/reactions", "content"},
      {"/commits/tb-fix-pagination/check-runs", "x"},
  };
  for (const List& l : lists) {
    SCOPED_TRACE(l.path + " " + l.name);
    // The issue's case: a since whose "+" went unencoded holds a blank, so it
    // reads as no time (every row stays listed) and is kept as it was read.
    const std::string v = l.name == "content" ? "+1" : l.name == "since" ? "2026-01-01T00:00:00+01:00" : value;
    const std::string q = l.name == "content" ? "%2B1" : l.name == "since" ? "2026-01-01T00:00:00+01:00" : sent;
    const testhttp::Response r = Rest("GET", l.path + "?" + l.name + "=" + q + "&per_page=1");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::vector<std::string> urls = targets(r.header("link"));
    ASSERT_FALSE(urls.empty()) << r.header("link");
    for (const std::string& url : urls) {
      EXPECT_EQ(url.rfind("http://127.0.0.1/repos/tb-owner/tb-repo" + l.path + "?", 0), 0u) << url;
      EXPECT_TRUE(validURL(url)) << url;
      // A "+" sent unencoded is a blank, as the list read it.
      EXPECT_EQ(queryValue(url, l.name), l.name == "since" ? "2026-01-01T00:00:00 01:00" : v) << url;
    }
  }
}

// A client that follows rel="next" of a filtered list gets the next page of
// the same filtered list: #41's comments since January 10th are 6041002 and
// 6041003, one a page.
TEST_F(ListAnswers, FollowingNextKeepsTheFilter) {
  const testhttp::Response first = Rest("GET", "/issues/41/comments?per_page=1&since=2026-01-10T00:00:00Z");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(At(Parsed(first), "0.id"), "6041002");
  const std::string link = first.header("link");
  const size_t rel = link.find(">; rel=\"next\"");
  ASSERT_NE(rel, std::string::npos) << link;
  std::string next = link.substr(0, rel);
  next = next.substr(next.rfind('<') + 1);
  const size_t path = next.find("/repos/");
  ASSERT_NE(path, std::string::npos) << next;
  const testhttp::Response second = testhttp::Do(port, "GET", next.substr(path));
  ASSERT_EQ(second.status, 200) << second.body;
  const json::Value rows = Parsed(second);
  EXPECT_EQ(At(rows, "0.id"), "6041003") << next;
  EXPECT_EQ(At(rows, "1"), "null");
}

}  // namespace
