/*
 * Turns a compact table of text rows into the register manifest handed out to callers.
 * RegisterManifest is the one way in: its first call runs build, which walks the table, cuts each
 * row's key list and field list apart with split, and fills one RegisterSpec per row. Later calls
 * return the same object, so the parsing is paid for once. Nothing here checks the syntax of the
 * table, so the separators and the place of the star must be kept exactly when a row is edited.
 */
#include "twin/manifest.hpp"

#include "twin/registers.hpp"

#include <string_view>

namespace twin {

namespace {

// One register as plain text. The members are views, so the text they refer to must outlive the
// row; string literals do, and this lets the whole table be a constexpr array.
struct Row {
  std::string_view id;
  std::string_view keyFields;  // joined by " + "
  std::string_view fields;     // "name type" entries joined by "; ", "*" marks a required one
};

// Registers in byte order of their ids, fields in byte order of their names.
constexpr Row kRows[] = {
    {kRegBranch, "repo.full_name + name", "label string; name string*; protected boolean; sha string*"},
    {kRegCheckAnnotation, "check_run_id + path + start_line + end_line",
     "annotation_level string*; blob_href string*; check_run_id integer; end_column integer*; end_line integer*; "
     "message string*; path string*; raw_details string*; start_column integer*; start_line integer*; title string*"},
    {kRegCheckRun, "id",
     "actions array; app object*; check_suite object*; completed_at string*; conclusion string*; deployment object; "
     "details_url string*; external_id string*; head_sha string*; html_url string*; id integer*; name string*; "
     "node_id string*; output object*; pull_requests array*; started_at string*; status string*; url string*"},
    {kRegCodespace, "name",
     "billable_owner object*; created_at string*; devcontainer_path string; display_name string; "
     "environment_id string*; git_status object*; id integer*; idle_timeout_minutes integer*; last_used_at string*; "
     "location string*; machine object*; machines_url string*; name string*; owner object*; prebuild boolean*; "
     "pulls_url string*; recent_folders array*; repository object*; retention_expires_at string; "
     "retention_period_minutes integer; start_url string*; state string*; stop_url string*; updated_at string*; "
     "url string*; web_url string*"},
    {kRegCommit, "sha",
     "author object*; comments_url string*; commit object*; committer object*; files array; html_url string*; "
     "node_id string*; parents array*; sha string*; stats object; url string*"},
    {kRegIssue, "repository_url + number",
     "active_lock_reason string; assignee object; assignees array*; author_association string*; body string; "
     "closed_at string; closed_by object; comments integer*; comments_url string*; created_at string*; "
     "events_url string*; html_url string*; id integer*; labels array*; labels_url string*; locked boolean*; "
     "milestone object; node_id string*; number integer*; performed_via_github_app object; pull_request object; "
     "reactions object; repository_url string*; state string*; state_reason string; timeline_url string; "
     "title string*; updated_at string*; url string*; user object*"},
    {kRegIssueComment, "id",
     "author_association string*; body string*; created_at string*; html_url string*; id integer*; "
     "issue_url string*; node_id string*; performed_via_github_app object; reactions object; updated_at string*; "
     "url string*; user object*"},
    {kRegPullRequest, "base.repo.full_name + number",
     "_links object; additions integer; assignee object; assignees array; author_association string; "
     "auto_merge object; base object*; body string; changed_files integer; closed_at string; comments integer; "
     "comments_url string; commits integer; commits_url string; created_at string*; deletions integer; "
     "diff_url string; draft boolean*; head object*; html_url string; id integer*; issue_url string; labels array; "
     "locked boolean*; maintainer_can_modify boolean; merge_commit_sha string; mergeable boolean; "
     "mergeable_state string; merged boolean*; merged_at string; merged_by object; milestone object; "
     "node_id string; number integer*; patch_url string; rebaseable boolean; requested_reviewers array; "
     "requested_teams array; review_comment_url string; review_comments integer; review_comments_url string; "
     "state string*; statuses_url string; title string*; updated_at string*; url string; user object*"},
    {kRegPullRequestFile, "pull_number + filename",
     "additions integer*; blob_url string*; changes integer*; contents_url string*; deletions integer*; "
     "filename string*; patch string; previous_filename string; pull_number integer; raw_url string*; sha string*; "
     "status string*"},
    {kRegReview, "id",
     "_links object*; author_association string*; body string*; commit_id string*; html_url string*; id integer*; "
     "node_id string*; pull_request_url string*; state string*; submitted_at string; user object*"},
    {kRegReviewComment, "id",
     "_links object*; author_association string*; body string*; commit_id string*; created_at string*; "
     "diff_hunk string*; html_url string*; id integer*; in_reply_to_id integer; line integer; node_id string*; "
     "original_commit_id string*; original_line integer; original_position integer; original_start_line integer; "
     "path string*; position integer; pull_request_review_id integer*; pull_request_url string*; reactions object; "
     "side string; start_line integer; start_side string; subject_type string; updated_at string*; url string*; "
     "user object*"},
    {kRegReaction, "id",
     "comment_id integer; content string*; created_at string*; id integer*; node_id string*; user object*"},
    {kRegRepository, "owner.login + name",
     "allow_auto_merge boolean; allow_merge_commit boolean; allow_rebase_merge boolean; allow_squash_merge boolean; "
     "allow_update_branch boolean; collaborators array; created_at string; default_branch string*; "
     "delete_branch_on_merge boolean; full_name string*; has_issues boolean; has_pull_requests boolean; "
     "html_url string*; id integer*; merge_commit_message string; merge_commit_title string; name string*; "
     "node_id string*; open_issues_count integer; owner object*; private boolean*; "
     "pull_request_creation_policy string; pulls_url string; squash_merge_commit_message string; "
     "squash_merge_commit_title string; updated_at string; url string*"},
    {kRegRepositoryGit, "full_name", "default_branch string*; full_name string*; objects object*; refs object*"},
    {kRegTeam, "organization_id + slug",
     "description string*; html_url string*; id integer*; members_url string*; name string*; node_id string*; "
     "notification_setting string; organization_id integer; parent object; permission string*; privacy string; "
     "repositories_url string*; slug string*; type string*; url string*"},
    {kRegUser, "login",
     "avatar_url string*; gravatar_id string; html_url string*; id integer*; login string*; node_id string*; "
     "site_admin boolean*; type string*; url string*; user_view_type string"},
};

// Cuts s at each occurrence of sep and returns the pieces in order. The pieces are views into the
// caller's text and are valid only as long as that text is. At least one piece comes back: an
// empty s gives one empty view, and a trailing separator gives an empty last piece. sep must not
// be empty, since find would then match at 0 every time and the loop would not end.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    // When no separator is left, at is npos and substr clamps it to the end, so this same line
    // also adds the last piece.
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    // Drops the piece and its separator: in "repo.full_name + name" at is 14, so 17 characters go
    // and "name" is left for the next round.
    s.remove_prefix(at + sep.size());
  }
}

// Keeps the order of the table: registers come out in row order and fields in the order of their
// entries. Names and types are copied into strings, so the result holds no views into the rows.
runtime::SeedManifest build() {
  runtime::SeedManifest m;
  for (const Row& row : kRows) {
    runtime::RegisterSpec reg;
    reg.ID = std::string(row.id);
    reg.Kind = "document_collection";
    // A dot inside a key field is plain text here: "repo.full_name" becomes one entry of
    // KeyFields, not two.
    for (std::string_view k : split(row.keyFields, " + ")) reg.KeyFields.emplace_back(k);
    for (std::string_view entry : split(row.fields, "; ")) {
      // The first blank parts name from type, so each entry needs one. Without it find gives npos,
      // npos + 1 wraps to 0, and the whole entry would serve as both name and type.
      const size_t blank = entry.find(' ');
      runtime::FieldSpec f;
      f.Name = std::string(entry.substr(0, blank));
      std::string_view type = entry.substr(blank + 1);
      // The star is a mark, not part of the type: "name string*" gives Name "name", Type "string"
      // and Required true, while "label string" leaves Required at its default.
      if (!type.empty() && type.back() == '*') {
        f.Required = true;
        type.remove_suffix(1);
      }
      f.Type = std::string(type);
      reg.Fields.push_back(std::move(f));
    }
    m.Registers.push_back(std::move(reg));
  }
  return m;
}

}  // namespace

const runtime::SeedManifest& RegisterManifest() {
  // A function-local static is initialised once even when several threads make the first call
  // together, and the returned reference stays good for callers that keep it.
  static const runtime::SeedManifest m = build();
  return m;
}

}  // namespace twin
