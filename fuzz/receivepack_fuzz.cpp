// Fuzzes the git-receive-pack endpoint as a whole against a small world: a
// repository with one commit on two branches (one protected, one the head of
// an open pull request). The input is the request body; when a pack follows
// the commands its SHA-1 trailer is appended here, so that mutations reach
// the entries, and an input that starts like gzip is sent as gzip. Any input
// must get a plain answer with "Cache-Control: no-cache", and whatever the
// push stored must encode back to the ids it is stored under.
#include "gitwire/object.hpp"
#include "runtime/ctx.hpp"
#include "twin/gitpack.hpp"
#include "twin/gitserve.hpp"
#include "twin/repository_git.hpp"

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

json::Object parse(const char* text) { return json::Parse(text).value.as_object(); }

struct World {
  runtime::Store store;
  runtime::Registers regs;
  runtime::EgressLog egress;
  runtime::memResponseWriter w;
  runtime::Ctx ctx;

  World() {
    ctx.Store = &store;
    ctx.Regs = &regs;
    ctx.Egress = &egress;
    ctx.w = &w;
    ctx.step = std::make_shared<runtime::StepState>();
    ctx.PathParams = {{"owner", "o"}, {"repo", "r.git"}};

    json::Object objects;
    const std::string blob = twin::rgitStoreObject(objects, json::Object{{"type", "blob"}, {"text", "hello\n"}});
    json::Array entry{json::Value("100644"), json::Value("hello.txt"), json::Value(blob)};
    const std::string tree =
        twin::rgitStoreObject(objects, json::Object{{"type", "tree"}, {"entries", json::Array{entry}}});
    const std::string ident = "A <a@example.com> 1700000000 +0000";
    const std::string commit = twin::rgitStoreObject(
        objects, json::Object{{"type", "commit"}, {"tree", tree}, {"parents", json::Array{}}, {"author", ident},
                              {"committer", ident}, {"message", "first\n"}});
    json::Object refs{{"refs/heads/main", commit}, {"refs/heads/feature", commit}};
    store.Put("state_user", "member", runtime::MakeRecord(parse(R"({"login":"o"})")));
    store.Put("state_repository", "o/r",
              runtime::MakeRecord(parse(R"({"full_name":"o/r","name":"r","owner":{"login":"o"}})")));
    store.Put("state_repository_git", "o/r",
              runtime::MakeRecord(json::Object{{"default_branch", "main"}, {"full_name", "o/r"},
                                               {"objects", std::move(objects)}, {"refs", std::move(refs)}}));
    store.Put("state_branch", "o/r#main",
              runtime::MakeRecord(json::Object{{"name", "main"}, {"protected", true}, {"sha", commit}}));
    store.Put("state_pull_request", "o/r#1",
              runtime::MakeRecord(json::Object{{"number", 1}, {"state", "open"}, {"mergeable", true},
                                               {"head", json::Object{{"ref", "feature"}, {"sha", commit}}},
                                               {"base", json::Object{{"ref", "main"}, {"sha", commit}}}}));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World world;
  std::string body(reinterpret_cast<const char*>(data), size);
  if (size > 0 && data[0] == 0x1f) {
    world.ctx.Headers["Content-Encoding"] = {"gzip"};
  } else {
    twin::PktLines pkts = twin::ReadPkts(body);
    if (pkts.ok() && body.compare(pkts.end, 4, "PACK") == 0) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      EVP_Digest(body.data() + pkts.end, body.size() - pkts.end, digest, &len, EVP_sha1(), nullptr);
      body.append(reinterpret_cast<const char*>(digest), len);
    }
  }
  world.ctx.rawBody = std::move(body);

  twin::gitReceivePack(world.ctx);

  const int status = world.w.Status();
  if (status != 200 && status != 400 && status != 413) __builtin_trap();
  auto cc = world.w.hdr.find("Cache-Control");
  if (cc == world.w.hdr.end() || cc->second != std::vector<std::string>{"no-cache"}) __builtin_trap();
  runtime::ConstRecord git = world.store.Get("state_repository_git", "o/r");
  const json::Value* objects = git ? git->if_contains("objects") : nullptr;
  if (!objects || !objects->is_object()) __builtin_trap();
  for (const auto& kv : objects->get_object()) {
    std::optional<gitwire::Object> obj = twin::rgitEncodeObject(kv.value().as_object());
    if (!obj || gitwire::Hash(obj->kind, obj->body) != std::string_view(kv.key())) __builtin_trap();
  }
  return 0;
}
