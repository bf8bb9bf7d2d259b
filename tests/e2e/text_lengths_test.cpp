// The bounds of stored values through the real binary: titles of 256
// characters and bodies of 65,536 (of two-byte "é" too) are kept, one
// character more is refused 422 with the service's error item, by every REST
// operation that stores such text and by the GraphQL mutations that run
// them; every other stored text is kept up to 65,536 characters, and a value
// that is not text, where it is kept as it came, up to 65,536 characters of
// its written JSON and 256 KiB of memory; each is refused one past, where
// the route reads it, and a refusal stores nothing and draws no id. What is
// not kept as it came is not bounded, and a refusal that quotes a 1 MB value
// stays under 8 KiB. Each test starts from a reset world.
#include "e2e/answer_json.hpp"
#include "e2e/shared_twin.hpp"
#include "support/http.hpp"

#include "json/json.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace e2e;

namespace {

constexpr const char* kHead41 = "a764a92a780c462d2f9da21248a5bee287937d58";

// n characters: "é" (two bytes each) or "a".
std::string chars(size_t n, bool twoBytes = false) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += twoBytes ? "\xC3\xA9" : "a";
  return s;
}
std::string q(const std::string& s) { return json::StringLiteral(s); }

const std::string kTitleItem =
    R"x([{"code":"custom","field":"title","message":"title is too long (maximum is 256 characters)","resource":"Issue"}])x";
const std::string kBodyItem =
    R"x({"code":"custom","field":"body","message":"body is too long (maximum is 65536 characters)","resource":"Issue"})x";
std::string bodyItem(const std::string& resource) {
  return R"x([{"code":"unprocessable","field":"data","message":"Body is too long (maximum is 65536 characters)",)x"
         R"("resource":")" +
         resource + R"("}])";
}

class TextLengthsE2E : public SharedTwin<TextLengthsE2E> {
 public:
  static constexpr bool kResetEachTest = true;

 protected:

  struct Refusal {
    std::string method, target, body, actor;
    std::string errors;   // the answer's "errors" as written, else
    std::string message;  // its "message"
  };
  // Each refusal answers 422 as the table says, and the lists that would
  // show what it stored read byte for byte as before.
  static void refuseAll(const std::vector<Refusal>& table) {
    const std::string lists[] = {"/issues?state=all",     "/issues/41/comments", "/issues/45/comments",
                                 "/pulls?state=all",      "/pulls/42/reviews",   "/pulls/41/comments",
                                 "/pulls/42/comments",    std::string("/commits/") + kHead41 + "/check-runs"};
    std::vector<std::string> before;
    for (const std::string& l : lists) before.push_back(send("GET", l).body);
    for (const Refusal& c : table) {
      const testhttp::Response r = send(c.method, c.target, c.body, c.actor);
      const std::string what = c.method + " " + c.target + " " + c.body.substr(0, 60);
      EXPECT_EQ(r.status, 422) << what << "\n" << r.body.substr(0, 400);
      const json::Value v = Parsed(r);
      if (!c.errors.empty()) {
        EXPECT_EQ(At(v, "errors"), c.errors) << what;
        EXPECT_EQ(At(v, "message"), q("Validation Failed")) << what;
      } else {
        EXPECT_EQ(At(v, "message"), q(c.message)) << what;
      }
    }
    for (size_t i = 0; i < before.size(); ++i)
      EXPECT_EQ(send("GET", lists[i]).body, before[i]) << lists[i];
  }
};

TEST_F(TextLengthsE2E, RestKeepsTheLengthsAndRefusesOneCharacterMore) {
  const std::string a257 = q(chars(257)), aBody = q(chars(65537)), eBody = q(chars(65537, true));
  const std::string comment41 = std::string(R"("commit_id":")") + kHead41 + R"(","path":"pkg/page/cursor.go","line":48)";
  const std::string checkRun = std::string(R"({"name":"ci","head_sha":")") + kHead41 + R"(","output":{"title":"t",)";
  refuseAll({
      {"POST", "/issues", R"({"title":)" + a257 + "}", "", kTitleItem, ""},
      {"POST", "/issues", R"({"title":"t","body":)" + eBody + "}", "", "[" + kBodyItem + "]", ""},
      {"POST", "/issues", R"({"title":)" + a257 + R"(,"body":)" + aBody + "}", "",
       kTitleItem.substr(0, kTitleItem.size() - 1) + "," + kBodyItem + "]", ""},
      {"POST", "/issues/41/comments", R"({"body":)" + aBody + "}", "", bodyItem("IssueComment"), ""},
      {"POST", "/issues/41/comments", R"({"body":)" + eBody + "}", "", bodyItem("IssueComment"), ""},
      {"POST", "/pulls", R"({"head":"tb-fix-pagination","base":"tb-base-branch","title":)" + a257 + "}", "", kTitleItem, ""},
      {"POST", "/pulls", R"({"head":"tb-fix-pagination","base":"tb-base-branch","title":"t","body":)" + eBody + "}", "",
       "[" + kBodyItem + "]", ""},
      {"POST", "/pulls/42/reviews", R"({"event":"COMMENT","body":)" + eBody + "}", "", bodyItem("PullRequestReview"),
       ""},
      {"POST", "/pulls/41/reviews", R"({"comments":[{"path":"pkg/page/cursor.go","line":48,"body":)" + aBody + "}]}",
       "tb-reviewer-login", bodyItem("PullRequestReviewComment"), ""},
      {"POST", "/pulls/41/comments", R"({"body":)" + eBody + "," + comment41 + "}", "member",
       bodyItem("PullRequestReviewComment"), ""},
      {"POST", "/check-runs", checkRun + R"("summary":)" + q(chars(65536, true)) + "}}", "", "",
       "Invalid request.\n\nOnly 65535 characters are allowed; 65536 were supplied."},
      {"POST", "/check-runs", checkRun + R"("summary":"s","text":)" + aBody + "}}", "", "",
       "Invalid request.\n\nOnly 65535 characters are allowed; 65537 were supplied."},
  });
  // One whole answer, as written.
  EXPECT_EQ(send("POST", "/issues", R"({"title":)" + a257 + "}").body,
            R"({"documentation_url":"https://docs.example.com/rest/issues/issues#create-an-issue","errors":)" +
                kTitleItem + R"(,"message":"Validation Failed","status":"422"})" + "\n");

  // At the lengths everything is kept, and the refusals drew no ids.
  const std::string title = chars(256, true), body = chars(65536, true);
  testhttp::Response r = send("POST", "/issues", R"({"title":)" + q(title) + R"(,"body":)" + q(body) + "}");
  ASSERT_EQ(r.status, 201) << r.body.substr(0, 400);
  EXPECT_EQ(At(Parsed(r), "id"), "4100001");
  json::Value issue = Parsed(send("GET", "/issues/45"));
  EXPECT_EQ(At(issue, "title"), q(title));
  EXPECT_EQ(At(issue, "body"), q(body));
  r = send("POST", "/issues/45/comments", R"({"body":)" + q(body) + "}");
  ASSERT_EQ(r.status, 201) << r.body.substr(0, 400);
  const std::string commentId = At(Parsed(r), "id");
  EXPECT_EQ(commentId, "6100001");
  EXPECT_EQ(At(Parsed(send("GET", "/issues/comments/" + commentId)), "body"), q(body));
  r = send("POST", "/check-runs", checkRun + R"("summary":)" + q(chars(65535, true)) + "}}");
  ASSERT_EQ(r.status, 201) << r.body.substr(0, 400);
  EXPECT_EQ(At(Parsed(r), "id"), "6400001");
  r = send("POST", "/pulls/42/reviews", R"({"body":)" + q(body) + "}");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 400);
  const std::string reviewId = At(Parsed(r), "id");
  EXPECT_EQ(reviewId, "9100001");
  r = send("POST", "/pulls/41/comments", R"({"body":)" + q(body) + "," + comment41 + "}", "member");
  ASSERT_EQ(r.status, 201) << r.body.substr(0, 400);
  const std::string reviewCommentId = At(Parsed(r), "id");
  EXPECT_EQ(reviewCommentId, "8200001");

  // Changes past the lengths are refused and change nothing.
  refuseAll({
      {"PATCH", "/issues/45", R"({"title":)" + a257 + "}", "", kTitleItem, ""},
      {"PATCH", "/issues/45", R"({"title":"t","body":)" + eBody + "}", "", "[" + kBodyItem + "]", ""},
      {"PATCH", "/issues/41", R"({"body":)" + aBody + "}", "", "[" + kBodyItem + "]", ""},
      {"PATCH", "/pulls/41", R"({"title":)" + a257 + "}", "", kTitleItem, ""},
      {"PATCH", "/issues/comments/" + commentId, R"({"body":)" + eBody + "}", "", bodyItem("IssueComment"), ""},
      {"PUT", "/pulls/42/reviews/" + reviewId, R"({"body":)" + aBody + "}", "", bodyItem("PullRequestReview"), ""},
      {"POST", "/pulls/42/reviews/" + reviewId + "/events", R"({"event":"COMMENT","body":)" + aBody + "}", "",
       bodyItem("PullRequestReview"), ""},
      {"PATCH", "/pulls/comments/" + reviewCommentId, R"({"body":)" + eBody + "}", "member",
       bodyItem("PullRequestReviewComment"), ""},
      {"POST", "/pulls/41/comments/" + reviewCommentId + "/replies", R"({"body":)" + aBody + "}", "member",
       bodyItem("PullRequestReviewComment"), ""},
      {"PATCH", "/check-runs/6400001", R"({"output":{"text":)" + eBody + "}}", "", "",
       "Invalid request.\n\nOnly 65535 characters are allowed; 65537 were supplied."},
  });
  issue = Parsed(send("GET", "/issues/45"));
  EXPECT_EQ(At(issue, "title"), q(title));
  EXPECT_EQ(At(issue, "body"), q(body));
  EXPECT_EQ(send("PATCH", "/issues/45", R"({"title":)" + q(chars(256)) + "}").status, 200);
}

TEST_F(TextLengthsE2E, MutationsRefuseWhatTheRestOperationsRefuse) {
  auto ask = [](const std::string& doc, const std::string& vars) {
    json::Object o;
    o["query"] = doc;
    o["variables"] = json::Parse(vars).value;
    const testhttp::Response r = testhttp::Do(port, "POST", "/graphql", json::ToString(o));
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 400);
    return Parsed(r);
  };
  const std::string long65537 = q(chars(65537, true)), long257 = q(chars(257));
  const std::string comments41 = send("GET", "/issues/41/comments").body;
  const struct {
    std::string field, doc, input, message;
  } cases[] = {
      {"addComment", "AddCommentInput", R"({"subjectId":"tb-pr-41-node-id","body":)" + long65537 + "}",
       "Body is too long (maximum is 65536 characters)"},
      {"createIssue", "CreateIssueInput", R"({"repositoryId":"tb-repo-node-id","title":)" + long257 + "}",
       "title is too long (maximum is 256 characters)"},
      {"createIssue", "CreateIssueInput",
       R"({"repositoryId":"tb-repo-node-id","title":"t","body":)" + long65537 + "}",
       "body is too long (maximum is 65536 characters)"},
      {"createPullRequest", "CreatePullRequestInput",
       R"({"repositoryId":"tb-repo-node-id","headRefName":"tb-fix-pagination","baseRefName":"tb-base-branch","title":)" +
           long257 + "}",
       "title is too long (maximum is 256 characters)"},
      {"addPullRequestReview", "AddPullRequestReviewInput",
       R"({"pullRequestId":"tb-pr-42-node-id","event":"COMMENT","body":)" + long65537 + "}",
       "Body is too long (maximum is 65536 characters)"},
      {"addPullRequestReview", "AddPullRequestReviewInput",
       R"({"pullRequestId":"tb-pr-41-node-id","comments":[{"path":"pkg/page/cursor.go","position":4,"body":)" +
           long65537 + "}]}",
       "Body is too long (maximum is 65536 characters)"},
      // Kept in the merge commit, and refused in the merge's own words.
      {"mergePullRequest", "MergePullRequestInput",
       R"({"pullRequestId":"tb-pr-41-node-id","commitBody":)" + q(chars(65537)) + "}",
       "Invalid request.\n\n\"commit_message\" is too long (maximum is 65536 characters)."},
  };
  for (const auto& c : cases) {
    const json::Value a = ask("mutation($input:" + c.doc + "!){" + c.field + "(input:$input){clientMutationId}}",
                              R"({"input":)" + c.input + "}");
    EXPECT_EQ(At(a, "errors.0.type"), q("UNPROCESSABLE")) << c.field << " " << json::ToString(a).substr(0, 400);
    EXPECT_EQ(At(a, "errors.0.message"), q(c.message)) << c.field;
    EXPECT_EQ(At(a, "data." + c.field), "null") << c.field;
  }
  EXPECT_EQ(send("GET", "/issues/41/comments").body, comments41);
  EXPECT_EQ(send("GET", "/issues/45").status, 404);
  EXPECT_EQ(At(Parsed(send("GET", "/pulls/41")), "merged"), "false");

  // updateIssue on an issue of its own; the comment that fits is kept.
  const std::string id = At(Parsed(send("POST", "/issues", R"({"title":"t"})")), "node_id");
  const json::Value refused = ask("mutation($input:UpdateIssueInput!){updateIssue(input:$input){clientMutationId}}",
                                  R"({"input":{"id":)" + id + R"(,"body":)" + long65537 + "}}");
  EXPECT_EQ(At(refused, "errors.0.message"), q("body is too long (maximum is 65536 characters)"));
  EXPECT_EQ(At(Parsed(send("GET", "/issues/45")), "body"), "null");
  const json::Value kept = ask("mutation($input:AddCommentInput!){addComment(input:$input){clientMutationId}}",
                               R"({"input":{"subjectId":)" + id + R"(,"body":)" + q(chars(65536, true)) + "}}");
  EXPECT_EQ(At(kept, "errors"), "null") << json::ToString(kept).substr(0, 400);
  EXPECT_EQ(At(Parsed(send("GET", "/issues/45/comments")), "0.body"), q(chars(65536, true)));
}

// A JSON text the writer writes in exactly n characters: the prefix, as many
// fill characters as it takes, the suffix (both written as they stand).
std::string padded(const std::string& prefix, size_t n, const std::string& suffix, char fill = 'a') {
  return prefix + std::string(n - json::CountCharacters(prefix) - json::CountCharacters(suffix), fill) + suffix;
}
// A JSON text of n characters ("a"), and one of the piece n times (its
// characters as the text holds them, whatever its escapes write).
std::string text(size_t n) { return q(chars(n)); }
std::string repeated(const std::string& piece, size_t times, const std::string& tail = "") {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += piece;
  return "\"" + s + tail + "\"";
}
// Values small as text and large in memory: an object nested n deep, and a
// flat list of n small numbers.
std::string nested(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += R"({"a":)";
  return s + "1" + std::string(n, '}');
}
std::string numbers(size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(i % 100);
  return s + "]";
}

// Rows of stored values at their bound (kept, read back) and one past it
// (refused in the route's own form, nothing stored, no id drawn).
struct BoundRow {
  std::string what, method, target;
  std::string body;              // the request, "@" standing for the value
  std::string within, past;      // the value at its bound and one past it
  std::string message, errors;   // the refusal's message, and its "errors" as written when it has them
  std::string readTarget = {}, readPath = {};  // where the kept value is read ("": the answer itself)
  std::string keptAs = {};       // what is read there, when not the value as it came
  std::string draws = {};        // the kind of id a success draws
};

TEST_F(TextLengthsE2E, EveryStoredValueIsBoundedAsItIsStored) {
  constexpr size_t kMax = 65536;
  const std::string head = kHead41;
  // An approved review to dismiss.
  ASSERT_EQ(send("POST", "/pulls/42/reviews", R"({"event":"APPROVE"})").status, 200);

  const std::string run = R"({"head_sha":")" + head + R"(",)";
  const std::string annotation = R"("output":{"title":"t","summary":"s","annotations":[{"start_line":1,"end_line":1,)"
                                 R"("annotation_level":"notice",)";
  const std::string action = R"([{"label":"l","description":"d","identifier":"i","extra":)";
  auto checkRunItem = [](const std::string& field) {
    return R"([{"code":"invalid","field":")" + field + R"(","resource":"CheckRun"}])";
  };
  auto only = [](size_t max, size_t supplied, const char* unit = "characters") {
    return "Invalid request.\n\nOnly " + std::to_string(max) + " " + unit + " are allowed; " +
           std::to_string(supplied) + " were supplied.";
  };
  auto item = [](const std::string& resource, const std::string& field, size_t max) {
    return R"([{"code":"custom","field":")" + field + R"(","message":")" + field + " is too long (maximum is " +
           std::to_string(max) + R"x( characters)","resource":")x" + resource + R"("}])";
  };
  // A value within its written bound but past its memory names its measure,
  // a quarter of the bytes it holds: past the bound, whatever its text.
  const std::string measured = "Invalid request.\n\nOnly 65536 characters are allowed; ";
  const BoundRow rows[] = {
      // Texts, in characters: escapes and two-byte characters count one each.
      {"check run name, of escapes", "POST", "/check-runs", run + R"("name":@})", repeated("\\n", kMax),
       repeated("\\n", kMax + 1), only(kMax, kMax + 1), "", "", "name", "", "check"},
      {"check run external_id, in two-byte characters", "POST", "/check-runs", run + R"("name":"n","external_id":@})",
       repeated("\xc3\xa9", kMax), repeated("\xc3\xa9", kMax + 1), only(kMax, kMax + 1), "", "", "external_id", "",
       "check"},
      {"check run details_url", "POST", "/check-runs", run + R"("name":"n","details_url":@})", text(kMax),
       text(kMax + 1), only(kMax, kMax + 1), "", "", "details_url", "", "check"},
      {"check run started_at", "POST", "/check-runs", run + R"("name":"n","started_at":@})", text(kMax),
       text(kMax + 1), only(kMax, kMax + 1), "", "", "started_at", "", "check"},
      {"check run output title", "POST", "/check-runs", run + R"("name":"n","output":{"title":@,"summary":"s"}})",
       repeated("\\u0001", kMax), repeated("\\u0001", kMax + 1), only(kMax, kMax + 1), "", "", "output.title", "",
       "check"},
      {"annotation path", "POST", "/check-runs", run + R"("name":"n",)" + annotation + R"("message":"m","path":@}]}})",
       text(kMax), text(kMax + 1), only(kMax, kMax + 1), "", "/check-runs/#/annotations", "0.path", "", "check"},
      {"annotation title", "POST", "/check-runs",
       run + R"("name":"n",)" + annotation + R"("message":"m","path":"p","title":@}]}})", repeated("\xc3\xa9", 255),
       repeated("\xc3\xa9", 256), only(255, 256), "", "/check-runs/#/annotations", "0.title", "", "check"},
      {"annotation message, in bytes", "POST", "/check-runs",
       run + R"("name":"n",)" + annotation + R"("path":"p","message":@}]}})", repeated("\xc3\xa9", kMax / 2),
       repeated("\xc3\xa9", kMax / 2, "a"), only(kMax, kMax + 1, "bytes"), "", "/check-runs/#/annotations",
       "0.message", "", "check"},
      {"annotation raw_details, in bytes", "POST", "/check-runs",
       run + R"("name":"n",)" + annotation + R"("path":"p","message":"m","raw_details":@}]}})", text(kMax),
       text(kMax + 1), only(kMax, kMax + 1, "bytes"), "", "/check-runs/#/annotations", "0.raw_details", "", "check"},
      {"check run name changed", "PATCH", "/check-runs/6400001", R"({"name":@})", text(kMax), text(kMax + 1),
       only(kMax, kMax + 1), checkRunItem("name"), "", "name"},
      {"review dismissal message", "PUT", "/pulls/42/reviews/9100001/dismissals", R"({"message":@})", text(kMax),
       text(kMax + 1), "Validation Failed", item("PullRequestReview", "message", kMax), "/pulls/42/reviews/9100001",
       "state", "\"DISMISSED\""},
      {"merge commit message", "PUT", "/pulls/41/merge", R"({"commit_message":@})", text(kMax), text(kMax + 1),
       "Invalid request.\n\n\"commit_message\" is too long (maximum is 65536 characters).", "", "/pulls/41",
       "merged", "true"},
      // Values kept as they came, by their written form.
      {"issue body as an array", "POST", "/issues", R"({"title":"t","body":@})", padded("[\"", kMax, "\"]"),
       padded("[\"", kMax + 1, "\"]"), "Validation Failed", item("Issue", "body", kMax), "", "body", "", "issue"},
      {"issue body as an object", "PATCH", "/issues/45", R"({"body":@})", padded(R"({"k":")", kMax, "\"}"),
       padded(R"({"k":")", kMax + 1, "\"}"), "Validation Failed", item("Issue", "body", kMax), "/issues/45", "body"},
      {"check run actions", "POST", "/check-runs", run + R"("name":"n","actions":@})",
       padded(R"([{"description":"d","extra":")", kMax, R"(","identifier":"i","label":"l"}])"),
       padded(R"([{"description":"d","extra":")", kMax + 1, R"(","identifier":"i","label":"l"}])"),
       only(kMax, kMax + 1), "", "", "", "", "check"},
      {"check run actions changed", "PATCH", "/check-runs/6400001", R"({"actions":@})",
       padded(R"([{"description":"d","extra":")", kMax, R"(","identifier":"i","label":"l"}])"),
       padded(R"([{"description":"d","extra":")", kMax + 1, R"(","identifier":"i","label":"l"}])"),
       only(kMax, kMax + 1), checkRunItem("actions")},
      // Values kept as they came, by what they hold: a few dozen KB of text
      // past the bound in memory, and a value of a third of their text within.
      {"issue body, an object nested 9,990 deep", "POST", "/issues", R"({"title":"t","body":@})", nested(2000),
       nested(9990), "Validation Failed", item("Issue", "body", kMax), "", "body", "", "issue"},
      {"issue body, a list of 21,000 numbers", "PATCH", "/issues/45", R"({"body":@})", numbers(7000),
       numbers(21000), "Validation Failed", item("Issue", "body", kMax), "/issues/45", "body"},
      {"check run actions, deep", "POST", "/check-runs", run + R"("name":"n","actions":@})",
       action + std::string(2000, '[') + std::string(2000, ']') + "}]",
       action + std::string(6000, '[') + std::string(6000, ']') + "}]", measured, "", "", "", "", "check"},
  };
  // The lists and records a refusal must leave as they were.
  const std::vector<std::string> kept = {
      "/issues?state=all",           "/pulls?state=all",           std::string("/commits/") + head + "/check-runs",
      "/check-runs/6400001/annotations", "/pulls/42/reviews",      "/issues/45", "/check-runs/6400001"};
  std::map<std::string, int64_t> next = {{"issue", 4100001}, {"check", 6400001}};
  for (const BoundRow& row : rows) {
    auto request = [&](const std::string& value) {
      std::string body = row.body;
      body.replace(body.find('@'), 1, value);
      return send(row.method, row.target, body);
    };
    std::vector<std::string> before;
    for (const std::string& l : kept) before.push_back(send("GET", l).body);
    const testhttp::Response refused = request(row.past);
    EXPECT_EQ(refused.status, 422) << row.what << "\n" << refused.body.substr(0, 300);
    const json::Value v = Parsed(refused);
    if (row.message == measured) {
      // "...; N were supplied." with N past the bound.
      const std::string m = At(v, "message");
      const std::string start = q(measured);
      ASSERT_EQ(m.substr(0, start.size() - 1), start.substr(0, start.size() - 1)) << row.what;
      EXPECT_GT(std::stoul(m.substr(start.size() - 1)), kMax) << row.what;
      EXPECT_TRUE(m.ends_with(" were supplied.\"")) << row.what;
    } else {
      EXPECT_EQ(At(v, "message"), q(row.message)) << row.what;
    }
    EXPECT_EQ(At(v, "errors"), row.errors.empty() ? "null" : row.errors) << row.what;
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(send("GET", kept[i]).body, before[i]) << row.what << kept[i];

    const testhttp::Response r = request(row.within);
    ASSERT_LT(r.status, 300) << row.what << "\n" << r.body.substr(0, 300);
    const json::Value answer = Parsed(r);
    std::string id;
    if (!row.draws.empty()) {
      id = std::to_string(next[row.draws]++);
      EXPECT_EQ(At(answer, "id"), id) << row.what;  // the refusal drew none
    }
    if (row.readPath.empty()) continue;
    std::string target = row.readTarget;
    if (const size_t hash = target.find('#'); hash != std::string::npos) target.replace(hash, 1, id);
    const std::string shown = At(target.empty() ? answer : Parsed(send("GET", target)), row.readPath);
    EXPECT_EQ(shown, row.keptAs.empty() ? json::ToString(json::Parse(row.within).value) : row.keptAs) << row.what;
  }
}

// What is not kept as it is given is not bounded: a value that is not text
// where the route stores "", null, a default or a number's text instead, a
// value no route stores, a list of reviewers stored once per login, a
// codespace's texts. Each is taken, and what the route stores of it is read.
TEST_F(TextLengthsE2E, OnlyWhatIsStoredIsBounded) {
  const std::string big = "[" + text(70000) + "]";
  const std::string run = std::string(R"({"name":"n","head_sha":")") + kHead41 + "\",";
  ASSERT_EQ(send("POST", "/check-runs", run + R"("details_url":"d","external_id":"e"})").status, 201);  // 6400001
  std::string reviewers = "[";
  for (int i = 0; i < 4000; ++i) reviewers += std::string(i ? "," : "") + "\"tb-reviewer-login\"";
  reviewers += "]";
  const struct {
    std::string what, method, target, body;
    std::vector<std::pair<std::string, std::string>> reads;  // (path, value) of the answer
    std::string readTarget = {};  // read there instead of the answer
  } rows[] = {
      {"check run details_url as a list", "POST", "/check-runs", run + R"("details_url":)" + big + "}",
       {{"details_url", "\"\""}}},
      {"check run external_id as a list", "POST", "/check-runs", run + R"("external_id":)" + big + "}",
       {{"external_id", "\"\""}}},
      {"check run output texts as lists", "POST", "/check-runs",
       run + R"("output":{"title":)" + big + R"(,"summary":)" + big + R"(,"text":)" + big + "}}",
       {{"output.title", "\"\""}, {"output.summary", "\"\""}, {"output.text", "\"\""}}},
      {"check run output images", "POST", "/check-runs",
       run + R"("output":{"title":"t","summary":"s","images":[{"alt":)" + text(70000) + R"(,"image_url":"u"}]}})",
       {{"output.images", "null"}}},
      {"annotation title as a list", "POST", "/check-runs",
       run + R"("output":{"title":"t","summary":"s","annotations":[{"path":"p","start_line":1,"end_line":1,)"
             R"("annotation_level":"notice","message":"m","title":)" + big + "}]}}",
       {{"0.title", "\"\""}}, "/check-runs/6400006/annotations"},
      {"check run name, links and output changed to lists", "PATCH", "/check-runs/6400001",
       R"({"name":)" + big + R"(,"details_url":)" + big + R"(,"external_id":)" + big + R"(,"output":{"summary":)" +
           big + "}}",
       {{"name", "\"n\""}, {"details_url", "null"}, {"external_id", "null"}, {"output.summary", "null"}}},
      {"issue title changed to a list", "PATCH", "/issues/41", R"({"title":)" + big + "}", {{"title", "\"0\""}}},
      {"pull request body changed to a list", "PATCH", "/pulls/43", R"({"body":)" + big + "}",
       {{"body", At(Parsed(send("GET", "/pulls/43")), "body")}}},
      {"one collaborator asked 4,000 times", "POST", "/pulls/43/requested_reviewers",
       R"({"reviewers":)" + reviewers + "}",
       {{"users.0.login", "\"tb-reviewer-login\""}, {"users.1", "null"}}, "/pulls/43/requested_reviewers"},
  };
  for (const auto& row : rows) {
    const testhttp::Response r = send(row.method, row.target, row.body);
    EXPECT_LT(r.status, 300) << row.what << "\n" << r.body.substr(0, 300);
    const json::Value shown = row.readTarget.empty() ? Parsed(r) : Parsed(send("GET", row.readTarget));
    for (const auto& [path, value] : row.reads) EXPECT_EQ(At(shown, path), value) << row.what << " " << path;
  }
  // An unknown login is answered as the route answers one, however long.
  const testhttp::Response unknown =
      send("POST", "/pulls/43/requested_reviewers", R"({"reviewers":)" + text(70000) + "}");
  EXPECT_EQ(unknown.status, 422);
  EXPECT_NE(unknown.body.find("Reviews may only be requested from collaborators."), std::string::npos)
      << unknown.body.substr(0, 300);
  // A codespace keeps its texts: no refusal of the route's own is there.
  const testhttp::Response codespace =
      testhttp::Do(port, "POST", "/repos/tb-owner/tb-repo/pulls/42/codespaces",
                   R"({"display_name":)" + text(70000) + "}",
                   {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}});
  EXPECT_EQ(codespace.status, 201) << codespace.body.substr(0, 300);
  EXPECT_EQ(At(Parsed(codespace), "display_name"), text(70000));
}

// Each bound is checked where its route reads the field, after what the
// route checks first: a merge that cannot go ahead answers why, whatever its
// title; a run's name before its commit; an annotation's texts before the
// next annotation.
TEST_F(TextLengthsE2E, EachBoundAnswersAtItsPlaceInTheRoute) {
  const std::string entry = R"({"start_line":1,"end_line":1,"annotation_level":"notice","message":"m")";
  const std::string longTitle = repeated("\xc3\xa9", 256);
  const struct {
    std::string what, method, target, body;
    int status;
    std::string message;
  } rows[] = {
      {"the title of a merge that is not mergeable", "PUT", "/pulls/44/merge",
       R"({"commit_title":)" + text(65535) + "}", 405, "Pull Request is not mergeable"},
      {"one past its length, not mergeable either", "PUT", "/pulls/44/merge", R"({"commit_title":)" + text(65537) + "}",
       405, "Pull Request is not mergeable"},
      {"a head that moved", "PUT", "/pulls/41/merge",
       R"({"sha":")" + std::string(40, '0') + R"(","commit_title":)" + text(65537) + "}", 409,
       "Head branch was modified. Review and try the merge again."},
      {"a merge that could go ahead", "PUT", "/pulls/41/merge", R"({"commit_title":)" + text(65537) + "}", 422,
       "Invalid request.\n\n\"commit_title\" is too long (maximum is 65536 characters)."},
      {"a run's name before its commit", "POST", "/check-runs", R"({"name":)" + text(65537) + "}", 422,
       "Invalid request.\n\nOnly 65536 characters are allowed; 65537 were supplied."},
      {"an annotation's title before the next annotation", "POST", "/check-runs",
       std::string(R"({"name":"n","head_sha":")") + kHead41 + R"(","output":{"title":"t","summary":"s",)"
           R"("annotations":[)" + entry + R"(,"path":"p","title":)" + longTitle + "}," + entry + "}]}}",
       422, "Invalid request.\n\nOnly 255 characters are allowed; 256 were supplied."},
      {"the next annotation's path before the actions", "POST", "/check-runs",
       std::string(R"({"name":"n","head_sha":")") + kHead41 + R"(","output":{"title":"t","summary":"s",)"
           R"("annotations":[)" + entry + R"(,"path":"p"},)" + entry + "}]},\"actions\":" +
           padded(R"([{"description":"d","extra":")", 65537, R"(","identifier":"i","label":"l"}])") + "}",
       422, "Invalid request.\n\n\"path\" wasn't supplied for an annotation."},
  };
  for (const auto& row : rows) {
    const testhttp::Response r = send(row.method, row.target, row.body);
    EXPECT_EQ(r.status, row.status) << row.what << "\n" << r.body.substr(0, 300);
    EXPECT_EQ(At(Parsed(r), "message"), q(row.message)) << row.what;
  }
  EXPECT_EQ(At(Parsed(send("GET", "/pulls/41")), "merged"), "false");
  EXPECT_EQ(send("GET", "/check-runs/6400001").status, 404);
}

TEST_F(TextLengthsE2E, ARefusalQuotingAMegabyteValueStaysUnderEightKiB) {
  constexpr size_t kMB = 1 << 20;
  const std::string big = std::string(kMB, 'x');
  std::string controls = "[";
  for (size_t i = 0; i < kMB / 9; ++i) controls += i ? ",\"\\u0001\"" : "\"\\u0001\"";
  controls += "]";
  const std::string slashes = q(std::string(kMB, '\\'));
  ASSERT_EQ(send("POST", "/check-runs", std::string(R"({"name":"n","head_sha":")") + kHead41 + "\"}").status, 201);
  ASSERT_EQ(send("POST", "/pulls/42/reviews", "{}").status, 200);  // pending: review 9100001
  // Each answer quotes the value once, cut to 4 KiB as written; a list's
  // refusal names it twice (its "value" and its "message").
  const struct {
    std::string kind, method, target, body, start;
    size_t quotes = 1;
  } cases[] = {
      {"a value of the wrong kind", "POST", "/issues/41/comments", R"({"body":)" + controls + "}",
       "Invalid request.\n\nFor 'properties/body', [\"\\u0001\""},
      {"a text of the wrong kind", "POST", "/pulls",
       R"({"head":"tb-fix-pagination","base":"tb-base-branch","issue":)" + slashes + "}",
       "Invalid request.\n\nFor 'properties/issue', \"\\\\"},
      {"an object of the wrong kind", "PATCH", "/issues/41", R"({"state":{"k":")" + big + "\"}}",
       "Invalid request.\n\nFor 'properties/state', {\"k\":\"xxx"},
      {"a text not among those allowed", "PUT", "/issues/41/lock", R"({"lock_reason":)" + slashes + "}",
       "Invalid request.\n\nFor 'properties/lock_reason', \"\\\\"},
      {"a conclusion", "PATCH", "/check-runs/6400001", R"({"conclusion":)" + slashes + "}",
       "Invalid request.\n\n\"\\\\"},
      {"a status", "POST", "/check-runs",
       std::string(R"({"name":"n","head_sha":")") + kHead41 + R"(","status":")" + big + "\"}",
       "Invalid request.\n\n\"xxx"},
      {"a commit", "POST", "/check-runs", R"({"name":"n","head_sha":")" + big + "\"}", "No commit found for SHA: xxx"},
      {"a review event", "POST", "/pulls/42/reviews", R"({"event":)" + slashes + "}", "Invalid request.\n\n\"\\\\"},
      {"a submitted event", "POST", "/pulls/42/reviews/9100001/events", R"({"event":")" + big + "\"}", "\"xxx"},
      {"a merge method", "PUT", "/pulls/41/merge", R"({"merge_method":")" + big + "\"}",
       "Invalid request.\n\n\"merge_method\" xxx"},
      // A target past 8 KiB is answered 414 before it is routed: these are
      // as long as a routed one may be, twice what a quote keeps.
      {"a path", "GET", "/commits/" + std::string(8000, 'x') + "/check-runs", "", "No commit found for SHA: xxx"},
      {"a query value", "GET", "/issues?state=" + std::string(8000, 'x'), "", "Invalid value for state: xxx", 2},
  };
  for (const auto& c : cases) {
    const testhttp::Response r = send(c.method, c.target, c.body);
    EXPECT_GE(r.status, 400) << c.kind;
    EXPECT_LT(r.body.size(), c.quotes * 4096 + 4096) << c.kind << "\n" << r.body.substr(0, 300);
    const std::string start = q(c.start);
    EXPECT_NE(r.body.find(start.substr(0, start.size() - 1)), std::string::npos)
        << c.kind << "\n" << r.body.substr(0, 300);
  }
  // The control plane quotes a path no longer.
  const testhttp::Response control = testhttp::Do(port, "GET", "/_velmor/" + std::string(8000, 'x'));
  EXPECT_EQ(control.status, 404);
  EXPECT_LT(control.body.size(), 8192u);
  // A GraphQL error names a field in its message, its extensions and its
  // path, each cut alike.
  const testhttp::Response g =
      testhttp::Do(port, "POST", "/graphql", R"({"query":"{ )" + std::string(kMB, 'f') + R"( }"})");
  EXPECT_EQ(g.status, 200);
  EXPECT_LT(g.body.size(), 3 * 4096u + 512u);
  const json::Value errors = Parsed(g);
  const std::string cut = q(std::string(4096, 'f') + "...");
  EXPECT_EQ(At(errors, "errors.0.extensions.fieldName"), cut);
  EXPECT_EQ(At(errors, "errors.0.path.1"), cut);
}

}  // namespace
