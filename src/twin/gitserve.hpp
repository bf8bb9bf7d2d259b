// Git over HTTP: the six endpoints through which a git client clones and
// fetches a repository with the dumb protocol (ref listing, HEAD, loose
// objects, and the pack a scenario may supply) and pushes to it with the
// smart protocol's receive-pack service (no upload-pack service, no
// side-band, no HEAD symref in the advertisement).
//
// Every answer carries "Cache-Control: no-cache". Every "not found" is 404
// "Not Found\n" as text/plain; a private repository is not found by a
// caller without READ standing. A push needs WRITE standing of the acting
// user: a caller who is nobody gets 401 "Bad credentials\n", one without
// WRITE 403 "Permission to <full name> denied to <login>.\n".
//
// Thread-safety: the handlers run on the request road under the server lock.
#pragma once

#include "runtime/ctx.hpp"

namespace runtime {
class Server;
}

namespace twin {

// The capabilities of the push advertisement.
inline constexpr std::string_view kReceivePackCapabilities =
    "report-status delete-refs ofs-delta agent=velmor-quayside object-format=sha1";

// The extra-route hook: gives the server its pack sidecar and registers, in
// this order, GET /{owner}/{repo}/info/refs, /HEAD, /objects/info/packs,
// /objects/pack/{name}, /objects/{dir}/{name} and POST
// /{owner}/{repo}/git-receive-pack. The sidecar lives as long as the routes.
void gitRegisterRoutes(runtime::Server& s);

// The handlers (a repository name with or without one trailing ".git" is the
// same repository).
void gitInfoRefs(runtime::Ctx& c);
void gitHead(runtime::Ctx& c);
void gitPacks(runtime::Ctx& c);
void gitPackFile(runtime::Ctx& c);
void gitObject(runtime::Ctx& c);
void gitReceivePack(runtime::Ctx& c);

}  // namespace twin
