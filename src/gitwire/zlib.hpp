// zlib helpers of the git object library.
//
// Callers: gitwire's own sources and tests only. Thread-safety: pure.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace gitwire::zlib {

// One zlib stream (header and checksum included) of the concatenated parts at
// the given level (Z_DEFAULT_COMPRESSION is -1). Empty only if zlib cannot
// allocate its state.
std::string Deflate(std::initializer_list<std::string_view> parts, int level);

}  // namespace gitwire::zlib
