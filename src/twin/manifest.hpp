// The register manifest of the pull-request twin: the sixteen registers of
// its world, each a document collection with descriptive key fields and
// typed fields (some required). The seed gate checks every seed against it.
//
// Thread-safety: built once on first use, then only read.
#pragma once

#include "runtime/manifest.hpp"

namespace twin {

const runtime::SeedManifest& RegisterManifest();

}  // namespace twin
