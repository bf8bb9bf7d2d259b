// The pull-request twin's assembly: the TwinSpec that tells the generic
// runtime what this twin is, and the building of its Server.
//
// Thread-safety: runs once at start, on the starting thread, before serving.
#pragma once

#include "runtime/server.hpp"

#include <memory>
#include <string_view>

namespace twin {

// Reported by --version, the boot banner and /_velmor/version.
inline constexpr std::string_view kModelHash =
    "sha256:c76969aa58b519ecf52dee9aa6b6ec7f51871d4344b4c5b7943d6b41c9d43292";

// The twin's TwinSpec: the not-found answer, the extra-route hooks, the
// scenario packs, the model hash, the body policy "json", the identity
// register "state_user" and the register manifest. Every other field keeps
// its default.
runtime::TwinSpec TheTwinSpec();

// What a twin built in-process may be asked for beyond its environment.
struct TwinOptions {
  // Answers carry the API's URLs as the service writes them instead of
  // leading back to the twin (VELMOR_PRESERVE_SERVICE_URLS=1 for one built
  // from the environment).
  bool preserveServiceURLs = false;
};

// Builds the Server from the TwinSpec and registers the route table.
std::unique_ptr<runtime::Server> newTwin(const TwinOptions& options = {});

}  // namespace twin
