// The twin's REST route table: 49 operations in byte order of the method,
// then of the path template. A row whose operation is not part of the twin
// yet has no handler and is not registered, so its path gets the not-found
// answer like any unknown path.
//
// Thread-safety: the table is constant; registration runs once at start,
// before serving.
#pragma once

#include "runtime/ctx.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {
class Server;
}

namespace twin {

using OperationHandler = void (*)(runtime::Ctx&);

struct RouteRow {
  std::string_view method;
  std::string_view templ;
  std::string_view handlerName;
  OperationHandler handler;
  // The parameter that may span several segments: a git ref ("heads/main")
  // arrives with its "/" raw or as %2F, which the front door has decoded.
  std::string_view spanning = {};
};

// The 49 rows, in registration order.
const std::vector<RouteRow>& RouteTable();

// Registers every row, in table order, then the GraphQL endpoint, last.
// Runs after the git routes, which the runtime registers while the Server
// is built.
void registerRoutes(runtime::Server& s);

// Headers sent with every git HTTP answer.
const std::map<std::string, std::string>& gitNoCacheHeaders();

// ---- REST operations ----
void Handle_iv_op_get_repos_owner_repo_issues(runtime::Ctx& c);
void Handle_iv_op_get_repos_owner_repo_issues_issue_number(runtime::Ctx& c);
void Handle_iv_op_patch_repos_owner_repo_issues_issue_number(runtime::Ctx& c);
void Handle_iv_op_post_repos_owner_repo_issues(runtime::Ctx& c);
void Handle_iv_op_get_repos_owner_repo_check_runs_check_run_id(runtime::Ctx& c);
void Handle_iv_op_get_repos_owner_repo_check_runs_check_run_id_annotations(runtime::Ctx& c);
void Handle_iv_op_get_repos_owner_repo_commits_ref_check_runs(runtime::Ctx& c);
void Handle_iv_op_patch_repos_owner_repo_check_runs_check_run_id(runtime::Ctx& c);
void Handle_iv_op_post_repos_owner_repo_check_runs(runtime::Ctx& c);
void Handle_iv_op_post_repos_owner_repo_check_runs_check_run_id_rerequest(runtime::Ctx& c);
void Handle_iv_op_get_repos_owner_repo_issues_comments(runtime::Ctx& c);
void Handle_iv_op_get_repos_owner_repo_issues_comments_comment_id(runtime::Ctx& c);
void Handle_iv_op_get_repos_owner_repo_issues_issue_number_comments(runtime::Ctx& c);
void Handle_iv_op_post_repos_owner_repo_issues_issue_number_comments(runtime::Ctx& c);
void Handle_iv_op_patch_repos_owner_repo_issues_comments_comment_id(runtime::Ctx& c);
void Handle_iv_op_delete_repos_owner_repo_issues_comments_comment_id(runtime::Ctx& c);
void Handle_iv_op_put_repos_owner_repo_issues_issue_number_lock(runtime::Ctx& c);
void Handle_iv_op_delete_repos_owner_repo_issues_issue_number_lock(runtime::Ctx& c);
void Handle_iv_op_get_repos_owner_repo_pulls(runtime::Ctx& c);
void Handle_iv_op_get_repos_owner_repo_pulls_pull_number(runtime::Ctx& c);
void Handle_iv_op_get_repos_owner_repo_pulls_pull_number_commits(runtime::Ctx& c);
void Handle_iv_op_get_repos_owner_repo_pulls_pull_number_files(runtime::Ctx& c);
void Handle_iv_op_get_repos_owner_repo_pulls_pull_number_merge(runtime::Ctx& c);
void Handle_iv_op_get_repos_owner_repo_pulls_pull_number_reviews(runtime::Ctx& c);
void Handle_iv_op_get_repos_owner_repo_pulls_pull_number_reviews_review_id(runtime::Ctx& c);
void Handle_iv_op_get_repos_owner_repo_pulls_pull_number_reviews_review_id_comments(runtime::Ctx& c);
void Handle_iv_op_get_repos_owner_repo_pulls_comments(runtime::Ctx& c);
void Handle_iv_op_get_repos_owner_repo_pulls_pull_number_comments(runtime::Ctx& c);
void Handle_iv_op_get_repos_owner_repo_pulls_comments_comment_id(runtime::Ctx& c);
void Handle_iv_op_patch_repos_owner_repo_pulls_comments_comment_id(runtime::Ctx& c);
void Handle_iv_op_delete_repos_owner_repo_pulls_comments_comment_id(runtime::Ctx& c);
void Handle_iv_op_get_repos_owner_repo_pulls_comments_comment_id_reactions(runtime::Ctx& c);
void Handle_iv_op_post_repos_owner_repo_pulls_comments_comment_id_reactions(runtime::Ctx& c);
void Handle_iv_op_delete_repos_owner_repo_pulls_comments_comment_id_reactions_reaction_id(runtime::Ctx& c);
void Handle_iv_op_post_repos_owner_repo_pulls_pull_number_comments(runtime::Ctx& c);
void Handle_iv_op_post_repos_owner_repo_pulls_pull_number_comments_comment_id_replies(runtime::Ctx& c);
void Handle_iv_op_patch_repos_owner_repo_pulls_pull_number(runtime::Ctx& c);
void Handle_iv_op_post_repos_owner_repo_pulls(runtime::Ctx& c);
void Handle_iv_op_post_repos_owner_repo_pulls_pull_number_reviews(runtime::Ctx& c);
void Handle_iv_op_get_repos_owner_repo_pulls_pull_number_requested_reviewers(runtime::Ctx& c);
void Handle_iv_op_post_repos_owner_repo_pulls_pull_number_requested_reviewers(runtime::Ctx& c);
void Handle_iv_op_delete_repos_owner_repo_pulls_pull_number_requested_reviewers(runtime::Ctx& c);
void Handle_iv_op_delete_repos_owner_repo_pulls_pull_number_reviews_review_id(runtime::Ctx& c);
void Handle_iv_op_post_repos_owner_repo_pulls_pull_number_reviews_review_id_events(runtime::Ctx& c);
void Handle_iv_op_put_repos_owner_repo_pulls_pull_number_reviews_review_id(runtime::Ctx& c);
void Handle_iv_op_put_repos_owner_repo_pulls_pull_number_reviews_review_id_dismissals(runtime::Ctx& c);
void Handle_iv_op_put_repos_owner_repo_pulls_pull_number_merge(runtime::Ctx& c);
void Handle_iv_op_put_repos_owner_repo_pulls_pull_number_update_branch(runtime::Ctx& c);
void Handle_iv_op_post_repos_owner_repo_pulls_pull_number_codespaces(runtime::Ctx& c);

}  // namespace twin
