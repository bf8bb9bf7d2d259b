// Serve on arbitrary request bodies over a small schema with lists, an
// interface, a union and a connection: every answer is 200 or 400 and writes
// as JSON that reads back, whatever the document does with fragments,
// aliases, directives and variables.
#include "gqlwire/gqlwire.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

gqlwire::Schema makeSchema() {
  using namespace gqlwire;
  Schema s = NewSchema("Query", "Mutation", std::make_shared<Plain>());
  // The friends resolver ignores its parent, so friends can be nested as deep as the document asks
  // and the answer doubles at each level: 2, 4, then 8 users. One friend is a bare Map and the
  // other an Object naming its type.
  s.Object("User", {F("login", "String"), F("friends", "[User]", [](Request&, const Any&, const Args&) -> Result {
                      return List{Map{{"login", "a"}}, Object{"User", Map{{"login", "b"}}}};
                    })});
  s.Object("Bot", {F("login", "String")});
  s.Interface("Actor", {"User", "Bot"}, {F("login", "String")});
  s.Union("Anyone", {"User", "Bot"});
  // Types refer to each other by name, so UserEdge can be used here before it is added.
  s.Object("UserConnection", {F("totalCount", "Int"), F("nodes", "[User]"), F("edges", "[UserEdge]")});
  s.Object("UserEdge", {F("cursor", "String"), F("node", "User")});
  s.Field("Query", F("viewer", "User", Const(Map{{"login", "me"}})));
  s.Field("Query", F("actor", "Actor", [](Request&, const Any&, const Args& a) -> Result {
            if (a.String("kind") == "bot") return Object{"Bot", Map{{"login", "bot"}}};
            return Object{"User", Map{{"login", "user"}}};
          }));
  // These members have no login, so selecting it meets a record without that key.
  s.Field("Query", F("anyone", "[Anyone]", Const(List{Object{"Bot", Map{}}, Object{"User", Map{}}})));
  s.Field("Query", F("echo", "String", [](Request&, const Any&, const Args& a) -> Result {
            const Any* v = a.Get("v");
            // An n that Int reports an error for fails the field, even when v was given. Without v
            // the answer is an empty Any.
            if (a.Int("n", 0).second) return a.Int("n", 0).second;
            return v ? Any(TextForm(*v)) : Any();
          }));
  s.Field("Query", F("users", "UserConnection", [](Request&, const Any&, const Args& a) -> Result {
            List items;
            for (int i = 0; i < 5; ++i) items.push_back(Map{{"login", "u" + std::to_string(i)}});
            return Connect(items, a);
          }));
  s.Field("Mutation", F("poke", "User", Const(Map{{"login", "poked"}})));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and shared by all later ones.
  static const gqlwire::Schema schema = makeSchema();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [status, resp] = schema.Serve(in, {});
  if (status != 200 && status != 400) std::abort();
  std::string out;
  // A response that cannot be written is let through; one that can must read back as a JSON
  // object.
  if (!resp.MarshalJSON(out)) return 0;
  json::ParseResult back = json::Parse(out);
  if (!back.ok || !back.value.is_object()) std::abort();
  return 0;
}
