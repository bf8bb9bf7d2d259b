// The names of the twin's registers, in one place: every reader and writer
// of the world names a register through these constants, never by a text of
// its own, and the register manifest lists exactly these sixteen.
#pragma once

#include <string_view>

namespace twin {

inline constexpr std::string_view kRegBranch = "state_branch";
inline constexpr std::string_view kRegCheckAnnotation = "state_check_annotation";
inline constexpr std::string_view kRegCheckRun = "state_check_run";
inline constexpr std::string_view kRegCodespace = "state_codespace";
inline constexpr std::string_view kRegCommit = "state_commit";
inline constexpr std::string_view kRegIssue = "state_issue";
inline constexpr std::string_view kRegIssueComment = "state_issue_comment";
inline constexpr std::string_view kRegPullRequest = "state_pull_request";
inline constexpr std::string_view kRegPullRequestFile = "state_pull_request_file";
inline constexpr std::string_view kRegReview = "state_pull_request_review";
inline constexpr std::string_view kRegReviewComment = "state_pull_request_review_comment";
inline constexpr std::string_view kRegReaction = "state_reaction";
inline constexpr std::string_view kRegRepository = "state_repository";
inline constexpr std::string_view kRegRepositoryGit = "state_repository_git";
inline constexpr std::string_view kRegTeam = "state_team";
inline constexpr std::string_view kRegUser = "state_user";

}  // namespace twin
