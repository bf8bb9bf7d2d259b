// The GraphQL parser on arbitrary bytes: it must parse or fail with a message
// and a position inside the text, never crash or recurse without bound; and
// reading the same bytes for their first operation fails with the same error,
// or builds without one.
#include "gqlwire/document.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  gqlwire::ParseResult r = gqlwire::Parse(in);
  if (r.Err) {
    if (r.Err->Msg.empty() || r.Err->Pos.Line < 1 || r.Err->Pos.Column < 1) std::abort();
    if (static_cast<size_t>(r.Err->Pos.Line) > size + 1) std::abort();
  } else if (!r.Doc) {
    std::abort();
  }
  gqlwire::Outline outline = gqlwire::ReadOutline(in, "", gqlwire::Bounds{50000, size_t{16} << 20});
  if (outline.Err().has_value() != r.Err.has_value()) std::abort();
  if (r.Err && (outline.Err()->Msg != r.Err->Msg || !(outline.Err()->Pos == r.Err->Pos))) std::abort();
  gqlwire::ParseResult built = gqlwire::Build(in, std::move(outline));
  if (!r.Err && (built.Err || !built.Doc)) std::abort();
  return 0;
}
