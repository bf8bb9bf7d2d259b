#include "twin/twin_spec.hpp"

#include "twin/error_envelope.hpp"
#include "twin/gitserve.hpp"
#include "twin/hosts.hpp"
#include "twin/kept_list.hpp"
#include "twin/manifest.hpp"
#include "twin/registers.hpp"
#include "twin/routes.hpp"
#include "twin/scenarios.hpp"

namespace twin {

runtime::TwinSpec TheTwinSpec() {
  runtime::TwinSpec spec;
  spec.NoRoute = ghNoRoute;
  spec.AddExtraRoutes(gitRegisterRoutes);  // the six git routes, before the REST table
  spec.ScenarioPacks.push_back(BuiltinScenarioPack());
  spec.ModelHash = std::string(kModelHash);
  spec.BodyPolicy = "json";
  spec.IdentityFamily = kRegUser;
  spec.SeedManifest = RegisterManifest();
  // Kept commit ranges read these (git_facts.hpp): a push to one branch
  // leaves the ranges of the others standing. Kept lists of comments and
  // reviews (kept_list.hpp) are brought up to date from the changes since.
  spec.ChangeLogged = {std::string(kRegCommit), std::string(kRegRepositoryGit), std::string(kRegIssueComment),
                       std::string(kRegReview)};
  // The kept lists of a world reset are of no use to the next one.
  spec.WorldReset = [] { kept::DropAll(); };
  // Every URL of the API in an answer leads back to the twin that gave it, so
  // a client can follow links, page and complete objects; html_url, avatars
  // and documentation keep their own hosts. VELMOR_PRESERVE_SERVICE_URLS=1
  // keeps the API's URLs as they are.
  spec.ServiceHosts = {std::string(apiHost)};
  return spec;
}

std::unique_ptr<runtime::Server> newTwin(const TwinOptions& options) {
  runtime::TwinSpec spec = TheTwinSpec();
  spec.PreserveServiceURLs = options.preserveServiceURLs;
  auto server = std::make_unique<runtime::Server>(std::move(spec));
  registerRoutes(*server);
  return server;
}

}  // namespace twin
