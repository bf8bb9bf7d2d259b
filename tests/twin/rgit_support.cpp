/*
 * Builds the fixtures on two sides: histories written into a JSON object store through the model's
 * own writers, and repositories driven by the real git. Commits go from blobs to a tree to a
 * commit record, each stored in the same History object map. The git side runs through one helper
 * that fixes identities and dates, so repeated runs can give the same commit ids.
 */
#include "twin/rgit_support.hpp"

#include <gtest/gtest.h>


namespace rgit_test {

namespace fs = std::filesystem;

// The context points at this World's own members, so a copied World would carry pointers into the
// first one; copying is deleted for that reason.
World::World() {
  ctx.Store = &store;
  ctx.Regs = &regs;
  ctx.Egress = &egress;
  ctx.step = std::make_shared<runtime::StepState>();
}

json::Object Obj(const std::string& text) {
  json::ParseResult r = json::Parse(text);
  EXPECT_TRUE(r.ok && r.value.is_object()) << text;
  // EXPECT_TRUE does not stop the test, so the check is repeated here before the value is taken as
  // an object.
  return r.ok && r.value.is_object() ? r.value.get_object() : json::Object{};
}

runtime::Record Rec(const std::string& text) { return runtime::MakeRecord(Obj(text)); }

std::string History::Blob(const std::string& text) {
  return twin::rgitStoreObject(objects, json::Object{{"type", "blob"}, {"text", text}});
}

std::string History::Commit(const std::map<std::string, std::string>& files, const std::vector<std::string>& parents,
                            int64_t time, const std::string& message) {
  twin::rgitFlat flat;
  // Each blob is stored before the tree is written, because the tree entry needs the id that Blob
  // returns.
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

void WriteFile(const fs::path& p, const std::string& bytes) { testgit::WriteFile(p, bytes); }
std::string ReadFile(const fs::path& p) { return testgit::ReadFile(p); }

GitRun Git(const fs::path& dir, const std::vector<std::string>& args, const std::string& input,
           const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> vars = {
      {"GIT_AUTHOR_NAME", "A U Thor"},
      {"GIT_AUTHOR_EMAIL", "author@example.com"},
      {"GIT_AUTHOR_DATE", "1700000000 +0000"},
      {"GIT_COMMITTER_NAME", "C O Mitter"},
      {"GIT_COMMITTER_EMAIL", "committer@example.com"},
      {"GIT_COMMITTER_DATE", "1700000000 +0000"},
  };
  // Assigning by key lets a caller's value replace a default, or add a new variable.
  for (const auto& [k, v] : env) vars[k] = v;
  return testgit::Run(dir, args, input, vars);
}

std::string GitOk(const fs::path& dir, const std::vector<std::string>& args, const std::string& input,
                  const std::map<std::string, std::string>& env) {
  GitRun r = Git(dir, args, input, env);
  std::string joined;
  for (const auto& a : args) joined += " " + a;
  EXPECT_EQ(r.status, 0) << "git" << joined << "\n" << r.err;
  // Strips a single newline only: "x\n\n" comes back as "x\n".
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

std::map<std::string, std::pair<std::string, std::string>> AllObjects(const fs::path& dir) {
  // Lists objects straight from the object database, so unreachable ones are included too.
  GitRun r = Git(dir, {"cat-file", "--batch-all-objects", "--batch"});
  EXPECT_EQ(r.status, 0) << r.err;
  return testgit::ParseBatch(r.out);
}

}  // namespace rgit_test
