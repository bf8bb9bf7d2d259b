/*
 * Holds the table that ties each REST method and path template to its handler, and hands that
 * table to the server at registration. RouteTable builds the rows once and lends them out
 * read-only; registerRoutes walks them in order, passes each to the server, and then lets the
 * GraphQL side add itself. A REST operation therefore becomes reachable through its row in the
 * table, with no second list in this code to keep in step. Apart from the routes,
 * gitNoCacheHeaders lends out a fixed set of response headers in the same build-once way.
 */
#include "twin/routes.hpp"

#include "runtime/server.hpp"
#include "twin/graphql/graphql.hpp"

namespace twin {

// Builds the rows on the first call and returns the same vector from then on; C++ makes that first
// initialization of a function-local static safe when threads race for it. QS_ROW turns its third
// argument into text with the # operator and passes the fourth on as the function itself, which is
// why the handler's identifier is written twice in a row. The compiler checks only the fourth: a
// misspelled function fails to build, but a misspelled name compiles and leaves the row with a
// wrong label. Keep the two identical.
const std::vector<RouteRow>& RouteTable() {
  // Each row names its operation's handler.
#define QS_ROW(method, templ, name, fn) RouteRow{method, templ, #name, fn}
  // Rows are sorted by method, then by path, with a literal segment ahead of a placeholder in the
  // same position. That matters to a reader because templates overlap: a GET of
  // /repos/o/r/issues/comments fits both the issues/comments row and the issues/{issue_number}
  // row, and the literal one is listed first. Handler names follow from the row, with the method
  // in lower case and punctuation turned into underscores, so PUT on
  // pulls/{pull_number}/update-branch ends in pulls_pull_number_update_branch. The
  // commits/{ref}/check-runs row is written out in full because QS_ROW has no place for the fifth
  // value, "ref", which registerRoutes passes on as spanning.
  static const std::vector<RouteRow> table = {
      QS_ROW("DELETE", "/repos/{owner}/{repo}/issues/comments/{comment_id}",
             Handle_iv_op_delete_repos_owner_repo_issues_comments_comment_id, Handle_iv_op_delete_repos_owner_repo_issues_comments_comment_id),
      QS_ROW("DELETE", "/repos/{owner}/{repo}/issues/{issue_number}/lock",
             Handle_iv_op_delete_repos_owner_repo_issues_issue_number_lock, Handle_iv_op_delete_repos_owner_repo_issues_issue_number_lock),
      QS_ROW("DELETE", "/repos/{owner}/{repo}/pulls/comments/{comment_id}",
             Handle_iv_op_delete_repos_owner_repo_pulls_comments_comment_id, Handle_iv_op_delete_repos_owner_repo_pulls_comments_comment_id),
      QS_ROW("DELETE", "/repos/{owner}/{repo}/pulls/comments/{comment_id}/reactions/{reaction_id}",
             Handle_iv_op_delete_repos_owner_repo_pulls_comments_comment_id_reactions_reaction_id, Handle_iv_op_delete_repos_owner_repo_pulls_comments_comment_id_reactions_reaction_id),
      QS_ROW("DELETE", "/repos/{owner}/{repo}/pulls/{pull_number}/requested_reviewers",
             Handle_iv_op_delete_repos_owner_repo_pulls_pull_number_requested_reviewers,
             Handle_iv_op_delete_repos_owner_repo_pulls_pull_number_requested_reviewers),
      QS_ROW("DELETE", "/repos/{owner}/{repo}/pulls/{pull_number}/reviews/{review_id}",
             Handle_iv_op_delete_repos_owner_repo_pulls_pull_number_reviews_review_id, Handle_iv_op_delete_repos_owner_repo_pulls_pull_number_reviews_review_id),
      QS_ROW("GET", "/repos/{owner}/{repo}/check-runs/{check_run_id}",
             Handle_iv_op_get_repos_owner_repo_check_runs_check_run_id,
             Handle_iv_op_get_repos_owner_repo_check_runs_check_run_id),
      QS_ROW("GET", "/repos/{owner}/{repo}/check-runs/{check_run_id}/annotations",
             Handle_iv_op_get_repos_owner_repo_check_runs_check_run_id_annotations,
             Handle_iv_op_get_repos_owner_repo_check_runs_check_run_id_annotations),
      RouteRow{"GET", "/repos/{owner}/{repo}/commits/{ref}/check-runs",
               "Handle_iv_op_get_repos_owner_repo_commits_ref_check_runs",
               Handle_iv_op_get_repos_owner_repo_commits_ref_check_runs, "ref"},
      QS_ROW("GET", "/repos/{owner}/{repo}/issues", Handle_iv_op_get_repos_owner_repo_issues,
             Handle_iv_op_get_repos_owner_repo_issues),
      QS_ROW("GET", "/repos/{owner}/{repo}/issues/comments", Handle_iv_op_get_repos_owner_repo_issues_comments,
             Handle_iv_op_get_repos_owner_repo_issues_comments),
      QS_ROW("GET", "/repos/{owner}/{repo}/issues/comments/{comment_id}",
             Handle_iv_op_get_repos_owner_repo_issues_comments_comment_id, Handle_iv_op_get_repos_owner_repo_issues_comments_comment_id),
      QS_ROW("GET", "/repos/{owner}/{repo}/issues/{issue_number}",
             Handle_iv_op_get_repos_owner_repo_issues_issue_number,
             Handle_iv_op_get_repos_owner_repo_issues_issue_number),
      QS_ROW("GET", "/repos/{owner}/{repo}/issues/{issue_number}/comments",
             Handle_iv_op_get_repos_owner_repo_issues_issue_number_comments, Handle_iv_op_get_repos_owner_repo_issues_issue_number_comments),
      QS_ROW("GET", "/repos/{owner}/{repo}/pulls", Handle_iv_op_get_repos_owner_repo_pulls,
             Handle_iv_op_get_repos_owner_repo_pulls),
      QS_ROW("GET", "/repos/{owner}/{repo}/pulls/comments", Handle_iv_op_get_repos_owner_repo_pulls_comments,
             Handle_iv_op_get_repos_owner_repo_pulls_comments),
      QS_ROW("GET", "/repos/{owner}/{repo}/pulls/comments/{comment_id}",
             Handle_iv_op_get_repos_owner_repo_pulls_comments_comment_id, Handle_iv_op_get_repos_owner_repo_pulls_comments_comment_id),
      QS_ROW("GET", "/repos/{owner}/{repo}/pulls/comments/{comment_id}/reactions",
             Handle_iv_op_get_repos_owner_repo_pulls_comments_comment_id_reactions, Handle_iv_op_get_repos_owner_repo_pulls_comments_comment_id_reactions),
      QS_ROW("GET", "/repos/{owner}/{repo}/pulls/{pull_number}", Handle_iv_op_get_repos_owner_repo_pulls_pull_number,
             Handle_iv_op_get_repos_owner_repo_pulls_pull_number),
      QS_ROW("GET", "/repos/{owner}/{repo}/pulls/{pull_number}/comments",
             Handle_iv_op_get_repos_owner_repo_pulls_pull_number_comments, Handle_iv_op_get_repos_owner_repo_pulls_pull_number_comments),
      QS_ROW("GET", "/repos/{owner}/{repo}/pulls/{pull_number}/commits",
             Handle_iv_op_get_repos_owner_repo_pulls_pull_number_commits,
             Handle_iv_op_get_repos_owner_repo_pulls_pull_number_commits),
      QS_ROW("GET", "/repos/{owner}/{repo}/pulls/{pull_number}/files",
             Handle_iv_op_get_repos_owner_repo_pulls_pull_number_files,
             Handle_iv_op_get_repos_owner_repo_pulls_pull_number_files),
      QS_ROW("GET", "/repos/{owner}/{repo}/pulls/{pull_number}/merge",
             Handle_iv_op_get_repos_owner_repo_pulls_pull_number_merge,
             Handle_iv_op_get_repos_owner_repo_pulls_pull_number_merge),
      QS_ROW("GET", "/repos/{owner}/{repo}/pulls/{pull_number}/requested_reviewers",
             Handle_iv_op_get_repos_owner_repo_pulls_pull_number_requested_reviewers,
             Handle_iv_op_get_repos_owner_repo_pulls_pull_number_requested_reviewers),
      QS_ROW("GET", "/repos/{owner}/{repo}/pulls/{pull_number}/reviews",
             Handle_iv_op_get_repos_owner_repo_pulls_pull_number_reviews, Handle_iv_op_get_repos_owner_repo_pulls_pull_number_reviews),
      QS_ROW("GET", "/repos/{owner}/{repo}/pulls/{pull_number}/reviews/{review_id}",
             Handle_iv_op_get_repos_owner_repo_pulls_pull_number_reviews_review_id, Handle_iv_op_get_repos_owner_repo_pulls_pull_number_reviews_review_id),
      QS_ROW("GET", "/repos/{owner}/{repo}/pulls/{pull_number}/reviews/{review_id}/comments",
             Handle_iv_op_get_repos_owner_repo_pulls_pull_number_reviews_review_id_comments, Handle_iv_op_get_repos_owner_repo_pulls_pull_number_reviews_review_id_comments),
      QS_ROW("PATCH", "/repos/{owner}/{repo}/check-runs/{check_run_id}",
             Handle_iv_op_patch_repos_owner_repo_check_runs_check_run_id,
             Handle_iv_op_patch_repos_owner_repo_check_runs_check_run_id),
      QS_ROW("PATCH", "/repos/{owner}/{repo}/issues/comments/{comment_id}",
             Handle_iv_op_patch_repos_owner_repo_issues_comments_comment_id, Handle_iv_op_patch_repos_owner_repo_issues_comments_comment_id),
      QS_ROW("PATCH", "/repos/{owner}/{repo}/issues/{issue_number}",
             Handle_iv_op_patch_repos_owner_repo_issues_issue_number,
             Handle_iv_op_patch_repos_owner_repo_issues_issue_number),
      QS_ROW("PATCH", "/repos/{owner}/{repo}/pulls/comments/{comment_id}",
             Handle_iv_op_patch_repos_owner_repo_pulls_comments_comment_id, Handle_iv_op_patch_repos_owner_repo_pulls_comments_comment_id),
      QS_ROW("PATCH", "/repos/{owner}/{repo}/pulls/{pull_number}",
             Handle_iv_op_patch_repos_owner_repo_pulls_pull_number,
             Handle_iv_op_patch_repos_owner_repo_pulls_pull_number),
      QS_ROW("POST", "/repos/{owner}/{repo}/check-runs", Handle_iv_op_post_repos_owner_repo_check_runs,
             Handle_iv_op_post_repos_owner_repo_check_runs),
      QS_ROW("POST", "/repos/{owner}/{repo}/check-runs/{check_run_id}/rerequest",
             Handle_iv_op_post_repos_owner_repo_check_runs_check_run_id_rerequest,
             Handle_iv_op_post_repos_owner_repo_check_runs_check_run_id_rerequest),
      QS_ROW("POST", "/repos/{owner}/{repo}/issues", Handle_iv_op_post_repos_owner_repo_issues,
             Handle_iv_op_post_repos_owner_repo_issues),
      QS_ROW("POST", "/repos/{owner}/{repo}/issues/{issue_number}/comments",
             Handle_iv_op_post_repos_owner_repo_issues_issue_number_comments, Handle_iv_op_post_repos_owner_repo_issues_issue_number_comments),
      QS_ROW("POST", "/repos/{owner}/{repo}/pulls", Handle_iv_op_post_repos_owner_repo_pulls,
             Handle_iv_op_post_repos_owner_repo_pulls),
      QS_ROW("POST", "/repos/{owner}/{repo}/pulls/comments/{comment_id}/reactions",
             Handle_iv_op_post_repos_owner_repo_pulls_comments_comment_id_reactions, Handle_iv_op_post_repos_owner_repo_pulls_comments_comment_id_reactions),
      QS_ROW("POST", "/repos/{owner}/{repo}/pulls/{pull_number}/codespaces",
             Handle_iv_op_post_repos_owner_repo_pulls_pull_number_codespaces,
             Handle_iv_op_post_repos_owner_repo_pulls_pull_number_codespaces),
      QS_ROW("POST", "/repos/{owner}/{repo}/pulls/{pull_number}/comments",
             Handle_iv_op_post_repos_owner_repo_pulls_pull_number_comments, Handle_iv_op_post_repos_owner_repo_pulls_pull_number_comments),
      QS_ROW("POST", "/repos/{owner}/{repo}/pulls/{pull_number}/comments/{comment_id}/replies",
             Handle_iv_op_post_repos_owner_repo_pulls_pull_number_comments_comment_id_replies, Handle_iv_op_post_repos_owner_repo_pulls_pull_number_comments_comment_id_replies),
      QS_ROW("POST", "/repos/{owner}/{repo}/pulls/{pull_number}/requested_reviewers",
             Handle_iv_op_post_repos_owner_repo_pulls_pull_number_requested_reviewers,
             Handle_iv_op_post_repos_owner_repo_pulls_pull_number_requested_reviewers),
      QS_ROW("POST", "/repos/{owner}/{repo}/pulls/{pull_number}/reviews",
             Handle_iv_op_post_repos_owner_repo_pulls_pull_number_reviews, Handle_iv_op_post_repos_owner_repo_pulls_pull_number_reviews),
      QS_ROW("POST", "/repos/{owner}/{repo}/pulls/{pull_number}/reviews/{review_id}/events",
             Handle_iv_op_post_repos_owner_repo_pulls_pull_number_reviews_review_id_events, Handle_iv_op_post_repos_owner_repo_pulls_pull_number_reviews_review_id_events),
      QS_ROW("PUT", "/repos/{owner}/{repo}/issues/{issue_number}/lock",
             Handle_iv_op_put_repos_owner_repo_issues_issue_number_lock, Handle_iv_op_put_repos_owner_repo_issues_issue_number_lock),
      QS_ROW("PUT", "/repos/{owner}/{repo}/pulls/{pull_number}/merge",
             Handle_iv_op_put_repos_owner_repo_pulls_pull_number_merge,
             Handle_iv_op_put_repos_owner_repo_pulls_pull_number_merge),
      QS_ROW("PUT", "/repos/{owner}/{repo}/pulls/{pull_number}/reviews/{review_id}",
             Handle_iv_op_put_repos_owner_repo_pulls_pull_number_reviews_review_id, Handle_iv_op_put_repos_owner_repo_pulls_pull_number_reviews_review_id),
      QS_ROW("PUT", "/repos/{owner}/{repo}/pulls/{pull_number}/reviews/{review_id}/dismissals",
             Handle_iv_op_put_repos_owner_repo_pulls_pull_number_reviews_review_id_dismissals, Handle_iv_op_put_repos_owner_repo_pulls_pull_number_reviews_review_id_dismissals),
      QS_ROW("PUT", "/repos/{owner}/{repo}/pulls/{pull_number}/update-branch",
             Handle_iv_op_put_repos_owner_repo_pulls_pull_number_update_branch,
             Handle_iv_op_put_repos_owner_repo_pulls_pull_number_update_branch),
  };
#undef QS_ROW
  // The reference stays valid until the program's static objects are destroyed, so a caller may
  // keep it or pointers to its rows; the vector is const and does not reallocate. The row macro is
  // undefined just above, so it cannot be used further down in this source.
  return table;
}

// Connects the whole surface to one server: the REST rows first, then GraphQL. Nothing here
// remembers that it has run, so a second call on the same server would hand it all the rows again.
// The table is shared between servers and only read, which lets several server objects in one
// process be filled from it, each through a call of its own.
void registerRoutes(runtime::Server& s) {
  // Walks by reference, so no row is copied, and in table order, so reordering the table also
  // reorders the calls to the server.
  for (const auto& row : RouteTable()) {
    // The row's name is not passed on, so changing that text alone does not alter what is
    // registered. The last argument is set explicitly in just one row, the check-runs listing by
    // ref; the others leave it at whatever RouteRow gives a member that is not initialized by the
    // row.
    s.Handle(row.method, row.templ, row.handler, row.spanning);
  }
  // What GraphQL registers is not part of RouteTable, so code that lists the table sees the REST
  // operations alone.
  registerGraphQL(s);
}

// Lends out one shared map with a single header. In HTTP, no-cache lets a cache keep the response
// but makes it check with the server before using it again; forbidding storage altogether would
// take no-store. A caller that needs more headers has to copy the map first, since the shared one
// is const.
const std::map<std::string, std::string>& gitNoCacheHeaders() {
  // Built on the first call and reused afterwards. The map compares its keys byte by byte, so a
  // lookup has to spell the header "Cache-Control"; "cache-control" would not be found, although
  // HTTP itself ignores case in header names.
  static const std::map<std::string, std::string> headers = {{"Cache-Control", "no-cache"}};
  return headers;
}

}  // namespace twin
