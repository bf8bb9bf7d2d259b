/*
 * Gives the tests a real git to compare with. Calls go from Repo through GitOk to Git and on to
 * testgit::Run; GitOk turns a non-zero exit into a test failure but still returns what git
 * printed, so the test goes on after it.
 */
#include "gitwire/git_fixture.hpp"

#include <gtest/gtest.h>


namespace gitwire_test {

namespace fs = std::filesystem;

void WriteFile(const fs::path& p, const std::string& bytes) { testgit::WriteFile(p, bytes); }
std::string ReadFile(const fs::path& p) { return testgit::ReadFile(p); }

Run Git(const fs::path& dir, const std::vector<std::string>& args, const std::string& input) {
  return testgit::Run(dir, args, input,
                      {{"GIT_AUTHOR_NAME", "A U Thor"},
                       {"GIT_AUTHOR_EMAIL", "author@example.com"},
                       {"GIT_AUTHOR_DATE", "1700000000 +0100"},
                       {"GIT_COMMITTER_NAME", "C O Mitter"},
                       {"GIT_COMMITTER_EMAIL", "committer@example.com"},
                       {"GIT_COMMITTER_DATE", "1700000100 -0530"}});
}

std::string GitOk(const fs::path& dir, const std::vector<std::string>& args, const std::string& input) {
  Run r = Git(dir, args, input);
  std::string joined;
  for (const auto& a : args) joined += " " + a;
  // EXPECT, because ASSERT does not compile in a function that returns a value.
  EXPECT_EQ(r.status, 0) << "git" << joined << "\n" << r.err;
  return r.out;
}

Repo::Repo() { GitOk(path(), {"init", "-q", "-b", "main", "."}); }

std::string Repo::Commit(const std::map<std::string, std::string>& files, const std::string& message) {
  for (const auto& [name, bytes] : files) WriteFile(path() / name, bytes);
  Git({"add", "-A"});
  // Distinct dates keep commits of equal trees distinct.
  ++commits_;
  // The count is raised first, so the first commit is dated 1700000060 and the second 1700000120.
  // Only the author date moves; the committer date comes from Git's environment.
  const std::string date = std::to_string(1700000000 + 60 * commits_) + " +0000";
  Run r = gitwire_test::Git(path(), {"-c", "user.useConfigOnly=false", "commit", "-q", "--allow-empty", "-m", message,
                                     "--date", date});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string id = Git({"rev-parse", "HEAD"});
  // Drops the newline rev-parse prints; an empty string means git failed, and pop_back on it would
  // be undefined.
  if (!id.empty()) id.pop_back();
  return id;
}

std::map<std::string, std::pair<std::string, std::string>> Repo::AllObjects() const {
  return testgit::ParseBatch(Git({"cat-file", "--batch-all-objects", "--batch"}));
}

}  // namespace gitwire_test
