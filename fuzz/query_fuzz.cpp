// Request targets: path unescaping, query parsing, path splitting and route
// resolution against a small table.
#include "runtime/http_util.hpp"
#include "runtime/router.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and kept for the life of the process.
  static runtime::Router* router = [] {
    auto* r = new runtime::Router();
    // Some routes overlap on purpose of the test: /repos/a/b/pulls/comments fits both the literal
    // route and the one with {pull_number}.
    for (const char* t : {"/repos/{owner}/{repo}/pulls", "/repos/{owner}/{repo}/pulls/{pull_number}",
                          "/repos/{owner}/{repo}/pulls/comments", "/{owner}/{repo}/objects/{dir}/{name}",
                          "/{owner}/{repo}/objects/pack/{name}", "/graphql"})
      r->Add("GET", t, [](runtime::Ctx&) {});
    return r;
  }();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Without a question mark q is npos, so the whole input becomes the path and the query stays
  // empty.
  const size_t q = in.find('?');
  std::string_view rawPath = in.substr(0, q);
  std::string_view rawQuery = q == std::string_view::npos ? std::string_view() : in.substr(q + 1);
  bool ok = true;
  runtime::QueryMap m = runtime::ParseQuery(rawQuery, &ok);
  (void)runtime::EncodeQuery(m);
  // A path that does not unescape is neither split nor resolved.
  if (auto path = runtime::PathUnescape(rawPath)) {
    (void)runtime::splitPath(*path);
    (void)router->Resolve("GET", *path);
  }
  (void)runtime::CanonicalHeaderKey(in);
  (void)runtime::SanitizeHeaderValue(in);
  return 0;
}
