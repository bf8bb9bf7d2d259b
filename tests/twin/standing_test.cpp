// Repository standing: known users, the caller, permission levels, the two
// gates, read access to private repositories, and the issue identity of a
// pull request.
#include "twin/registers.hpp"
#include "twin/repository_standing.hpp"
#include "twin/resource_ids.hpp"

#include <gtest/gtest.h>

using namespace twin;
using runtime::MakeRecord;

namespace {

json::Object obj(const char* doc) {
  auto r = json::Parse(doc);
  // EXPECT is used because the ASSERT macros need a function returning void. A malformed document
  // is reported here, and the caller carries on with an empty object.
  EXPECT_TRUE(r.ok && r.value.is_object()) << doc;
  return r.ok && r.value.is_object() ? r.value.get_object() : json::Object{};
}

// Gives each test a fresh store of users and a response writer kept in memory. The contexts it
// hands out point into the fixture, so they must not outlive the test.
class Standing : public ::testing::Test {
 protected:
  // Keys and logins differ on purpose, so that finding a user by key, by lower-cased key and by
  // login field can be told apart.
  void SetUp() override {
    // "member" is the default acting key; it stores the owner's login.
    store.Put(kRegUser, "member", MakeRecord(obj(R"({"login":"tb-owner"})")));
    store.Put(kRegUser, "tb-owner", MakeRecord(obj(R"({"login":"tb-owner"})")));
    store.Put(kRegUser, "alice", MakeRecord(obj(R"({"login":"alice"})")));
    // The stored login is capitalised while the key is not, so code that echoes the name it was
    // given, and not the stored login, is caught.
    store.Put(kRegUser, "bob", MakeRecord(obj(R"({"login":"Bob"})")));
    store.Put(kRegUser, "x", MakeRecord(obj(R"({"login":"x"})")));
    // No key equals "zed", so this user can be reached by that name only through the login field.
    store.Put(kRegUser, "zed-key", MakeRecord(obj(R"({"login":"zed"})")));
  }

  runtime::Ctx ctx(const std::string& actor = "") {
    runtime::Ctx c;
    c.Store = &store;
    c.identityFamily = kRegUser;
    // An empty actor leaves the header out altogether, which is how the tests reach the default
    // acting key.
    if (!actor.empty()) c.Headers["X-Velmor-Actor"] = {actor};
    // Contexts of one test share this writer. A test that checks several answers has to reset it
    // between them.
    c.w = &writer;
    return c;
  }

  runtime::Store store;
  runtime::memResponseWriter writer;
};

TEST_F(Standing, KnownUsersAndResolution) {
  auto c = ctx();
  struct Case {
    const char* login;
    bool known;
    const char* resolved;
  } cases[] = {
      {"", false, ""},
      {"alice", true, "alice"},
      {"ALICE", true, "alice"},    // stored under the lower-cased login
      {"member", true, "tb-owner"},  // a key resolves to the login it stores
      {"Bob", true, "Bob"},
      {"bob", true, "Bob"},
      {"zed", true, "zed"},        // found by its login field
      {"ZED", false, "ZED"},       // the field match is exact
      {"ghost", false, "ghost"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(standingKnownUser(c, k.login), k.known) << k.login;
    // A name that resolves to nobody comes back unchanged. "ZED" shows both steps failing: its
    // lower-cased form "zed" is not a key, and the login field "zed" differs in case.
    EXPECT_EQ(standingResolveLogin(c, k.login), k.resolved) << k.login;
  }
  runtime::Ctx noStore;
  // A context without a store must answer "unknown" and not reach through the missing pointer.
  EXPECT_FALSE(standingKnownUser(noStore, "alice"));
}

TEST_F(Standing, PermissionLevels) {
  auto c = ctx();
  struct Case {
    // A collaborator entry may be a plain string or an object; entries of other kinds are skipped.
    // The first match decides: in the list holding x with "triage" and then a bare "x", the answer
    // is TRIAGE, not WRITE.
    const char* repo;  // nullptr: no repository record
    const char* login;
    // A permission string is upper-cased and not translated, so "pull" gives PULL. Without one,
    // the highest flag that is a true boolean counts: maintain with push gives MAINTAIN, while
    // push set to "yes" leaves READ. An entry with neither key means WRITE, but an empty
    // permissions object means only READ.
    const char* level;
  } cases[] = {
      {nullptr, "", "NONE"},
      {nullptr, "ghost", "NONE"},
      {nullptr, "alice", "READ"},
      {R"({"owner":{"login":"tb-owner"}})", "tb-owner", "ADMIN"},
      {R"({"owner":{"login":"TB-Owner"}})", "member", "ADMIN"},
      {R"({"owner":{"login":"tb-owner"}})", "alice", "READ"},
      {R"({"owner":{"login":"tb-owner"}})", "ghost", "NONE"},
      {R"({"owner":"tb-owner"})", "tb-owner", "READ"},  // an owner that is not an object names nobody
      {R"({"collaborators":["alice"]})", "alice", "WRITE"},
      {R"({"collaborators":["BOB"]})", "bob", "WRITE"},
      {R"({"collaborators":[{"login":"x","permission":"maintain"}]})", "x", "MAINTAIN"},
      {R"({"collaborators":[{"login":"x","permission":"pull"}]})", "x", "PULL"},
      {R"({"collaborators":[{"login":"x","permissions":{"triage":true,"push":true}}]})", "x", "WRITE"},
      {R"({"collaborators":[{"login":"x","permissions":{"admin":true}}]})", "x", "ADMIN"},
      {R"({"collaborators":[{"login":"x","permissions":{"maintain":true,"push":true}}]})", "x", "MAINTAIN"},
      {R"({"collaborators":[{"login":"x","permissions":{"triage":true}}]})", "x", "TRIAGE"},
      {R"({"collaborators":[{"login":"x","permissions":{"push":"yes"}}]})", "x", "READ"},
      {R"({"collaborators":[{"login":"x"}]})", "x", "WRITE"},
      {R"({"collaborators":[{"login":"x","permissions":{}}]})", "x", "READ"},
      {R"({"collaborators":[{"login":"x","permission":"","permissions":{"admin":true}}]})", "x", "ADMIN"},
      {R"({"collaborators":[5,null,[],{"login":"x","permission":"triage"},"x"]})", "x", "TRIAGE"},
      {R"({"collaborators":[{"login":"alice","permission":"admin"}]})", "x", "READ"},
      {R"({"collaborators":"x"})", "x", "READ"},
  };
  for (const auto& k : cases) {
    if (!k.repo) {
      // With no repository record, a known user still gets READ and an unknown or empty login gets
      // NONE.
      EXPECT_EQ(standingPermission(c, static_cast<const json::Object*>(nullptr), k.login), k.level) << k.login;
      continue;
    }
    const json::Object repo = obj(k.repo);
    // The login is resolved before it is compared and case is ignored: "member" stands for
    // "tb-owner", which matches an owner written "TB-Owner" and gives ADMIN.
    EXPECT_EQ(standingPermission(c, &repo, k.login), k.level) << k.repo << " " << k.login;
  }
  EXPECT_TRUE(standingHasPush("ADMIN"));
  EXPECT_TRUE(standingHasPush("MAINTAIN"));
  EXPECT_TRUE(standingHasPush("WRITE"));
  EXPECT_FALSE(standingHasPush("TRIAGE"));
  // The check goes by level names. "PUSH" is the word for a flag, not a level, so it grants
  // nothing.
  EXPECT_FALSE(standingHasPush("PUSH"));
}

TEST_F(Standing, CallerLogin) {
  struct Case {
    const char* actor;
    const char* caller;  // nullptr: no caller
  } cases[] = {
      {"", "tb-owner"},  // no header: the acting key "member"
      {"member", "tb-owner"},
      {"alice", "alice"},
      {"BOB", "Bob"},  // differs only in case from a stored key
      {"zed", "zed"},
      {"ghost", nullptr},
  };
  for (const auto& k : cases) {
    auto c = ctx(k.actor);
    auto got = standingCallerLogin(c);
    if (k.caller) {
      // Stops before an empty optional would be dereferenced on the next line.
      ASSERT_TRUE(got) << k.actor;
      // The stored spelling is returned, not the header's: "BOB" gives "Bob".
      EXPECT_EQ(*got, k.caller) << k.actor;
    } else {
      EXPECT_FALSE(got) << k.actor;
    }
  }
}

TEST_F(Standing, Gates) {
  const std::string doc = "https://docs.example.com/rest/pulls/pulls#merge-a-pull-request";
  // Bodies are compared byte for byte, including the order of the keys, the status written as a
  // string and the final newline.
  const std::string badCredentials =
      "{\"documentation_url\":\"" + doc + "\",\"message\":\"Bad credentials\",\"status\":\"401\"}\n";
  const std::string noWrite = "{\"documentation_url\":\"" + doc +
                              "\",\"message\":\"Must have write access to repository.\",\"status\":\"403\"}\n";
  struct Case {
    // A repository's own permissions.push can only take away. A boolean false refuses even the
    // owner, "no" is not a boolean and is ignored, and true does not lift alice above READ.
    const char* repo;
    const char* actor;
    // The writer's code is still 0 when nothing has been written, so 0 also proves that a passing
    // gate sent no answer.
    int status;  // 0: passes
    const char* caller;
  } cases[] = {
      {R"({"owner":{"login":"tb-owner"}})", "", 0, "tb-owner"},
      {R"({"owner":{"login":"tb-owner"},"permissions":{"push":false}})", "", 403, nullptr},
      {R"({"owner":{"login":"tb-owner"},"permissions":{"push":"no"}})", "", 0, "tb-owner"},
      {R"({"owner":{"login":"tb-owner"},"permissions":{"push":true}})", "alice", 403, nullptr},
      {R"({"owner":{"login":"tb-owner"}})", "alice", 403, nullptr},
      {R"({"owner":{"login":"tb-owner"},"collaborators":[{"login":"x","permission":"maintain"}]})", "x", 0, "x"},
      {R"({"owner":{"login":"tb-owner"},"collaborators":[{"login":"x","permission":"triage"}]})", "x", 403, nullptr},
      {R"({"owner":{"login":"tb-owner"}})", "ghost", 401, nullptr},
  };
  for (const auto& k : cases) {
    // Without this reset, the code and body of the previous refusal would still be there when the
    // next case is checked.
    writer = runtime::memResponseWriter();
    auto c = ctx(k.actor);
    const json::Object repo = obj(k.repo);
    auto got = standingRequirePush(c, &repo, doc);
    EXPECT_EQ(writer.code, k.status) << k.repo << " " << k.actor;
    if (k.caller) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, k.caller);
      // The gate must leave the body empty on success, since the handler that called it still has
      // its own answer to write.
      EXPECT_EQ(writer.buf, "");
    } else {
      EXPECT_FALSE(got);
      EXPECT_EQ(writer.buf, k.status == 401 ? badCredentials : noWrite) << k.repo << " " << k.actor;
    }
  }

  writer = runtime::memResponseWriter();
  auto ghost = ctx("ghost");
  // This gate takes no repository: it asks only whether the caller is a known user, so bob passes
  // below without push access to anything.
  EXPECT_FALSE(standingRequireIdentity(ghost, doc));
  EXPECT_EQ(writer.code, 401);
  EXPECT_EQ(writer.buf, badCredentials);

  writer = runtime::memResponseWriter();
  auto bob = ctx("bob");
  EXPECT_EQ(standingRequireIdentity(bob, doc).value_or(""), "Bob");
  EXPECT_EQ(writer.code, 0);

  // Without a store nobody is known: both gates refuse with 401.
  writer = runtime::memResponseWriter();
  runtime::Ctx bare;
  bare.w = &writer;
  // The caller is checked before the repository, which is why a missing repository gives 401 here
  // and not 403.
  EXPECT_FALSE(standingRequirePush(bare, static_cast<const json::Object*>(nullptr), doc));
  EXPECT_EQ(writer.code, 401);
}

TEST_F(Standing, ReadingPrivateRepositories) {
  // The bare "x" counts as a collaborator with access, while alice's entry with "none" shuts her
  // out although she is listed.
  const char* priv =
      R"({"private":true,"owner":{"login":"tb-owner"},"collaborators":["x",{"login":"alice","permission":"none"}]})";
  struct Case {
    const char* repo;
    const char* actor;
    // Only a boolean true makes a repository private; the string "true" leaves it readable by
    // anyone, even an unknown caller. Once it is private, being a known user is not enough, as bob
    // shows.
    bool readable;
  } cases[] = {
      {R"({"owner":{"login":"tb-owner"}})", "ghost", true},
      {R"({"private":false,"owner":{"login":"tb-owner"}})", "ghost", true},
      {R"({"private":"true","owner":{"login":"tb-owner"}})", "ghost", true},
      {priv, "", true},       // the owner, through the default acting key
      {priv, "x", true},      // a collaborator
      {priv, "alice", false},  // listed with no access
      {priv, "bob", false},   // a known user with no standing here
      {priv, "ghost", false},
  };
  for (const auto& k : cases) {
    auto c = ctx(k.actor);
    const json::Object repo = obj(k.repo);
    EXPECT_EQ(standingCanRead(c, &repo), k.readable) << k.repo << " " << k.actor;
  }
  auto c = ctx("ghost");
  // A null repository counts as readable even for an unknown caller, so a true result does not
  // prove that the repository exists.
  EXPECT_TRUE(standingCanRead(c, static_cast<const json::Object*>(nullptr)));
}

TEST(ResourceIds, IssueIdentityOfPullRequest) {
  struct Case {
    const char* pull;
    int64_t number;
    // A stored issue_id wins unless it is missing, null or 0, and a numeric string such as "77" is
    // accepted. Otherwise the id is 4000000 plus the number, so 41 gives 4000041. For INT64_MAX
    // that sum would overflow, and the id stays at INT64_MAX.
    int64_t id;
    const char* node;
  } cases[] = {
      {R"({})", 41, 4000041, "I_kw4000041"},
      {R"({"issue_id":0})", 41, 4000041, "I_kw4000041"},
      {R"({"issue_id":null})", 41, 4000041, "I_kw4000041"},
      {R"({"issue_id":2000041})", 41, 2000041, "I_kw2000041"},
      {R"({"issue_id":"77"})", 41, 77, "I_kw77"},
      {R"({})", INT64_MAX, INT64_MAX, "I_kw9223372036854775807"},
  };
  for (const auto& k : cases) {
    const json::Object pull = obj(k.pull);
    auto [id, node] = idIssueIdentityForPull(&pull, k.number);
    EXPECT_EQ(id, k.id) << k.pull;
    // The node id is "I_kw" followed by the chosen id in decimal, so it must follow a stored
    // issue_id as well as a derived one.
    EXPECT_EQ(node, k.node) << k.pull;
  }
}

}  // namespace
