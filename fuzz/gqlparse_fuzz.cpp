// The GraphQL parser on arbitrary bytes: it must parse or fail with a message
// and a position inside the text, never crash or recurse without bound.
#include "gqlwire/document.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  gqlwire::ParseResult r = gqlwire::Parse(in);
  if (r.Err) {
    if (r.Err->Msg.empty() || r.Err->Pos.Line < 1 || r.Err->Pos.Column < 1) std::abort();
    if (static_cast<size_t>(r.Err->Pos.Line) > size + 1) std::abort();
  } else if (!r.Doc) {
    std::abort();
  }
  return 0;
}
