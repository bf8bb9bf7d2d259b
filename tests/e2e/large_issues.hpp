// Issues whose bodies are 65,536 U+0001, each written back as a six-byte
// escape (about 393 KB an issue in a list): the list of a few is more than
// the socket buffers take, and than a caller's part of a small answer bound.
#pragma once

#include "support/http.hpp"

#include <string>

namespace e2e {

// Opens `count` of them as the owner; false when one was not created.
inline bool OpenLargeIssues(int port, int count) {
  std::string text;
  for (int i = 0; i < 65536; ++i) text += "\\u0001";
  const std::string body = "{\"title\":\"big\",\"body\":\"" + text + "\"}";
  for (int i = 0; i < count; ++i)
    if (testhttp::Do(port, "POST", "/repos/tb-owner/tb-repo/issues", body).status != 201) return false;
  return true;
}

}  // namespace e2e
