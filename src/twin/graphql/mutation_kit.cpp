// The in-process REST road of the GraphQL mutations and their payloads.
#include "twin/graphql/mutation_kit.hpp"

#include "twin/graphql/graphql.hpp"
#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"
#include "twin/text_limits.hpp"

namespace twin {

namespace {

using runtime::AsInt64;
using runtime::Field;
using runtime::ConstRecord;
using runtime::Record;
using runtime::StringField;

}  // namespace

// ---- the road ----------------------------------------------------------------------

std::string gqlMutationInput::Text(std::string_view field) const {
  // A field that is absent and one that is not a string both give "", so a caller who must tell
  // absent from empty has to ask the input map itself.
  const gqlwire::Any v = input.Member(field);
  const std::string* s = v.IfString();
  return s ? *s : std::string();
}

// The REST texts may repeat what the caller sent: they are shown bounded.
std::string gqlRestAnswer::Message() const {
  // A message about a text that is too long takes the place of the general "message" of the body.
  if (std::string tooLong = textTooLongMessage(body.get()); !tooLong.empty()) return tooLong;
  return gqlwire::Shown(StringField(body.get(), "message"));
}

// Only the first entry of "errors" is looked at. A missing body field, a value that is not an
// array and an empty array all give "".
std::string gqlRestAnswer::FirstErrorMessage() const {
  const json::Value* errors = Field(body.get(), "errors");
  const json::Array* list = errors ? errors->if_array() : nullptr;
  if (!list || list->empty()) return "";
  return gqlwire::Shown(StringField((*list)[0].if_object(), "message"));
}

// The same error serves an id that matches nothing and a record the caller may not see, so the two
// cannot be told apart by the text.
gqlwire::ErrorPtr gqlNodeNotFound(std::string_view id) {
  return gqlwire::NotFound("Could not resolve to a node with the global id of '" + gqlwire::Shown(id) + "'.");
}

namespace {

// The values of a JSON value.
int64_t valuesIn(const json::Object& o) {
  // The count starts at 1 for the object itself, so even an empty body costs something.
  int64_t n = 1;
  for (const auto& kv : o) n += json::CountValues(kv.value());
  return n;
}

gqlwire::Result callREST(const runtime::Ctx& ctx, const gqlwire::Args& args, const gqlRestRoad& road,
                         int64_t* answered);

}  // namespace

gqlwire::Result gqlCallREST(gqlwire::Request& req, const gqlwire::Args& args, const gqlRestRoad& road) {
  runtime::Ctx* ctx = gqlCtx(req);
  if (!ctx || !ctx->Store) return gqlNodeNotFound("");
  // This stays 0 when the road stops before its handler has run, and then nothing is charged. A
  // refusal by the handler is charged for, because its body was built too.
  int64_t answered = 0;
  gqlwire::Result r = callREST(*ctx, args, road, &answered);
  // The REST operation built its answer as JSON, which the engine does not
  // count: what it built counts as values made, so that a mutation whose
  // operation renders a whole pull request costs more than one that renders
  // a comment.
  req.Charge(answered * gqlwire::kValueCost);
  return r;
}

// For callers that have no request to charge: the null pointer tells callREST to skip the
// counting.
gqlwire::Result gqlCallREST(const runtime::Ctx& ctx, const gqlwire::Args& args, const gqlRestRoad& road) {
  return callREST(ctx, args, road, nullptr);
}

gqlMutationInput gqlReadInput(const gqlwire::Args& args, std::string_view idField) {
  gqlMutationInput in;
  // The input must be set before the two lines below, which read from it. An argument that is not
  // a map leaves it at its default, so the id comes out empty and callREST answers not found.
  if (const gqlwire::Any* input = args.Get("input"); input && input->IsMap()) in.input = *input;
  in.id = in.Text(idField);
  in.echo = in.input.Member("clientMutationId");
  return in;
}

namespace {

gqlwire::Result callREST(const runtime::Ctx& ctx, const gqlwire::Args& args, const gqlRestRoad& road,
                         int64_t* answered) {
  // The steps run in a fixed order: find the record, judge whether it may be seen, name the REST
  // target, run the handler, then hand its answer to refuse or succeed.
  const gqlMutationInput in = gqlReadInput(args, road.idField);

  // Held by value: the REST handler may store a replacement under its key.
  const ConstRecord found = in.id.empty() ? nullptr : road.find(ctx, in.id);
  // Whoever may not see the record learns nothing of it: not whether it
  // exists, nor what state it is in, nor who may change it.
  if (!found || (!road.findJudgesVisibility && !gqlNodeVisible(ctx, road.reg, *found))) return gqlNodeNotFound(in.id);
  gqlRestTarget target;
  // The target is worked out only once the record is known to be visible, so its errors may speak
  // of the record. An error here ends the road before the handler can change anything.
  if (gqlwire::ErrorPtr err = road.target(ctx, *found, in, target)) return err;

  // The handler runs in a derived context, so the method, path and body set here do not touch the
  // GraphQL request's own.
  runtime::Ctx sub = ctx.WithBody(road.body(in));
  sub.Method = std::string(road.method);
  sub.PathParams = {{"owner", target.owner}, {"repo", target.repo}};
  // Roads whose path has no number leave numberParam empty, and the target's number is then
  // unused.
  if (!road.numberParam.empty()) sub.PathParams.emplace(std::string(road.numberParam), target.number);
  // The query, raw body and prepared state belong to the GraphQL request. Left in place, they
  // could be read by the handler as if they were part of the REST call.
  sub.Query = {};
  sub.rawBody.clear();
  sub.prepared.reset();
  auto [status, body] = sub.Capture(road.handler);
  // Counting has to come before the next statement, which moves the body away.
  if (answered && body) *answered = valuesIn(*body);
  const gqlRestAnswer answer{status, std::move(body)};
  // Statuses such as 200, 201 and 204 go on to succeed; 300 and above are refusals.
  if (answer.status >= 300) return road.refuse(ctx, answer, *found, in);
  // The record passed on is the one found before the handler ran. A road that wants to show the
  // changed state has to look it up again, as gqlPullFoundAgain and gqlIssueFoundAgain do.
  return road.succeed(ctx, answer, found, in);
}

}  // namespace

runtime::ConstRecord gqlPullByNodeId(const runtime::Ctx& ctx, const std::string& id) {
  return gqlPullKeyByNodeId(ctx, id).second;
}

std::pair<std::string, runtime::ConstRecord> gqlPullKeyByNodeId(const runtime::Ctx& ctx, const std::string& id) {
  std::pair<std::string, ConstRecord> hit;
  if (id.empty() || !ctx.Store) return hit;
  // The walk has no early exit, so the test on hit keeps the first match and later ones are
  // ignored. The cost grows with the number of pull requests.
  ctx.Store->ForEach(kRegPullRequest, [&](const std::string& key, const Record& rec) {
    if (!hit.second && rec && StringField(*rec, "node_id") == id) hit = {key, rec};
  });
  return hit;
}

gqlRestTarget gqlPullTarget(const json::Object& pull) {
  const std::string full = gqlText(gqlMapAt(gqlMapAt(&pull, "base"), "repo"), "full_name");
  const size_t slash = full.find('/');
  gqlRestTarget t;
  // "octo/hello" gives owner "octo" and repo "hello". Without a slash, substr takes the whole text
  // as the owner and the repo stays empty, which gqlTargetIsFound turns down.
  t.owner = full.substr(0, slash);
  if (slash != std::string::npos) t.repo = full.substr(slash + 1);
  t.number = std::to_string(AsInt64(Field(pull, "number")));
  return t;
}

std::string gqlCallerLogin(const runtime::Ctx& ctx) { return standingCallerLogin(ctx).value_or(""); }

runtime::ConstRecord gqlRepositoryByNodeId(const runtime::Ctx& ctx, const std::string& id) {
  ConstRecord hit;
  if (id.empty() || !ctx.Store) return hit;
  ctx.Store->ForEach(kRegRepository, [&](const std::string&, const Record& rec) {
    if (!hit && rec && StringField(*rec, "node_id") == id) hit = rec;
  });
  // The hit goes through CopyRecord, whereas gqlRecordByNodeId returns the register's own pointer.
  // Use the latter where the result goes to gqlKeyOf or gqlTargetIsFound, since both compare
  // addresses.
  return hit ? runtime::CopyRecord(hit) : hit;
}

// ---- payloads ----------------------------------------------------------------------

runtime::ConstRecord gqlStoredAnswer(const runtime::Ctx& ctx, std::string_view reg, const runtime::ConstRecord& answer) {
  if (!answer || !ctx.Store) return answer;
  // The register is asked by numeric id alone: an answer with id 42 is looked up under "42".
  const ConstRecord stored = ctx.Store->Get(reg, std::to_string(AsInt64(Field(*answer, "id"))));
  const std::string_view id = StringField(*answer, "node_id");
  // The stored record is taken only when its node id equals that of the answer and is not empty.
  // This keeps an unrelated record under the same key from being shown.
  return stored && !id.empty() && StringField(*stored, "node_id") == id ? stored : answer;
}


gqlwire::Result gqlPullPayload(const runtime::Ctx& ctx, const gqlMutationInput& in, runtime::ConstRecord pull) {
  const runtime::Ctx* c = &ctx;
  // The pull request is rendered only if the mutation's selection reads it. The record is captured
  // by value and so stays alive until then, but the context is held by address and must outlive
  // the payload.
  return gqlwire::Map{{"clientMutationId", in.echo},
                      {"pullRequest", gqlwire::Any::Lazy([c, pull] { return gqlNodeValue(*c, kRegPullRequest, pull); })}};
}

gqlwire::Result gqlPullFoundAgain(const runtime::Ctx& ctx, const gqlMutationInput& in,
                                  const runtime::ConstRecord& found) {
  // The handler may have stored a new record in place of the one found, so the lookup is repeated
  // by node id. If nothing is found now, the earlier record is shown.
  const ConstRecord now = gqlPullByNodeId(ctx, in.id);
  return gqlPullPayload(ctx, in, now ? now : found);
}

// ---- issue roads ----------------------------------------------------------------------

runtime::ConstRecord gqlRecordByNodeId(const runtime::Ctx& ctx, std::string_view reg, const std::string& id) {
  ConstRecord hit;
  if (id.empty() || !ctx.Store) return hit;
  // Works for whichever register is named, with the same first-match rule as the pull request
  // lookup. Records with an empty node id are never hit, as an empty id returns above.
  ctx.Store->ForEach(reg, [&](const std::string&, const Record& rec) {
    if (!hit && rec && StringField(*rec, "node_id") == id) hit = rec;
  });
  return hit;
}

std::string gqlKeyOf(const runtime::Ctx& ctx, std::string_view reg, const json::Object& record) {
  std::string key;
  // Identity counts here, not equal content: the caller must pass the object held by the register,
  // and a copy gives "". The store must be present, as it is used unchecked.
  ctx.Store->ForEach(reg, [&](const std::string& k, const Record& rec) {
    if (key.empty() && rec.get() == &record) key = k;
  });
  return key;
}

bool gqlTargetIsFound(const runtime::Ctx& ctx, std::string_view reg, const gqlRestTarget& t,
                      const json::Object& found) {
  if (t.owner.empty() || t.repo.empty()) return false;
  // Keys are built in lower case, so "Octo", "Hello" and "12" look up "octo/hello#12". Comparing
  // addresses proves that the REST path leads to the record the node id named; otherwise the
  // handler could change another one.
  const ConstRecord at = ctx.Store->Get(reg, json::ToLower(t.owner) + "/" + json::ToLower(t.repo) + "#" + t.number);
  return at.get() == &found;
}

bool gqlSplitKey(std::string_view key, std::string& owner, std::string& repo, std::string& tail) {
  // The last "#" splits the key: "Octo/Hello#12" gives "octo", "hello" and "12". The tail keeps
  // its case.
  const size_t hash = key.rfind('#');
  if (hash == std::string_view::npos) return false;
  const std::string_view head = key.substr(0, hash);
  const size_t slash = head.find('/');
  // An empty owner or an empty repo is turned down. The three outputs are written only after this
  // test, so they are unchanged when the answer is false.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == head.size()) return false;
  owner = json::ToLower(head.substr(0, slash));
  repo = json::ToLower(head.substr(slash + 1));
  tail = std::string(key.substr(hash + 1));
  return true;
}

// Slashes at both ends are dropped first, so "/api/octo/hello/" gives "octo/hello". A single piece
// has no slash left and gives "".
std::string gqlRepoNameOfUrl(std::string_view url) {
  std::string_view s = json::TrimSpace(url);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  const size_t last = s.rfind('/');
  if (last == std::string_view::npos || last + 1 == s.size()) return "";
  const std::string_view name = s.substr(last + 1);
  const std::string_view before = s.substr(0, last);
  // The owner is the piece after the slash before it, or the whole front part when there is no
  // such slash.
  const std::string_view owner = before.substr(before.rfind('/') == std::string_view::npos ? 0 : before.rfind('/') + 1);
  if (owner.empty()) return "";
  return std::string(owner) + "/" + std::string(name);
}

// Unlike gqlApiRepoName this skips extra slashes after the marker: "/repos//octo/hello" gives
// "octo" and "hello" here but "" there. The outputs are set only on success.
bool gqlReposScope(std::string_view url, std::string& owner, std::string& repo) {
  const size_t at = url.find("/repos/");
  if (at == std::string_view::npos) return false;
  std::string_view rest = url.substr(at + 7);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  std::string_view second = rest.substr(slash + 1);
  second = second.substr(0, second.find('/'));
  if (second.empty()) return false;
  owner = std::string(rest.substr(0, slash));
  repo = std::string(second);
  return true;
}

gqlwire::ErrorPtr gqlNoPermission(const runtime::Ctx& ctx, std::string_view mutation) {
  std::string who = gqlCallerLogin(ctx);
  // A caller without a login in good standing is named by the login presented with the request.
  if (who.empty()) who = ctx.PresentedLogin();
  return gqlwire::Forbidden(gqlwire::Shown(who) + " does not have the correct permissions to execute `" +
                            std::string(mutation) + "`");
}

gqlwire::ErrorPtr gqlIssueUpdateRefusal(const runtime::Ctx& ctx, const gqlRestAnswer& answer,
                                        const gqlMutationInput& in, std::string_view mutation) {
  // The status decides before the text does: 403 and 404 have fixed wordings, and the message of
  // the REST answer is used only for the other refusals.
  if (answer.status == 403) return gqlNoPermission(ctx, mutation);
  if (answer.status == 404) return gqlNodeNotFound(in.id);
  const std::string message = answer.Message();
  return gqlwire::Unprocessable(message.empty() ? "Issues are disabled for this repo" : message);
}

gqlwire::Result gqlIssueFoundAgain(const runtime::Ctx& ctx, const gqlMutationInput& in, const gqlwire::Any& echo,
                                   const runtime::ConstRecord& found) {
  const ConstRecord now = gqlRecordByNodeId(ctx, kRegIssue, in.id);
  return gqlIssuePayload(ctx, echo, now ? now : found);
}

gqlRestRoad gqlIssueUpdateRoad(const gqlIssueUpdate& u) {
  // The functions that need u capture it by value, because the road may be kept after the argument
  // is gone.
  return gqlRestRoad{
      .idField = u.idField,
      .find = [](const runtime::Ctx& ctx, const std::string& id) { return gqlRecordByNodeId(ctx, kRegIssue, id); },
      .reg = kRegIssue,
      .target = [u](const runtime::Ctx& ctx, const json::Object& found, const gqlMutationInput& in,
                    gqlRestTarget& t) -> gqlwire::ErrorPtr {
        const gqlIssuePlace place = u.placer(ctx, found);
        t = {place.owner, place.repo, std::to_string(place.number)};
        // The place worked out from the record must lead back to that same record. If it does not,
        // the answer is not found and the PATCH is never run.
        if (!gqlTargetIsFound(ctx, kRegIssue, t, found)) return gqlNodeNotFound(in.id);
        return nullptr;
      },
      .method = "PATCH",
      .handler = Handle_iv_op_patch_repos_owner_repo_issues_issue_number,
      .numberParam = "issue_number",
      .body = u.body,
      .refuse = [u](const runtime::Ctx& ctx, const gqlRestAnswer& answer, const json::Object&,
                    const gqlMutationInput& in) { return gqlIssueUpdateRefusal(ctx, answer, in, u.mutation); },
      .succeed = [u](const runtime::Ctx& ctx, const gqlRestAnswer&, const runtime::ConstRecord& found,
                     const gqlMutationInput& in) {
        // The echo function is optional; when it is unset, the caller's clientMutationId is
        // returned as it was read.
        return gqlIssueFoundAgain(ctx, in, u.echo ? u.echo(in) : in.echo, found);
      },
  };
}

// The echo is a parameter of its own, apart from the input, so that a road can answer another
// value than the one sent. The issue is rendered on reading, under the same lifetime rule as in
// gqlPullPayload.
gqlwire::Result gqlIssuePayload(const runtime::Ctx& ctx, const gqlwire::Any& echo, runtime::ConstRecord issue) {
  const runtime::Ctx* c = &ctx;
  return gqlwire::Map{{"clientMutationId", echo},
                      {"issue", gqlwire::Any::Lazy([c, issue] { return gqlNodeValue(*c, kRegIssue, issue); })}};
}

}  // namespace twin
