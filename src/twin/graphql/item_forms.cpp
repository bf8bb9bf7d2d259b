// The forms of node lookup and search, over the shared projections.
#include "twin/graphql/item_forms.hpp"
#include "twin/comment_index.hpp"
#include "twin/graphql/graphql.hpp"
#include "twin/graphql/search_query.hpp"

#include "twin/hosts.hpp"
#include "twin/registers.hpp"
#include "twin/repository_git.hpp"
#include "twin/repository_standing.hpp"

#include <algorithm>
#include <unordered_map>

namespace twin {

namespace {

using runtime::AsInt64;
using runtime::ConstRecord;
using runtime::Field;
using runtime::Record;
using runtime::StringField;

// The flags are set in a constexpr lambda, so a setting not named here keeps the default of
// gqlFamily. A new flag added there reaches both families through its default unless it is set
// here.
constexpr gqlFamily kNodeFamily = [] {
  gqlFamily f;
  f.embeddedUsers = true;
  f.recordDefaultBranch = true;
  f.apiUrls = true;
  f.repeatHeadAlways = true;
  return f;
}();

constexpr gqlFamily kSearchFamily = [] {
  gqlFamily f;
  f.embeddedUsers = true;
  f.rawBody = true;
  f.dropCycles = true;
  return f;
}();

// Reviews are shown by node lookup with their authors typed; a list of
// review values is re-made, when read, from the records it was made of.
void typeReviewAuthors(const runtime::Ctx& ctx, gqlwire::Map& pull, std::shared_ptr<const KeptList<int64_t>> listed,
                       const gqlCaller& caller) {
  // The lazy values below run after this function has returned, so they hold the address of the
  // context. The context must outlive every value made from it.
  const runtime::Ctx* c = &ctx;
  for (const char* key : {"reviews", "latestReviews", "latestOpinionatedReviews"}) {
    // The capture takes the untyped list before the assignment replaces the entry. Were the entry
    // looked up inside the lambda instead, the lazy value would find itself.
    pull[key] = gqlwire::Any::Lazy([c, listed, caller, untyped = pull[key]]() -> gqlwire::Any {
      if (!untyped.IsList()) return untyped;
      // Each review as the node form shows it: the first listed review of
      // its id (the list is by id), made when read.
      return gqlLazyItems(untyped.ListSize(), [c, listed, caller, untyped](size_t i) -> gqlwire::Any {
        // The new list keeps the size and order of the untyped one. Only single items are
        // exchanged, and an item that cannot be matched is shown as it was.
        gqlwire::Any review = untyped.Item(i);
        const gqlwire::Any id = review.Member("databaseId");
        const int64_t* n = id.IfInt();
        if (!n) return review;
        const auto& entries = listed->Entries();
        // The search needs entries in ascending id order. With ids 3, 7, 7, 9 a search for 7 stops
        // at index 1, the first of the two; a search for 8 stops at 9, and the comparison below
        // then keeps the untyped review.
        const auto at = std::lower_bound(entries.begin(), entries.end(), *n,
                                         [](const KeptEntry<int64_t>& e, int64_t v) { return e.fields < v; });
        if (at == entries.end() || at->fields != *n) return review;
        // The position among the entries is also the index that Record takes, so the iterator's
        // distance from the start finds the record.
        const ConstRecord rec = listed->Record(*c->Store, static_cast<size_t>(at - entries.begin()));
        return rec ? gqlItemReview(*c, *rec, caller, gqlItemFamily::Node) : review;
      });
    });
  }
}

}  // namespace

// Both families are constants of static storage, so the reference stays good for the life of the
// program.
const gqlFamily& gqlItemProjection(gqlItemFamily fam) {
  return fam == gqlItemFamily::Node ? kNodeFamily : kSearchFamily;
}

// For ".../repos/octo/hello/pulls/7" the rest after the marker is "octo/hello/pulls/7" and the
// answer "octo/hello". A url that ends after the owner, such as ".../repos/octo", has no second
// piece and gives "".
std::string gqlApiRepoName(std::string_view url) {
  const size_t at = url.find("/repos/");
  if (at == std::string_view::npos) return "";
  const std::string_view rest = url.substr(at + 7);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return "";
  std::string_view name = rest.substr(slash + 1);
  // When no further slash follows, find answers npos and substr keeps the whole piece, so a url
  // ending in the name works too.
  name = name.substr(0, name.find('/'));
  if (name.empty()) return "";
  return std::string(rest.substr(0, slash)) + "/" + std::string(name);
}

// The user is projected once, and for a bot or an organization the same fields are wrapped again
// under another type name. The fields themselves do not depend on the type.
gqlwire::Any gqlItemActor(const runtime::Ctx& ctx, const json::Object* user, const gqlCaller& caller,
                          gqlItemFamily fam) {
  gqlwire::Any v = gqlProjectUser(ctx, user, caller, gqlItemProjection(fam));
  const gqlwire::Object* o = v.IfObject();
  if (!o) return v;
  // Lower-casing lets "Bot" and "BOT" count alike. An organization met through search falls to the
  // last return and keeps the type the projection gave it.
  const std::string type = json::ToLower(StringField(user, "type"));
  if (type == "bot") return gqlwire::Object{"Bot", o->Value};
  if (type == "organization" && fam == gqlItemFamily::Node) return gqlwire::Object{"Organization", o->Value};
  return v;
}

namespace {

std::shared_ptr<const KeptList<int64_t>> itemCommentList(const runtime::Ctx& ctx, std::string_view repository,
                                                         int64_t n, gqlItemFamily fam) {
  const bool node = fam == gqlItemFamily::Node;
  // Search lets a negative number through to the lookup, where node lookup stops at once. A null
  // answer means that there is nothing to look for, and both callers turn it into an empty list.
  if (repository.empty() || n == 0 || (node && n < 0) || !ctx.Store) return nullptr;
  // The leading slash in the suffix keeps "octo/hello" from matching a url of "myocto/hello", and
  // the one before the number keeps 4 from matching 14. Pull request comments are looked up under
  // "/issues/" as well.
  return issueCommentListEndingWith(*ctx.Store, "/" + json::ToLower(repository) + "/issues/" + std::to_string(n),
                                    node ? UrlTrim::All : UrlTrim::None);
}

}  // namespace

// A listed comment whose record can't be had is left out, so the result may be shorter than the
// list. gqlItemComments keeps a null in that place instead.
std::vector<runtime::ConstRecord> gqlItemCommentRows(const runtime::Ctx& ctx, std::string_view repository, int64_t n,
                                                     gqlItemFamily fam) {
  std::vector<ConstRecord> out;
  const auto list = itemCommentList(ctx, repository, n, fam);
  if (!list) return out;
  out.reserve(list->Size());
  for (size_t i = 0; i < list->Size(); ++i)
    if (ConstRecord rec = list->Record(*ctx.Store, i)) out.push_back(std::move(rec));
  return out;
}

gqlwire::Any gqlItemComments(const runtime::Ctx& ctx, const std::string& repository, int64_t n,
                             const gqlCaller& caller, gqlItemFamily fam) {
  const runtime::Ctx* c = &ctx;
  // Two steps are put off: the list is looked up when the value is first read, and each comment is
  // projected when its item is read. Everything but the context is captured by value, as the
  // caller's arguments may be gone by then.
  return gqlwire::Any::Lazy([c, repository, n, caller, fam]() -> gqlwire::Any {
    const auto list = itemCommentList(*c, repository, n, fam);
    if (!list) return gqlwire::List{};
    // The captured list pointer keeps the list alive for as long as an item may still be asked
    // for.
    return gqlLazyItems(list->Size(), [c, list, caller, fam](size_t i) -> gqlwire::Any {
      const ConstRecord rec = list->Record(*c->Store, i);
      // The size was given before any record was fetched, so a missing record has to fill its
      // place with null. The record is also passed as owner, which lets the projection share it.
      return rec ? gqlItemComment(*c, *rec, caller, fam, rec) : gqlwire::Any();
    });
  });
}

gqlwire::Any gqlItemComment(const runtime::Ctx& ctx, const json::Object& comment, const gqlCaller& caller,
                            gqlItemFamily fam, const runtime::ConstRecord& owner) {
  // The fields are copied out of the projected value so that the author can be replaced. This
  // relies on the projection answering a map.
  gqlwire::Map m = *gqlProjectIssueComment(ctx, comment, caller, gqlItemProjection(fam), owner).IfMap();
  // (A pull request's comments found through search answer isMinimized,
  // includesCreatedEdit and the eight reaction groups as every other road
  // answers them.)
  m["author"] = gqlItemActor(ctx, gqlMapAt(&comment, "user"), caller, fam);
  return m;
}

gqlwire::Any gqlItemReview(const runtime::Ctx& ctx, const json::Object& review, const gqlCaller& caller,
                           gqlItemFamily fam) {
  // A review is handed over without its repository, so the name is taken from the url of its pull
  // request, and is "" when that url has no "/repos/" part.
  const std::string repository = gqlApiRepoName(StringField(review, "pull_request_url"));
  gqlwire::Map m = *gqlProjectReview(ctx, review, repository, caller, gqlItemProjection(fam)).IfMap();
  // For search the author stays as gqlProjectReview made it; only node lookup types it anew.
  if (fam == gqlItemFamily::Node) m["author"] = gqlItemActor(ctx, gqlMapAt(&review, "user"), caller, fam);
  return m;
}

gqlwire::Any gqlItemPull(const runtime::Ctx& ctx, const json::Object& pull, const gqlCaller& caller, gqlItemFamily fam,
                         const runtime::ConstRecord& owner) {
  const std::string name = rgitPullRepo(pull);
  const int64_t n = AsInt64(Field(pull, "number"));
  const std::vector<ConstRecord> none;
  gqlPullInputs in;
  // The reviews of the repository the record names (none without one).
  in.reviewsOf = name;
  // Without a repository name an explicit empty list is given, so that no reviews are looked up
  // under an empty name.
  if (name.empty()) in.reviews = &none;
  // The projection gets no comments because the entry is overwritten below with the lazy list.
  in.comments = &none;
  in.record = owner;
  gqlwire::Map m = *gqlProjectPullRequest(ctx, pull, name, n, caller, gqlItemProjection(fam), in).IfMap();

  m["comments"] = gqlItemComments(ctx, name, n, caller, fam);
  m["author"] = gqlItemActor(ctx, gqlMapAt(&pull, "user"), caller, fam);

  const json::Object* head = gqlMapAt(&pull, "head");
  // The owner of the head is sought in order: the owner of its repo, then its user, and for search
  // alone the author of the pull request.
  const json::Object* headOwner = gqlMapAt(gqlMapAt(head, "repo"), "owner");
  if (!headOwner) headOwner = gqlMapAt(head, "user");
  if (fam == gqlItemFamily::Node) {
    m["mergedBy"] = gqlItemActor(ctx, gqlMapAt(&pull, "merged_by"), caller, fam);
    // This must follow the projection, since it wraps the review entries already in the map.
    // Without a name or a store they stay as projected.
    if (!name.empty() && ctx.Store) typeReviewAuthors(ctx, m, gqlPullReviewList(ctx, name, n), caller);
  } else {
    if (!headOwner) headOwner = gqlMapAt(&pull, "user");
    // Where no review decides, the decision stored with the pull request.
    if (const std::string stored = gqlText(&pull, "review_decision"); !stored.empty()) {
      // The earlier decision is captured before the entry is replaced, and is tested for null only
      // when read. A stored "approved" then answers "APPROVED"; a decision that came from reviews
      // wins over the stored one.
      m["reviewDecision"] = gqlwire::Any::Lazy([decided = m["reviewDecision"], stored]() -> gqlwire::Any {
        return decided.IsNull() ? gqlwire::Any(json::ToUpper(stored)) : decided;
      });
    }
  }
  m["headRepositoryOwner"] = gqlProjectUser(ctx, headOwner, caller, gqlItemProjection(fam));
  return m;
}

std::string gqlIssueRepository(const json::Object& issue, std::string_view key) {
  std::string_view url = StringField(issue, "repository_url");
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  const size_t last = url.rfind('/');
  // The test for 0 guards the search below: with the slash at the very start, last - 1 would wrap
  // around.
  if (last != std::string_view::npos && last != 0) {
    const std::string_view name = url.substr(last + 1);
    const size_t before = url.rfind('/', last - 1);
    // In "octo/hello" there is no earlier slash and the owner starts at 0; in
    // ".../repos/octo/hello" it starts just after the slash before "octo". The letters keep their
    // case.
    const size_t from = before == std::string_view::npos ? 0 : before + 1;
    const std::string_view owner = url.substr(from, last - from);
    // A url ending in "/repos/hello" lacks an owner, and its last two pieces would read
    // "repos/hello". It is passed over and the key decides.
    if (!name.empty() && !owner.empty() && !json::EqualFold(owner, "repos")) {
      return std::string(owner) + "/" + std::string(name);
    }
  }
  const size_t hash = key.find('#');
  return hash == std::string_view::npos ? "" : std::string(key.substr(0, hash));
}

gqlwire::Any gqlProjectIssue(const runtime::Ctx& ctx, const json::Object& issue, std::string_view key,
                             const gqlCaller& caller, const runtime::ConstRecord& owner) {
  constexpr gqlItemFamily node = gqlItemFamily::Node;
  const gqlFamily& family = gqlItemProjection(node);
  // Its number and repository as the record tells them; what it does not
  // tell, as its register key does (found here when not given).
  std::string repository = gqlIssueRepository(issue);
  int64_t n = AsInt64(Field(issue, "number"));
  // The register is walked only when the record lacks its repository or number and no key was
  // given, as that walk visits every issue.
  if (repository.empty() || n == 0) {
    std::string found(key);
    if (found.empty() && ctx.Store) {
      ctx.Store->ForEach(kRegIssue, [&](const std::string& k, const Record& rec) {
        // The match is by address, so it succeeds only when the issue is the very object held in
        // the register. For a copy the key stays empty.
        if (found.empty() && rec.get() == &issue) found = k;
      });
    }
    if (repository.empty()) repository = gqlIssueRepository(issue, found);
    n = ivGqlQuerySearchIssueNumber(found, issue);
  }
  // Whatever is not "closed", a missing state included, counts as open. The "closed" field below
  // follows from this value and cannot disagree with it.
  const std::string state = json::EqualFold(StringField(issue, "state"), "closed") ? "CLOSED" : "OPEN";
  std::string reason = json::ToUpper(StringField(issue, "state_reason"));
  // Enum values have no hyphens: "not-planned" becomes "NOT_PLANNED". An empty reason is answered
  // as null further down.
  std::replace(reason.begin(), reason.end(), '-', '_');
  std::string url = gqlText(&issue, "html_url");
  // The address is put together only when both parts are known; "octo/hello" and 12 give the base
  // followed by "/octo/hello/issues/12".
  if (url.empty() && !repository.empty() && n != 0) {
    url = std::string(webBaseURL) + "/" + repository + "/issues/" + std::to_string(n);
  }

  gqlwire::List assignees;
  for (const json::Object* u : gqlMaps(&issue, "assignees")) assignees.push_back(gqlProjectUser(ctx, u, caller, family));
  // Its repository, and the comments filed under it, only for a caller who
  // may read that repository.
  const ConstRecord repo = gqlRepoRecord(ctx, repository);
  const bool readable = !repo || standingCanRead(ctx, repo);
  gqlwire::Any comments = readable ? gqlItemComments(ctx, repository, n, caller, node) : gqlwire::Any(gqlwire::List{});
  gqlwire::Any repositoryValue;
  if (repo) repositoryValue = gqlProjectRepository(ctx, repo.get(), caller, family);
  gqlwire::Any issueType;
  if (const json::Object* t = gqlMapAt(&issue, "type")) {
    issueType = gqlwire::Map{{"id", gqlText(t, "node_id")},
                             {"name", gqlText(t, "name")},
                             {"description", gqlOptText(t, "description")},
                             {"color", gqlOptText(t, "color")}};
  }
  // Project items, parent, sub-issues and blocking issues are fixed empty answers; nothing in the
  // record feeds them.
  return gqlwire::Map{
      {"id", gqlText(&issue, "node_id")},
      {"databaseId", AsInt64(Field(issue, "id"))},
      {"number", n},
      {"title", gqlText(&issue, "title")},
      {"body", gqlTextWhenRead(issue, "body", owner)},
      {"bodyText", gqlTextWhenRead(issue, "body", owner)},
      {"url", url},
      {"state", state},
      {"stateReason", reason.empty() ? gqlwire::Any() : gqlwire::Any(reason)},
      {"closed", state != "OPEN"},
      {"author", gqlItemActor(ctx, gqlMapAt(&issue, "user"), caller, node)},
      {"authorAssociation", gqlAssociation(&issue)},
      {"assignees", std::move(assignees)},
      {"labels", gqlProjectLabels(issue, false)},
      {"milestone", gqlProjectMilestone(gqlMapAt(&issue, "milestone"))},
      {"comments", std::move(comments)},
      {"reactionGroups", gqlReactionGroups(&issue)},
      {"createdAt", gqlText(&issue, "created_at")},
      {"updatedAt", gqlText(&issue, "updated_at")},
      {"closedAt", gqlOptText(&issue, "closed_at")},
      {"locked", gqlFlag(&issue, "locked", false)},
      {"projectItems", gqlwire::List{}},
      {"repository", std::move(repositoryValue)},
      {"issueType", std::move(issueType)},
      {"parent", nullptr},
      {"subIssues", gqlwire::List{}},
      {"subIssuesSummary", gqlwire::Map{{"total", 0}, {"completed", 0}, {"percentCompleted", 0}}},
      {"blockedBy", gqlwire::List{}},
      {"blocking", gqlwire::List{}}};
}

}  // namespace twin
