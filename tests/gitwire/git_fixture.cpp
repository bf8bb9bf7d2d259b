#include "gitwire/git_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace gitwire_test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "gitwire-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

void WriteFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

namespace {

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

Run Git(const fs::path& dir, const std::vector<std::string>& args, const std::string& input) {
  TempDir io;
  WriteFile(io.path() / "in", input);
  std::string cmd = "cd " + ShellQuote(dir.string()) +
                    " && env -i PATH=\"$PATH\" HOME=" + ShellQuote(io.path().string()) +
                    " GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null LC_ALL=C"
                    " GIT_AUTHOR_NAME='A U Thor' GIT_AUTHOR_EMAIL=author@example.com"
                    " GIT_AUTHOR_DATE='1700000000 +0100'"
                    " GIT_COMMITTER_NAME='C O Mitter' GIT_COMMITTER_EMAIL=committer@example.com"
                    " GIT_COMMITTER_DATE='1700000100 -0530' git";
  for (const std::string& a : args) cmd += " " + ShellQuote(a);
  cmd += " <" + ShellQuote((io.path() / "in").string()) + " >" + ShellQuote((io.path() / "out").string()) +
         " 2>" + ShellQuote((io.path() / "err").string());
  Run r;
  const int rc = std::system(cmd.c_str());
  r.status = rc == -1 ? -1 : (WIFEXITED(rc) ? WEXITSTATUS(rc) : -1);
  r.out = ReadFile(io.path() / "out");
  r.err = ReadFile(io.path() / "err");
  return r;
}

std::string GitOk(const fs::path& dir, const std::vector<std::string>& args, const std::string& input) {
  Run r = Git(dir, args, input);
  std::string joined;
  for (const auto& a : args) joined += " " + a;
  EXPECT_EQ(r.status, 0) << "git" << joined << "\n" << r.err;
  return r.out;
}

Repo::Repo() { GitOk(path(), {"init", "-q", "-b", "main", "."}); }

std::string Repo::Commit(const std::map<std::string, std::string>& files, const std::string& message) {
  for (const auto& [name, bytes] : files) WriteFile(path() / name, bytes);
  Git({"add", "-A"});
  // Distinct dates keep commits of equal trees distinct.
  ++commits_;
  const std::string date = std::to_string(1700000000 + 60 * commits_) + " +0000";
  Run r = gitwire_test::Git(path(), {"-c", "user.useConfigOnly=false", "commit", "-q", "--allow-empty", "-m", message,
                                     "--date", date});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string id = Git({"rev-parse", "HEAD"});
  if (!id.empty()) id.pop_back();
  return id;
}

std::map<std::string, std::pair<std::string, std::string>> Repo::AllObjects() const {
  const std::string out = Git({"cat-file", "--batch-all-objects", "--batch"});
  std::map<std::string, std::pair<std::string, std::string>> objs;
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t nl = out.find('\n', pos);
    std::istringstream header(out.substr(pos, nl - pos));
    std::string id, kind;
    size_t size = 0;
    header >> id >> kind >> size;
    objs[id] = {kind, out.substr(nl + 1, size)};
    pos = nl + 1 + size + 1;
  }
  return objs;
}

}  // namespace gitwire_test
