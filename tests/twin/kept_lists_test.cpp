// Lists, pages, counts and review summaries read from kept lists answer
// byte for byte what a walk of the records gives: on a world grown by a
// seeded random sequence of comment and review writes (edits, deletes,
// submissions, dismissals), changes in place, requests taken back and
// resets, every read is answered twice, once from the lists as they were
// kept and brought up to date, then again from lists made anew by a walk.
// A read after one write brings its lists up to date without a walk.
// And the edges, one case each: many changes merged at once, a key deleted
// and put again, the bounds on how many lists are kept and what they weigh,
// the pages of a list that leaves others' pending comments out, and
// identities that never meet across kinds.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime/journal.hpp"
#include "twin/comment_index.hpp"
#include "twin/kept_identities.hpp"
#include "twin/kept_list.hpp"
#include "twin/pulls_world.hpp"
#include "twin/registers.hpp"
#include "twin/rest/review_comments/wire.hpp"

using namespace pulls_test;

namespace {

const std::string kRepo = "/repos/tb-owner/tb-repo";

struct Stream {
  uint64_t s;
  size_t Pick(size_t n) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>((s >> 33) % n);
  }
};

std::string gql(const std::string& query) {
  json::Object body;
  body["query"] = query;
  return json::ToString(json::Value(std::move(body)));
}

// What clients read: pages, counts and summaries of comments and reviews.
struct Read {
  std::string method, target, body, actor;
};

const std::vector<Read>& reads() {
  static const std::vector<Read> all = {
      {"GET", kRepo + "/issues?per_page=30", "", ""},
      {"GET", kRepo + "/issues?state=all&sort=comments&direction=asc", "", ""},
      {"GET", kRepo + "/issues/41/comments?per_page=30", "", ""},
      {"GET", kRepo + "/issues/41/comments?per_page=4&page=2", "", ""},
      {"GET", kRepo + "/issues/42/comments?since=2026-01-01T00:00:00Z", "", ""},
      {"GET", kRepo + "/issues/comments?per_page=30", "", ""},
      {"GET", kRepo + "/issues/comments?per_page=3&page=2&sort=updated&direction=desc", "", ""},
      {"GET", kRepo + "/pulls/42/reviews?per_page=30", "", ""},
      {"GET", kRepo + "/pulls/42/reviews?per_page=3&page=2", "", "tb-maintainer"},
      {"GET", kRepo + "/pulls/41/reviews", "", "tb-owner"},
      {"GET", kRepo + "/pulls/41/comments?per_page=4", "", "tb-owner"},
      {"GET", kRepo + "/pulls/41/comments?sort=updated&direction=desc&page=2&per_page=2", "", "tb-maintainer"},
      {"GET", kRepo + "/pulls/41/comments", "", "TB-Maintainer"},
      {"POST", "/graphql",
       gql(R"({repository(owner:"tb-owner",name:"tb-repo"){pullRequests(first:20,states:OPEN){nodes{number title )"
           R"(reviewDecision latestReviews(first:10){nodes{state author{login}}} reviews(first:2){totalCount )"
           R"(nodes{databaseId state}} comments(last:2){totalCount nodes{body}} commits(last:1){nodes{commit{oid}}}}}}})"),
       ""},
      {"POST", "/graphql",
       gql(R"({repository(owner:"tb-owner",name:"tb-repo"){pullRequest(number:42){reviewDecision )"
           R"(latestOpinionatedReviews(first:10){nodes{state author{login}}} reviews(last:3){totalCount )"
           R"(nodes{databaseId body}} comments(first:3){totalCount nodes{body}}}}})"),
       ""},
      {"POST", "/graphql",
       gql(R"({repository(owner:"tb-owner",name:"tb-repo"){issueOrPullRequest(number:41){... on PullRequest{)"
           R"(comments(first:5){totalCount nodes{body}}}} issueOrPullRequest2:issueOrPullRequest(number:42){)"
           R"(... on PullRequest{comments(last:3){totalCount}}}}})"),
       ""},
      {"POST", "/graphql",
       gql(R"({node(id:"tb-pr-42-node-id"){... on PullRequest{reviewDecision reviews(first:4){totalCount )"
           R"(nodes{databaseId author{login}}} latestReviews(first:5){nodes{databaseId}} comments(first:2){totalCount}}}})"),
       ""},
  };
  return all;
}

class KeptLists : public PullsWorld {
 protected:
  void SetUp() override {
    PullsWorld::SetUp();
    Canonical();
  }

  Answer As(const std::string& actor, const std::string& method, const std::string& target,
            const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!actor.empty()) headers.emplace_back("X-Velmor-Actor", actor);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return Send(method, target, body, headers);
  }

  // The review comments of #41 a caller sees, by a walk that asks of each
  // whether the caller sees it, against the ids the list answers.
  void CompareReviewComments(const std::string& what) {
    for (const std::string actor : {"tb-owner", "tb-maintainer"}) {
      runtime::Ctx c;
      c.Store = &server->store();
      c.identityFamily = twin::kRegUser;
      c.Headers["X-Velmor-Actor"] = {actor};
      std::vector<std::pair<int64_t, std::string>> walked;
      server->store().ForEach(twin::kRegReviewComment, [&](const std::string& k, const runtime::Record& rec) {
        if (rec && twin::reviewCommentListedOn(*rec, "tb-owner/tb-repo", 41) && twin::reviewCommentVisible(c, *rec))
          walked.emplace_back(runtime::AsInt64(runtime::Field(rec, "id")), k);
      });
      std::sort(walked.begin(), walked.end());
      std::vector<int64_t> want;
      for (const auto& [id, k] : walked) want.push_back(id);
      const Answer a = As(actor, "GET", kRepo + "/pulls/41/comments?per_page=100");
      std::vector<int64_t> got;
      for (const json::Value& row : a.array()) got.push_back(runtime::AsInt64(row.as_object().if_contains("id")));
      ASSERT_EQ(got, want) << what << " as " << actor;
      const Answer pull = As(actor, "GET", kRepo + "/pulls/41");
      ASSERT_EQ(runtime::AsInt64(pull.object().if_contains("review_comments")), static_cast<int64_t>(want.size()))
          << what << " as " << actor;
    }
  }

  // A comment of #41 put straight in, created and updated at `at`.
  void PutIssueComment(const std::string& key, int64_t id, const std::string& at) {
    Put(twin::kRegIssueComment, key,
        R"({"id":)" + std::to_string(id) +
            R"(,"issue_url":"https://api.example.com/repos/tb-owner/tb-repo/issues/41","body":"b",)"
            R"("created_at":")" + at + R"(","updated_at":")" + at + R"("})");
  }

  // The ids of a list's rows, in order.
  static std::vector<int64_t> Ids(const Answer& a) {
    std::vector<int64_t> ids;
    for (const json::Value& row : a.array()) ids.push_back(runtime::AsInt64(row.as_object().if_contains("id")));
    return ids;
  }

  // The ids the read gives from lists made anew by a walk (after a change
  // to a register no list reads, so that no answer kept before serves it).
  std::vector<int64_t> WalkedIds(const std::string& actor, const std::string& target) {
    Put("state_test_unrelated", "walked", R"({"n":0})");
    twin::kept::DropAll();
    return Ids(As(actor, "GET", target));
  }

  // Every read, from the lists kept (and brought up to date since the last
  // step), then from lists made anew, alike. The lists made anew are the
  // next step's kept ones.
  void Compare(const std::string& what) {
    // (A change in place outside a request moves no generation: this does,
    // so that no answer kept before it serves the reads.)
    Put("state_test_unrelated", "k", R"({"n":0})");
    std::vector<Answer> kept;
    for (const Read& r : reads()) kept.push_back(As(r.actor, r.method, r.target, r.body));
    // A change to a register no list reads: no answer kept for the first
    // reads serves the second.
    Put("state_test_unrelated", "k", R"({"n":1})");
    twin::kept::DropAll();
    for (size_t i = 0; i < reads().size(); ++i) {
      const Read& r = reads()[i];
      const Answer walked = As(r.actor, r.method, r.target, r.body);
      ASSERT_EQ(kept[i].status, walked.status) << what << ": " << r.target << " " << r.body;
      if (kept[i].body != walked.body) {
        size_t at = 0;
        while (at < kept[i].body.size() && at < walked.body.size() && kept[i].body[at] == walked.body[at]) ++at;
        const size_t from = at < 200 ? 0 : at - 200;
        FAIL() << what << ": " << r.target << " " << r.body << "\nkept:   " << kept[i].body.substr(from, 400)
               << "\nwalked: " << walked.body.substr(from, 400);
      }
      ASSERT_EQ(kept[i].header("Link"), walked.header("Link")) << what << ": " << r.target;
      ASSERT_EQ(kept[i].body.find("\"errors\""), std::string::npos) << what << ": " << kept[i].body;
    }
  }
};

TEST_F(KeptLists, EveryReadAnswersAsAWalkAfterRandomChanges) {
  runtime::Store& store = server->store();
  const std::vector<std::string> users{"tb-owner", "tb-maintainer"};
  const std::vector<std::string> events{"COMMENT", "APPROVE", "REQUEST_CHANGES", ""};
  std::vector<int64_t> comments;
  std::vector<std::string> reviews;  // "pull/reviews/id"
  Stream rng{42};
  Compare("boot world");
  for (int step = 0; step < 120; ++step) {
    const std::string what = "step " + std::to_string(step);
    const std::string who = users[rng.Pick(users.size())];
    switch (rng.Pick(10)) {
      case 0:
      case 1: {  // a comment
        const std::string n = std::to_string(41 + rng.Pick(3));
        const Answer a = As(who, "POST", kRepo + "/issues/" + n + "/comments", R"({"body":"c)" + what + "\"}");
        ASSERT_EQ(a.status, 201) << a.body;
        comments.push_back(runtime::AsInt64(a.object().if_contains("id")));
        break;
      }
      case 2:  // an edit or a delete of one
        if (!comments.empty()) {
          const size_t i = rng.Pick(comments.size());
          const std::string at = kRepo + "/issues/comments/" + std::to_string(comments[i]);
          if (rng.Pick(2) == 0) {
            As("tb-owner", "PATCH", at, R"({"body":"edited"})");
          } else {
            As("tb-owner", "DELETE", at);
            comments.erase(comments.begin() + static_cast<std::ptrdiff_t>(i));
          }
        }
        break;
      case 3:
      case 4: {  // a review, submitted or pending, on #42 or with a line comment on #41
        const std::string event = events[rng.Pick(events.size())];
        const bool onLine = rng.Pick(2) == 0;
        std::string body = R"({"body":"r")";
        if (!event.empty()) body += R"(,"event":")" + event + "\"";
        if (onLine) body += R"(,"comments":[{"path":"pkg/page/cursor.go","position":10,"body":"l"}])";
        body += "}";
        const std::string pull = onLine ? "41" : "42";
        const Answer a = As(who, "POST", kRepo + "/pulls/" + pull + "/reviews", body);
        if (a.status == 200) reviews.push_back(pull + "/reviews/" + std::to_string(runtime::AsInt64(a.object().if_contains("id"))));
        break;
      }
      case 5:  // a pending review submitted, one deleted, one dismissed
        if (!reviews.empty()) {
          const std::string at = kRepo + "/pulls/" + reviews[rng.Pick(reviews.size())];
          for (const std::string& u : users) {
            switch (rng.Pick(3)) {
              case 0: As(u, "POST", at + "/events", R"({"event":"APPROVE"})"); break;
              case 1: As(u, "DELETE", at); break;
              default: As("tb-owner", "PUT", at + "/dismissals", R"({"message":"no"})"); break;
            }
          }
        }
        break;
      case 6: {  // a change in place, outside any request
        std::vector<std::string> keys = store.Keys(twin::kRegReview);
        if (!keys.empty()) {
          (*store.Edit(twin::kRegReview, keys[rng.Pick(keys.size())]))["state"] =
              rng.Pick(2) ? "CHANGES_REQUESTED" : "pending";
        }
        keys = store.Keys(twin::kRegIssueComment);
        if (!keys.empty()) {
          (*store.Edit(twin::kRegIssueComment, keys[rng.Pick(keys.size())]))["issue_url"] =
              "https://api.example.com/repos/TB-Owner/tb-repo/issues/42/";
        }
        break;
      }
      case 7: {  // a request taken back
        runtime::Journal& j = *store.journal();
        j.Begin();
        Put(twin::kRegIssueComment, "taken back",
            R"({"id":1,"issue_url":"https://api.example.com/repos/tb-owner/tb-repo/issues/41",)"
            R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})");
        const std::vector<std::string> keys = store.Keys(twin::kRegReview);
        if (!keys.empty()) store.Delete(twin::kRegReview, keys.front());
        j.Rollback();
        break;
      }
      case 8:  // odd records put straight in: ids shared, no time, another spelling
        Put(twin::kRegReviewComment, "odd" + std::to_string(step),
            R"({"id":)" + std::to_string(rng.Pick(4)) + R"(,"pull_request_review_id":)" +
                std::to_string(rng.Pick(3)) +
                R"(,"pull_request_url":"https://api.example.com/repos/tb-owner/tb-repo/pulls/41/","body":"o",)"
                R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})");
        Put(twin::kRegReview, "odd" + std::to_string(step),
            R"({"id":)" + std::to_string(rng.Pick(4)) +
                R"(,"state":"APPROVED","user":{"login":"TB-Maintainer"},)"
                R"("pull_request_url":"https://api.example.com/repos/tb-owner/tb-repo/pulls/42"})");
        Put(twin::kRegIssueComment, "odd" + std::to_string(step),
            R"({"id":)" + std::to_string(rng.Pick(4)) +
                R"(,"issue_url":"https://api.example.com/repos/tb-owner/tb-repo/issues/41",)"
                R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})");
        break;
      default:
        if (rng.Pick(4) == 0) {  // a reset
          ASSERT_EQ(Send("POST", "/_velmor/reset", "").status, 204);
          comments.clear();
          reviews.clear();
        }
        break;
    }
    Compare(what);
    CompareReviewComments(what);
  }
}

TEST_F(KeptLists, AReadAfterOneWriteBringsItsListsUpToDateWithoutAWalk) {
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(As("tb-owner", "POST", kRepo + "/issues/41/comments", R"({"body":"x"})").status, 201);
    ASSERT_EQ(As("tb-maintainer", "POST", kRepo + "/pulls/42/reviews", R"({"body":"r","event":"APPROVE"})").status,
              200);
  }
  for (const Read& r : reads()) ASSERT_EQ(As(r.actor, r.method, r.target, r.body).status, 200) << r.target;
  ASSERT_EQ(As("tb-owner", "POST", kRepo + "/issues/41/comments", R"({"body":"y"})").status, 201);
  ASSERT_EQ(As("tb-owner", "POST", kRepo + "/pulls/42/reviews", R"({"body":"r","event":"REQUEST_CHANGES"})").status,
            200);
  const uint64_t walks = twin::kept::Walks();
  for (const Read& r : reads()) {
    const Answer a = As(r.actor, r.method, r.target, r.body);
    ASSERT_EQ(a.status, 200) << r.target;
  }
  // (Test builds also walk to check each list; those walks are not counted.)
  EXPECT_EQ(twin::kept::Walks(), walks);
  // A reset lets the lists of the world before it go.
  EXPECT_GT(twin::kept::Lists(), 0u);
  ASSERT_EQ(Send("POST", "/_velmor/reset", "").status, 204);
  EXPECT_EQ(twin::kept::Lists(), 0u);
  ASSERT_EQ(As("tb-owner", "POST", kRepo + "/pulls/42/reviews", R"({"body":"r","event":"REQUEST_CHANGES"})").status,
            200);
  // And the latest opinion changed the decision.
  const Answer d = As("", "POST", "/graphql",
                      gql(R"({repository(owner:"tb-owner",name:"tb-repo"){pullRequest(number:42){reviewDecision}}})"));
  EXPECT_NE(d.body.find("CHANGES_REQUESTED"), std::string::npos) << d.body;
}

// More than a few entries of one list changed between two reads are merged
// into the list in order: edited comments move from the end of the newest
// first order to its front.
TEST_F(KeptLists, ManyChangesBetweenReadsAreMergedInOrder) {
  for (int i = 0; i < 12; ++i)
    PutIssueComment("merge" + std::to_string(i), 9000 + i, "2026-03-01T00:00:" + std::to_string(10 + i) + "Z");
  const std::string target = kRepo + "/issues/comments?sort=updated&direction=desc&per_page=100";
  ASSERT_EQ(As("tb-owner", "GET", target).status, 200);
  for (int i = 0; i < 9; ++i)
    PutIssueComment("merge" + std::to_string(i), 9000 + i, "2027-03-01T00:00:" + std::to_string(10 + i) + "Z");
  const uint64_t walks = twin::kept::Walks();
  const std::vector<int64_t> got = Ids(As("tb-owner", "GET", target));
  EXPECT_EQ(twin::kept::Walks(), walks);  // brought up to date, not walked
  ASSERT_GE(got.size(), 9u);
  EXPECT_EQ(std::vector<int64_t>(got.begin(), got.begin() + 9),
            (std::vector<int64_t>{9008, 9007, 9006, 9005, 9004, 9003, 9002, 9001, 9000}));
  EXPECT_EQ(got, WalkedIds("tb-owner", target));
}

// A client that reads with ever new parameters makes a list a read, yet the
// twin keeps no more than kLists of them.
TEST_F(KeptLists, DistinctReadsKeepAtMostTheBoundOfLists) {
  twin::kept::DropAll();
  for (size_t i = 0; i < twin::kept::kLists + 8; ++i) {
    const std::string since = runtime::FormatRFC3339(runtime::Instant::FromUnix(1700000000 + static_cast<int64_t>(i)));
    ASSERT_EQ(As("tb-owner", "GET", kRepo + "/issues/41/comments?since=" + since).status, 200) << i;
  }
  EXPECT_EQ(twin::kept::Lists(), twin::kept::kLists);
}

// Lists heavier than kBytes together go least used first; one heavier than
// kBytes alone is not kept and takes none of the others with it.
TEST(KeptListBound, ListsGoLeastUsedFirstPastTheWeightBound) {
  static const char tag = 0;
  twin::kept::DropAll();
  const size_t third = twin::kept::kBytes / 3 - 4096;
  auto put = [&](const std::string& id, size_t bytes) {
    std::lock_guard<std::mutex> lk(twin::kept::Lock());
    twin::kept::Put(id, &tag, std::make_shared<int>(0), 1, bytes);
  };
  auto kept = [&](const std::string& id) {
    std::lock_guard<std::mutex> lk(twin::kept::Lock());
    uint64_t stamp = 0;
    return twin::kept::Find(id, &tag, stamp) != nullptr;
  };
  put("a", third);
  put("b", third);
  put("c", third);
  ASSERT_TRUE(kept("a"));  // used last but for c: b is the least used now
  put("d", third);
  EXPECT_TRUE(kept("a"));
  EXPECT_FALSE(kept("b"));
  EXPECT_TRUE(kept("c"));
  EXPECT_TRUE(kept("d"));
  EXPECT_LE(twin::kept::Bytes(), twin::kept::kBytes);
  put("huge", twin::kept::kBytes);
  EXPECT_FALSE(kept("huge"));
  EXPECT_TRUE(kept("a") && kept("c") && kept("d"));
  EXPECT_EQ(twin::kept::Lists(), 3u);
  twin::kept::DropAll();
}

// A key deleted and put again between two reads, its record now another one
// that goes elsewhere in the list: the list holds it once, in its new place.
TEST_F(KeptLists, AKeyDeletedAndPutAgainIsListedOnceInItsNewPlace) {
  PutIssueComment("again", 9100, "2026-03-01T00:00:00Z");
  PutIssueComment("other", 9101, "2026-03-02T00:00:00Z");
  const std::string target = kRepo + "/issues/41/comments?per_page=100";
  ASSERT_EQ(As("tb-owner", "GET", target).status, 200);
  ASSERT_TRUE(server->store().Delete(twin::kRegIssueComment, "again"));
  PutIssueComment("again", 9102, "2026-03-03T00:00:00Z");
  const uint64_t walks = twin::kept::Walks();
  const std::vector<int64_t> got = Ids(As("tb-owner", "GET", target));
  EXPECT_EQ(std::count(got.begin(), got.end(), 9100), 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), 9102), 1);
  EXPECT_EQ(twin::kept::Walks(), walks);  // brought up to date, not walked
  EXPECT_EQ(got, WalkedIds("tb-owner", target));
}

// Another's pending review hides its comments from the page count too: the
// caller's last page is the last one holding a comment it sees.
TEST_F(KeptLists, HiddenPendingCommentsAddNoPage) {
  for (const std::string& key : server->store().Keys(twin::kRegReviewComment))
    server->store().Delete(twin::kRegReviewComment, key);
  Put(twin::kRegReview, "pending",
      R"({"id":9200,"state":"PENDING","user":{"login":"tb-maintainer"},)"
      R"("pull_request_url":"https://api.example.com/repos/tb-owner/tb-repo/pulls/41"})");
  for (int i = 0; i < 5; ++i) {
    Put(twin::kRegReviewComment, "c" + std::to_string(i),
        R"({"id":)" + std::to_string(9300 + i) + R"(,"pull_request_review_id":)" + (i == 2 ? "9200" : "null") +
            R"(,"pull_request_url":"https://api.example.com/repos/tb-owner/tb-repo/pulls/41"})");
  }
  // The page a Link's rel="last" names (1: none).
  auto lastPage = [](const Answer& a) -> int64_t {
    const std::string link = a.header("Link");
    const size_t rel = link.find(">; rel=\"last\"");
    if (rel == std::string::npos) return 1;
    const size_t at = link.rfind("page=", rel);
    return std::stoll(link.substr(at + 5, rel - at - 5));
  };
  struct Case {
    std::string actor;
    int64_t pages, count;
  };
  for (const Case& c : {Case{"tb-owner", 2, 4}, Case{"tb-maintainer", 3, 5}}) {
    const Answer a = As(c.actor, "GET", kRepo + "/pulls/41/comments?per_page=2");
    ASSERT_EQ(a.status, 200) << c.actor;
    EXPECT_EQ(lastPage(a), c.pages) << c.actor << ": " << a.header("Link");
    EXPECT_EQ(runtime::AsInt64(As(c.actor, "GET", kRepo + "/pulls/41").object().if_contains("review_comments")),
              c.count)
        << c.actor;
  }
}

// What a pull request's review comments and its count read follows its own
// comments and the pending reviews they belong to: other pull requests'
// pending reviews (here 200, each of its own reviewer, none reached by a
// key that is not its id) and the pull request's many comments of reviews
// no one stored cost it nothing more.
TEST_F(KeptLists, AReviewCommentListReadsItsOwnPendingReviews) {
  auto comment = [&](int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(As("tb-owner", "POST", kRepo + "/pulls/41/comments",
                   R"({"body":"b","commit_id":"a764a92a780c462d2f9da21248a5bee287937d58",)"
                   R"("path":"pkg/page/cursor.go","line":48})")
                    .status,
                201);
  };
  comment(40);
  auto reads = [&](const std::string& actor) {
    std::vector<uint64_t> out;
    for (const std::string& target : {kRepo + "/pulls/41/comments?per_page=5", kRepo + "/pulls/41"}) {
      Put("state_test_unrelated", "k", R"({"n":0})");  // no kept answer serves the read
      const uint64_t before = server->store().Reads();
      const Answer a = As(actor, "GET", target);
      EXPECT_EQ(a.status, 200) << target << " " << a.body;
      out.push_back(server->store().Reads() - before);
    }
    return out;
  };
  As("tb-owner", "GET", kRepo + "/pulls/41/comments");  // the lists made
  const std::vector<uint64_t> owner = reads("tb-owner"), maintainer = reads("tb-maintainer");
  for (int i = 0; i < 200; ++i)
    Put(twin::kRegReview, "p" + std::to_string(i),
        R"({"id":)" + std::to_string(9500 + i) + R"(,"state":"PENDING","user":{"login":"r)" + std::to_string(i) +
            R"("},"pull_request_url":"https://api.example.com/repos/tb-owner/tb-repo/pulls/42"})");
  EXPECT_EQ(reads("tb-owner"), owner);
  EXPECT_EQ(reads("tb-maintainer"), maintainer);
  comment(40);
  EXPECT_EQ(reads("tb-owner"), owner);
  EXPECT_EQ(reads("tb-maintainer"), maintainer);
}

// Lists of two kinds never share an identity, even where every part they
// are given is alike.
TEST(KeptIdentities, EveryEntryNamesItsOwnKind) {
  using twin::KeptIdentities;
  const std::string r = "o/r";
  const std::vector<twin::KeptIdentity> all = {
      KeptIdentities::PullReviewComments(r, 1, std::nullopt, twin::ReviewCommentOrder::Id, false),
      KeptIdentities::PullReviewCommentsByReview(r, 1, std::nullopt, twin::ReviewCommentOrder::Id),
      KeptIdentities::PullReviewsTimed(r, 1, std::nullopt),
      KeptIdentities::PullReviewsUntimed(r, 1, std::nullopt),
      KeptIdentities::GqlPullReviews(r, 1, ""),
      KeptIdentities::GqlReviewOpinions(r, 1, ""),
      KeptIdentities::IssueComments(r, 1, std::nullopt),
      KeptIdentities::IssueCommentCounts(r, ""),
      KeptIdentities::RepositoryIssueComments(r, std::nullopt, "", false),
      KeptIdentities::GqlCommentsBySubject(r, 1),
      KeptIdentities::GqlCommentsByURL(r, 1),
      KeptIdentities::IssueCommentsEndingWith(r, twin::UrlTrim::None),
      KeptIdentities::EitherIssueComments(r, 1),
  };
  std::set<std::string> texts;
  for (const twin::KeptIdentity& id : all) EXPECT_TRUE(texts.insert(id.Text()).second) << id.Text();
}

}  // namespace
