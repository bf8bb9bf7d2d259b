// Support for the tests of the repository git model: a scratch world with a
// request context, records from JSON text, and the real git run in throw-away
// folders with the identities and dates a test chooses.
#pragma once

#include "support/git_tool.hpp"

#include "json/json.hpp"
#include "runtime/ctx.hpp"
#include "runtime/logs.hpp"
#include "runtime/store.hpp"
#include "twin/repository_git.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace rgit_test {

// A world of its own (store, registers, egress log) and a context on it,
// as a handler sees one: one step, so twin time is read once.
struct World {
  runtime::Store store;
  runtime::Registers regs;
  runtime::EgressLog egress;
  runtime::Ctx ctx;

  World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;
};

// An object parsed from JSON text (an empty object when the text is none).
json::Object Obj(const std::string& text);
runtime::Record Rec(const std::string& text);

// Objects written through the model's own writers: blobs from texts, commits
// from path -> text maps.
class History {
 public:
  twin::rgitSource src() { return twin::rgitSource(&objects, nullptr); }
  std::string Blob(const std::string& text);
  // A commit of the files (path -> text, mode 100644) with the given
  // parents, committer time and message; author and committer "A <a@x> t".
  std::string Commit(const std::map<std::string, std::string>& files, const std::vector<std::string>& parents,
                     int64_t time, const std::string& message = "m\n");
  // A commit record stored as given, whatever it names.
  std::string Raw(json::Object record);

  json::Object objects;
};

using TempDir = testgit::TempDir;
using GitRun = testgit::GitRun;


// Runs git in dir with a configuration that ignores the user's and the
// system's, fixed default identities and dates, and the given extra
// environment (which wins), feeding input on standard input.
GitRun Git(const std::filesystem::path& dir, const std::vector<std::string>& args, const std::string& input = "",
           const std::map<std::string, std::string>& env = {});
// Like Git, but records a test failure when git fails; returns standard
// output with one trailing newline removed.
std::string GitOk(const std::filesystem::path& dir, const std::vector<std::string>& args,
                  const std::string& input = "", const std::map<std::string, std::string>& env = {});

void WriteFile(const std::filesystem::path& p, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& p);

// Every object of the repository in dir: id -> (kind, body).
std::map<std::string, std::pair<std::string, std::string>> AllObjects(const std::filesystem::path& dir);

}  // namespace rgit_test
