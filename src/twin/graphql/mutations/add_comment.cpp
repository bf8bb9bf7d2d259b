// Mutation.addComment: comments on an issue or a pull request through the
// REST creation of an issue comment, and answers the new comment's edge and
// its subject, typed Issue or PullRequest by the register it was found in;
// both as node(id:) shows them.
//
// Input read (the service's "AddCommentInput"): subjectId, body, clientMutationId.
#include "twin/graphql/graphql.hpp"
#include "twin/graphql/item_forms.hpp"
#include "twin/graphql/mutation_kit.hpp"

#include "twin/registers.hpp"

namespace twin {

namespace {

using runtime::ConstRecord;
using runtime::Record;

// The subject by its node id: an issue, else a pull request; with its
// register.
ConstRecord findSubject(const runtime::Ctx& ctx, const std::string& id, std::string_view* reg = nullptr) {
  for (std::string_view r : {kRegIssue, kRegPullRequest}) {
    if (ConstRecord rec = gqlRecordByNodeId(ctx, r, id)) {
      if (reg) *reg = r;
      return rec;
    }
  }
  return nullptr;
}

// Owner, repository and number from the subject's key; no owner when it
// does not split or its number does not read.
gqlIssuePlace placeOf(const runtime::Ctx& ctx, std::string_view reg, const json::Object& subject) {
  gqlIssuePlace place;
  std::string tail;
  if (!gqlSplitKey(gqlKeyOf(ctx, reg, subject), place.owner, place.repo, tail)) return {};
  const std::optional<int64_t> n = runtime::ParseDecimalInt64(json::TrimSpace(tail));
  if (!n) return {};
  place.number = *n;
  return place;
}

// A pull request is commented on only when no issue shares its key: the
// REST operation looks at issues first.
gqlwire::ErrorPtr target(const runtime::Ctx& ctx, const json::Object& found, const gqlMutationInput& in,
                         gqlRestTarget& t) {
  const std::string_view reg = gqlKeyOf(ctx, kRegIssue, found).empty() ? kRegPullRequest : kRegIssue;
  const gqlIssuePlace place = placeOf(ctx, reg, found);
  t = {place.owner, place.repo, std::to_string(place.number)};
  if (!gqlTargetIsFound(ctx, reg, t, found)) return gqlNodeNotFound(in.id);
  if (reg == kRegPullRequest && ctx.Store->Get(kRegIssue, t.owner + "/" + t.repo + "#" + t.number)) {
    return gqlNodeNotFound(in.id);
  }
  return nullptr;
}

gqlwire::ErrorPtr refuse(const runtime::Ctx&, const gqlRestAnswer& answer, const json::Object&,
                         const gqlMutationInput& in) {
  if (answer.status == 403) return gqlwire::Forbidden("Unable to create comment because issue is locked.");
  if (answer.status == 404) return gqlNodeNotFound(in.id);
  const std::string message = answer.Message();
  return gqlwire::Unprocessable(message.empty() ? "Body can't be blank" : message);
}

// The subject as it is after the comment, found again by its node id (else
// as it was found), with its register and place.
struct Subject {
  std::string_view reg = kRegIssue;
  ConstRecord record;
  gqlIssuePlace place;
};

gqlwire::Result succeed(const runtime::Ctx& ctx, const gqlRestAnswer& answer, const runtime::ConstRecord& found,
                        const gqlMutationInput& in) {
  // The edge and the subject are made only when the selection reads them,
  // as the answer is built: a payload that asks for clientMutationId alone
  // costs nothing more, whatever the subject holds.
  const runtime::Ctx* c = &ctx;
  auto part = std::make_shared<std::optional<Subject>>();
  auto subjectOf = [c, part, found, id = in.id]() -> const Subject& {
    if (!*part) {
      Subject s;
      s.record = findSubject(*c, id, &s.reg);
      if (!s.record) s.record = found;
      s.place = placeOf(*c, s.reg, *s.record);
      part->emplace(std::move(s));
    }
    return **part;
  };
  gqlwire::Any edge = gqlwire::Any::Lazy([c, subjectOf, answered = answer.body] {
    // The comment the REST operation stored and answered, else the
    // subject's newest.
    ConstRecord comment = answered ? gqlStoredAnswer(*c, kRegIssueComment, answered) : nullptr;
    if (!comment) {
      const Subject& s = subjectOf();
      const std::vector<ConstRecord> rows =
          gqlItemCommentRows(*c, s.place.owner + "/" + s.place.repo, s.place.number, gqlItemFamily::Node);
      comment = rows.empty() ? runtime::MakeRecord(json::Object{}) : rows.back();
    }
    // The one edge's cursor is the first position's, not the comment's
    // place among the subject's comments.
    return gqlwire::Map{{"cursor", gqlwire::Cursor(0)}, {"node", gqlNodeValue(*c, kRegIssueComment, comment)}};
  });
  gqlwire::Any subject = gqlwire::Any::Lazy([c, subjectOf] {
    const Subject& s = subjectOf();
    return gqlNodeValue(*c, s.reg, s.record);
  });
  return gqlwire::Map{{"clientMutationId", in.echo}, {"commentEdge", std::move(edge)}, {"subject", std::move(subject)}};
}

}  // namespace

const gqlRestRoad& gqlAddCommentRoad() {
  static const gqlRestRoad road{
      .idField = "subjectId",
      // The subject, when the caller may see it (it may be of either
      // register, so find judges it and names none).
      .find = [](const runtime::Ctx& ctx, const std::string& id) -> ConstRecord {
        std::string_view reg = kRegIssue;
        const ConstRecord subject = findSubject(ctx, id, &reg);
        return subject && gqlNodeVisible(ctx, reg, *subject) ? subject : nullptr;
      },
      .reg = {},
      .findJudgesVisibility = true,
      .target = target,
      .method = "POST",
      .handler = Handle_iv_op_post_repos_owner_repo_issues_issue_number_comments,
      .numberParam = "issue_number",
      .body = [](const gqlMutationInput& in) { return json::Object{{"body", in.Text("body")}}; },
      .refuse = refuse,
      .succeed = succeed,
  };
  return road;
}

gqlwire::Result Resolve_iv_gql_mutation_add_comment(gqlwire::Request& req, const gqlwire::Any&,
                                                    const gqlwire::Args& args) {
  return gqlCallREST(req, args, gqlAddCommentRoad());
}

}  // namespace twin
