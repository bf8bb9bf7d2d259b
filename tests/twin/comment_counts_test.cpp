// A pull request's and an issue's comment counts, the comments GraphQL
// shows for one, and the number a new issue gets come from indexes of the
// world that its writers keep current. Each is compared here with a walk of
// every record (what these reads did before the indexes) on a seeded world
// of odd urls and mixed visibility, after every kind of change: puts and
// deletes, REST writes, a rolled-back request and savepoint, a change in
// place, a seed that merges, and a reset.
#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/journal.hpp"
#include "twin/comment_index.hpp"
#include "twin/graphql/projections.hpp"
#include "twin/pulls_world.hpp"
#include "twin/registers.hpp"
#include "twin/rest/issues/wire.hpp"
#include "twin/rest/review_comments/wire.hpp"

using namespace pulls_test;
using runtime::Record;

namespace {

const std::string kRepo = "tb-owner/tb-repo";
const std::string kApi = "https://api.example.com/repos/";

// ---- the walks the indexes replace -------------------------------------------------

int64_t walkIssueComments(const runtime::Store& store, const std::string& key, int64_t n) {
  const std::string suffix = "/repos/" + key + "/issues/" + std::to_string(n);
  int64_t count = 0;
  store.ForEach(twin::kRegIssueComment, [&](const std::string&, const Record& c) {
    const json::Value* url = runtime::Field(c, "issue_url");
    if (url && url->is_string() && runtime::ToLower(std::string_view(url->get_string())).ends_with(suffix)) ++count;
  });
  return count;
}

int64_t walkReviewComments(const runtime::Ctx& c, const std::string& key, int64_t n) {
  int64_t count = 0;
  c.Store->ForEach(twin::kRegReviewComment, [&](const std::string&, const Record& rec) {
    if (twin::reviewCommentListedOn(*rec, key, n) && twin::reviewCommentVisible(c, *rec)) ++count;
  });
  return count;
}

// The stored keys of the comments GraphQL shows for issue or pull request n.
std::vector<std::string> walkSubjectComments(const runtime::Store& store, const std::string& repo, int64_t n) {
  const std::string suffix = "/" + runtime::ToLower(repo) + "/issues/" + std::to_string(n);
  std::vector<std::pair<int64_t, std::string>> found;
  store.ForEach(twin::kRegIssueComment, [&](const std::string& k, const Record& c) {
    const std::string_view url = runtime::StringField(c, "issue_url");
    if (!url.empty() && runtime::ToLower(url).ends_with(suffix))
      found.emplace_back(runtime::AsInt64(runtime::Field(c, "id")), k);
  });
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [id, k] : found) out.push_back(k);
  return out;
}

// The stored keys of the comments whose issue_url, trimmed so and lower-cased, ends with suffix.
std::vector<std::string> walkEndingWith(const runtime::Store& store, const std::string& suffix, twin::UrlTrim trim) {
  std::vector<std::string> out;
  store.ForEach(twin::kRegIssueComment, [&](const std::string& k, const Record& c) {
    std::string_view url = runtime::StringField(c, "issue_url");
    if (trim == twin::UrlTrim::One && url.ends_with('/')) url.remove_suffix(1);
    while (trim == twin::UrlTrim::All && url.ends_with('/')) url.remove_suffix(1);
    if (runtime::ToLower(url).ends_with(suffix)) out.push_back(k);
  });
  return out;
}

// The stored keys of the comment records, in their order.
std::vector<std::string> keysOf(const runtime::Store& store, const std::vector<runtime::ConstRecord>& records) {
  std::vector<std::string> out;
  for (const runtime::ConstRecord& r : records)
    store.ForEach(twin::kRegIssueComment, [&](const std::string& k, const Record& rec) {
      if (rec == r) out.push_back(k);
    });
  return out;
}

int64_t walkHighestNumber(const runtime::Store& store, const std::string& key, const std::string& fullName) {
  int64_t highest = 0;
  for (std::string_view reg : {twin::kRegIssue, twin::kRegPullRequest}) {
    store.ForEach(reg, [&](const std::string& k, const Record& rec) {
      const std::string lower = runtime::ToLower(k);
      if (lower.starts_with(key + "#"))
        if (auto n = runtime::ParseDecimalInt64(std::string_view(lower).substr(key.size() + 1)))
          highest = std::max(highest, *n);
      std::string_view named;
      if (reg == twin::kRegIssue) {
        const std::string_view url = runtime::StringField(rec, "repository_url");
        if (const size_t at = url.find("/repos/"); at != std::string_view::npos) named = url.substr(at + 7);
        while (!named.empty() && named.front() == '/') named.remove_prefix(1);
        while (!named.empty() && named.back() == '/') named.remove_suffix(1);
      } else {
        named = runtime::StringField(runtime::ObjectField(runtime::ObjectField(*rec, "base"), "repo"), "full_name");
      }
      if (runtime::EqualFold(named, fullName))
        highest = std::max(highest, runtime::AsInt64(runtime::Field(rec, "number")));
    });
  }
  return highest;
}

// ---- the world ---------------------------------------------------------------------

// A seeded stream, so that the world is the same on every run.
struct Stream {
  uint64_t s;
  size_t Pick(size_t n) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>((s >> 33) % n);
  }
};

class CommentCounts : public PullsWorld {
 protected:
  const std::vector<std::string> actors{"", "carol", "CAROL", "dave", "zed"};

  void SetUp() override {
    PullsWorld::SetUp();
    Fill();
  }

  void Fill() {
    Put(twin::kRegUser, "member", R"({"login":"tb-owner"})");
    for (const std::string login : {"tb-owner", "carol", "dave", "zed"})
      Put(twin::kRegUser, login, R"({"login":")" + login + R"("})");
    Put(twin::kRegRepository, kRepo,
        R"({"full_name":"tb-owner/tb-repo","name":"tb-repo","owner":{"login":"tb-owner"},"default_branch":"main",)"
        R"("collaborators":["carol","dave"]})");
    for (int n = 1; n <= 6; ++n)
      Put(twin::kRegPullRequest, kRepo + "#" + std::to_string(n),
          R"({"number":)" + std::to_string(n) + R"(,"base":{"repo":{"full_name":"tb-owner/tb-repo"}}})");
    for (int n = 7; n <= 9; ++n)
      Put(twin::kRegIssue, kRepo + "#" + std::to_string(n),
          R"({"number":)" + std::to_string(n) + R"(,"repository_url":")" + kApi + kRepo + "\"}");
    // Reviews: pending ones of carol and dave, submitted ones, and ids no
    // review has.
    Put(twin::kRegReview, "100", R"({"id":100,"state":"PENDING","user":{"login":"carol"}})");
    Put(twin::kRegReview, "101", R"({"id":101,"state":"PENDING","user":{"login":"dave"}})");
    Put(twin::kRegReview, "102", R"({"id":102,"state":"APPROVED","user":{"login":"carol"}})");
    Put(twin::kRegReview, "r103", R"({"id":103,"state":"PENDING","user":{"login":"Carol"}})");
    Stream rng{7};
    const std::vector<std::string> repos{"tb-owner/tb-repo", "TB-Owner/TB-Repo", "tb-owner/other",
                                         "x/tb-owner/tb-repo"};
    const std::vector<std::string> ends{"", "/", "//", "?x=1", "0"};
    const std::vector<std::string> reviews{"",
                                           R"(,"pull_request_review_id":null)",
                                           R"(,"pull_request_review_id":0)",
                                           R"(,"pull_request_review_id":100)",
                                           R"(,"pull_request_review_id":101)",
                                           R"(,"pull_request_review_id":"102")",
                                           R"(,"pull_request_review_id":103)",
                                           R"(,"pull_request_review_id":999)"};
    for (int i = 1; i <= 300; ++i) {
      const std::string n = std::to_string(1 + rng.Pick(10));
      const std::string url = kApi + repos[rng.Pick(repos.size())] + "/issues/" + n + ends[rng.Pick(ends.size())];
      Put(twin::kRegIssueComment, std::to_string(1000 - i),
          R"({"id":)" + std::to_string(i % 50) + R"(,"issue_url":")" + url + "\"}");
      const std::string pull = kApi + repos[rng.Pick(repos.size())] + "/pulls/" + n + ends[rng.Pick(ends.size())];
      const std::string where = rng.Pick(4) == 0 ? R"("_links":{"pull_request":{"href":")" + pull + "\"}}"
                                                 : R"("pull_request_url":")" + pull + "\"";
      Put(twin::kRegReviewComment, std::to_string(i), "{" + where + reviews[rng.Pick(reviews.size())] + "}");
    }
  }

  runtime::Ctx Context(const std::string& actor) {
    runtime::Ctx c;
    c.Store = &server->store();
    c.identityFamily = twin::kRegUser;
    if (!actor.empty()) c.Headers["X-Velmor-Actor"] = {actor};
    return c;
  }

  // Every count and list of numbers 0 to 11 as the walks give them, for
  // every caller; with `requests` (which begin a journal of their own, so
  // never inside a test's span), the answers of a pull request and an issue
  // read, and a new issue's number, as the walks give them.
  void Check(const std::string& what, bool requests = true) {
    runtime::Store& store = server->store();
    for (const std::string& actor : actors) {
      const runtime::Ctx c = Context(actor);
      for (int64_t n = 0; n <= 11; ++n) {
        const std::string at = what + " #" + std::to_string(n) + " as " + actor;
        EXPECT_EQ(twin::issueCommentCount(store, kRepo, n), walkIssueComments(store, kRepo, n)) << at;
        EXPECT_EQ(twin::reviewCommentCountOn(c, kRepo, n), walkReviewComments(c, kRepo, n)) << at;
        EXPECT_EQ(keysOf(store, twin::gqlSubjectComments(c, kRepo, n, twin::kPullFamily)),
                  walkSubjectComments(store, kRepo, n))
            << at;
      }
      if (!actor.empty()) continue;
      // The other forms of the index the GraphQL reads use.
      for (const twin::UrlTrim trim : {twin::UrlTrim::None, twin::UrlTrim::One, twin::UrlTrim::All}) {
        for (int64_t n = 0; n <= 11; ++n) {
          for (const std::string& suffix :
               {"/repos/" + kRepo + "/issues/" + std::to_string(n), "/issues/" + std::to_string(n) + "/"}) {
            EXPECT_EQ(keysOf(store, twin::issueCommentsEndingWith(store, suffix, trim)),
                      walkEndingWith(store, suffix, trim))
                << what << " " << suffix << static_cast<int>(trim);
          }
        }
      }
      if (!requests) continue;
      // The answer of a pull request read shows the same counts.
      std::vector<std::pair<std::string, std::string>> headers;
      if (!actor.empty()) headers.emplace_back("X-Velmor-Actor", actor);
      const Answer a = Get("/repos/tb-owner/tb-repo/pulls/2", headers);
      EXPECT_EQ(Enc(Dig(a.json, "comments")), std::to_string(walkIssueComments(store, kRepo, 2))) << what << actor;
      EXPECT_EQ(Enc(Dig(a.json, "review_comments")), std::to_string(walkReviewComments(c, kRepo, 2))) << what << actor;
    }
    if (!requests) return;
    EXPECT_EQ(Enc(Dig(Get("/repos/tb-owner/tb-repo/issues/8").json, "comments")),
              std::to_string(walkIssueComments(store, kRepo, 8)))
        << what;
    // Creating an issue shows the number; the test then deletes the issue.
    const int64_t want = walkHighestNumber(store, kRepo, "tb-owner/tb-repo") + 1;
    const Answer made = Send("POST", "/repos/tb-owner/tb-repo/issues", R"({"title":"t"})");
    EXPECT_EQ(made.status, 201) << what << made.body;
    EXPECT_EQ(Enc(Dig(made.json, "number")), std::to_string(want)) << what;
    store.Delete(twin::kRegIssue, kRepo + "#" + std::to_string(want));
  }
};

TEST_F(CommentCounts, IndexesGiveWhatTheWalksGaveAfterEveryChange) {
  runtime::Store& store = server->store();
  Check("seeded");

  // Puts and deletes, one changing a comment's url and one its review.
  Put(twin::kRegIssueComment, "990", R"({"issue_url":")" + kApi + "tb-owner/tb-repo/issues/2\"}");
  Put(twin::kRegReviewComment, "5",
      R"({"pull_request_url":")" + kApi + "tb-owner/tb-repo/pulls/2\"," + R"("pull_request_review_id":101})");
  store.Delete(twin::kRegIssueComment, "995");
  store.Delete(twin::kRegReviewComment, "6");
  // A review leaves the pending state: its comments are seen by all.
  Put(twin::kRegReview, "100", R"({"id":100,"state":"COMMENTED","user":{"login":"carol"}})");
  // Keys and records that name the repository's numbers in odd ways.
  Put(twin::kRegIssue, "TB-Owner/TB-Repo#50", R"({})");
  Put(twin::kRegPullRequest, "elsewhere", R"({"number":60,"base":{"repo":{"full_name":"TB-OWNER/tb-repo"}}})");
  Put(twin::kRegIssue, "other", R"({"number":70,"repository_url":")" + kApi + "tb-owner/TB-repo/\"}");
  Put(twin::kRegIssue, "tb-owner/tb-repo#80#1", R"({})");
  Check("after puts and deletes");

  // Writes through the REST surface.
  EXPECT_EQ(Send("POST", "/repos/tb-owner/tb-repo/issues/2/comments", R"({"body":"hi"})").status, 201);
  EXPECT_EQ(Send("POST", "/repos/tb-owner/tb-repo/issues", R"({"title":"kept"})").status, 201);
  Check("after REST writes");

  // A request that fails is taken back whole; so is a savepoint's span.
  runtime::Journal& j = *store.journal();
  j.Begin();
  Put(twin::kRegIssueComment, "1", R"({"issue_url":")" + kApi + "tb-owner/tb-repo/issues/3\"}");
  store.Delete(twin::kRegIssueComment, "990");
  Put(twin::kRegReviewComment, "7", R"({"pull_request_url":")" + kApi + "tb-owner/tb-repo/pulls/3\"}");
  Put(twin::kRegIssue, "tb-owner/tb-repo#500", R"({"number":500})");
  const runtime::Journal::Mark mark = j.Open();
  Put(twin::kRegIssueComment, "2", R"({"issue_url":")" + kApi + "tb-owner/tb-repo/issues/4\"}");
  store.Delete(twin::kRegPullRequest, "elsewhere");
  j.RollbackTo(mark);
  Check("after a savepoint's rollback", false);
  j.Rollback();
  Check("after a request's rollback");

  // Changes in place through Store::Edit: seen at once, and taken back
  // with the request that made them.
  auto inPlace = [&](const std::string& comment, int64_t number) {
    (*store.Edit(twin::kRegIssueComment, comment))["issue_url"] = kApi + "tb-owner/tb-repo/issues/5";
    (*store.Edit(twin::kRegIssue, "other"))["number"] = number;
  };
  inPlace("999", 900);
  Check("after a change in place");
  j.Begin();
  inPlace("998", 901);
  Check("within a request that changes in place", false);
  j.Rollback();
  Check("after its rollback");

  // A seed merges into the stored record it names.
  runtime::World seed;
  seed[std::string(twin::kRegIssueComment)]["998"] =
      runtime::MakeRecord(Obj(R"({"issue_url":")" + kApi + "tb-owner/tb-repo/issues/6\"}"));
  seed[std::string(twin::kRegReviewComment)]["8"] = runtime::MakeRecord(Obj(R"({"pull_request_review_id":100})"));
  store.Seed(seed);
  Check("after a merging seed");

  // A reset empties the world; the indexes start again from what is put.
  store.Clear();
  Check("after a reset", false);
  Fill();
  Check("seeded again");
}

}  // namespace
