// Runs a script of tests/twin/public_schema (node with graphql-js) on the
// given arguments and reads its JSON answer.
#pragma once

#include "json/json.hpp"

#include <cstdio>
#include <string>

namespace testschema {

struct NodeRun {
  int status = -1;     // the exit status of the shell (0: success)
  std::string out;     // standard output and error
  json::ParseResult json;  // the output parsed
};

inline NodeRun RunScript(const std::string& script, const std::string& args) {
  const std::string dir = QUAYSIDE_SOURCE_DIR "/tests/twin/public_schema/";
  const std::string cmd = "NODE_PATH=/usr/share/nodejs node " + dir + script + " " + args + " 2>&1";
  NodeRun r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  r.status = pclose(p);
  r.json = json::Parse(r.out);
  return r;
}

// The pinned extract of the service's published schema.
inline std::string TypesFile() { return QUAYSIDE_SOURCE_DIR "/tests/twin/public_schema/types.json"; }

}  // namespace testschema
