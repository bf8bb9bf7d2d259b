#include "twin/rgit_support.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace rgit_test {

namespace fs = std::filesystem;

World::World() {
  ctx.Store = &store;
  ctx.Regs = &regs;
  ctx.Egress = &egress;
  ctx.step = std::make_shared<runtime::StepState>();
}

json::Object Obj(const std::string& text) {
  json::ParseResult r = json::Parse(text);
  EXPECT_TRUE(r.ok && r.value.is_object()) << text;
  return r.ok && r.value.is_object() ? r.value.get_object() : json::Object{};
}

runtime::Record Rec(const std::string& text) { return runtime::MakeRecord(Obj(text)); }

std::string History::Blob(const std::string& text) {
  return twin::rgitStoreObject(objects, json::Object{{"type", "blob"}, {"text", text}});
}

std::string History::Commit(const std::map<std::string, std::string>& files, const std::vector<std::string>& parents,
                            int64_t time, const std::string& message) {
  twin::rgitFlat flat;
  for (const auto& [path, text] : files) flat[path] = {"100644", Blob(text)};
  json::Array ps;
  for (const auto& p : parents) ps.push_back(json::Value(p));
  const std::string ident = "A <a@example.com> " + std::to_string(time) + " +0000";
  return Raw(json::Object{{"type", "commit"},
                          {"tree", twin::rgitWriteTree(objects, flat)},
                          {"parents", std::move(ps)},
                          {"author", ident},
                          {"committer", ident},
                          {"message", message}});
}

std::string History::Raw(json::Object record) { return twin::rgitStoreObject(objects, std::move(record)); }

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "rgit-test-XXXXXX").string();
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

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

GitRun Git(const fs::path& dir, const std::vector<std::string>& args, const std::string& input,
           const std::map<std::string, std::string>& env) {
  TempDir io;
  WriteFile(io.path() / "in", input);
  std::map<std::string, std::string> vars = {
      {"HOME", io.path().string()},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"LC_ALL", "C"},
      {"GIT_AUTHOR_NAME", "A U Thor"},
      {"GIT_AUTHOR_EMAIL", "author@example.com"},
      {"GIT_AUTHOR_DATE", "1700000000 +0000"},
      {"GIT_COMMITTER_NAME", "C O Mitter"},
      {"GIT_COMMITTER_EMAIL", "committer@example.com"},
      {"GIT_COMMITTER_DATE", "1700000000 +0000"},
  };
  for (const auto& [k, v] : env) vars[k] = v;
  std::string cmd = "cd " + quote(dir.string()) + " && env -i PATH=\"$PATH\"";
  for (const auto& [k, v] : vars) cmd += " " + k + "=" + quote(v);
  cmd += " git";
  for (const std::string& a : args) cmd += " " + quote(a);
  cmd += " <" + quote((io.path() / "in").string()) + " >" + quote((io.path() / "out").string()) + " 2>" +
         quote((io.path() / "err").string());
  GitRun r;
  const int rc = std::system(cmd.c_str());
  r.status = rc == -1 ? -1 : (WIFEXITED(rc) ? WEXITSTATUS(rc) : -1);
  r.out = ReadFile(io.path() / "out");
  r.err = ReadFile(io.path() / "err");
  return r;
}

std::string GitOk(const fs::path& dir, const std::vector<std::string>& args, const std::string& input,
                  const std::map<std::string, std::string>& env) {
  GitRun r = Git(dir, args, input, env);
  std::string joined;
  for (const auto& a : args) joined += " " + a;
  EXPECT_EQ(r.status, 0) << "git" << joined << "\n" << r.err;
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

std::map<std::string, std::pair<std::string, std::string>> AllObjects(const fs::path& dir) {
  GitRun r = Git(dir, {"cat-file", "--batch-all-objects", "--batch"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string& out = r.out;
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

}  // namespace rgit_test
