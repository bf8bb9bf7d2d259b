// Runs the real git for tests, in throw-away folders, with a configuration
// that ignores the user's and the system's settings. Each test fixture
// chooses its own default identities and dates on top of this.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace testgit {

// A temporary folder, removed with its contents at destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "quayside-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct GitRun {
  int status = -1;  // exit status; -1 when git could not be started
  std::string out;
  std::string err;
};

// Runs git in dir with exactly the given environment (besides PATH, HOME in
// a fresh folder, and settings that ignore the user's and system's
// configuration), feeding input on standard input.
inline GitRun Run(const std::filesystem::path& dir, const std::vector<std::string>& args, const std::string& input,
                  const std::map<std::string, std::string>& env) {
  TempDir io("quayside-git-io");
  WriteFile(io.path() / "in", input);
  std::map<std::string, std::string> vars = {
      {"HOME", io.path().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"LC_ALL", "C"}};
  for (const auto& [k, v] : env) vars[k] = v;
  std::string cmd = "cd " + ShellQuote(dir.string()) + " && env -i PATH=\"$PATH\"";
  for (const auto& [k, v] : vars) cmd += " " + k + "=" + ShellQuote(v);
  cmd += " git";
  for (const std::string& a : args) cmd += " " + ShellQuote(a);
  cmd += " <" + ShellQuote((io.path() / "in").string()) + " >" + ShellQuote((io.path() / "out").string()) + " 2>" +
         ShellQuote((io.path() / "err").string());
  GitRun r;
  const int rc = std::system(cmd.c_str());
  r.status = rc == -1 ? -1 : (WIFEXITED(rc) ? WEXITSTATUS(rc) : -1);
  r.out = ReadFile(io.path() / "out");
  r.err = ReadFile(io.path() / "err");
  return r;
}

// Every object of a repository: id -> (kind, bytes).
inline std::map<std::string, std::pair<std::string, std::string>> ParseBatch(const std::string& out) {
  std::map<std::string, std::pair<std::string, std::string>> objs;
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) break;
    std::istringstream header(out.substr(pos, nl - pos));
    std::string id, kind;
    size_t size = 0;
    header >> id >> kind >> size;
    objs[id] = {kind, out.substr(nl + 1, size)};
    pos = nl + 1 + size + 1;
  }
  return objs;
}

}  // namespace testgit
