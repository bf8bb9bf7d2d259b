// Runs the real git in a throw-away directory, so tests can check gitwire
// against git itself on fixtures made at test time.
#pragma once

#include "support/git_tool.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace gitwire_test {

using TempDir = testgit::TempDir;

using Run = testgit::GitRun;

// Runs git with args in dir, feeding `input` on standard input, with a
// configuration that ignores the user's and the system's settings and fixed
// author and committer identities and dates.
Run Git(const std::filesystem::path& dir, const std::vector<std::string>& args, const std::string& input = "");

// Like Git, but fails the current test when git exits non-zero, and returns
// standard output.
std::string GitOk(const std::filesystem::path& dir, const std::vector<std::string>& args,
                  const std::string& input = "");

void WriteFile(const std::filesystem::path& p, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& p);

// A fresh repository in a new temporary directory.
class Repo {
 public:
  Repo();
  const std::filesystem::path& path() const { return dir_.path(); }
  std::string Git(const std::vector<std::string>& args, const std::string& input = "") const {
    return GitOk(path(), args, input);
  }
  // Writes files (path relative to the work tree), stages everything and
  // commits; returns the commit id.
  std::string Commit(const std::map<std::string, std::string>& files, const std::string& message);
  // Every object of the repository: id -> (kind, body).
  std::map<std::string, std::pair<std::string, std::string>> AllObjects() const;

 private:
  TempDir dir_;
  int commits_ = 0;
};

}  // namespace gitwire_test
