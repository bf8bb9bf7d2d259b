// The seed gate's modes and its warning text.
#include "runtime/seedgate.hpp"

#include "runtime/values.hpp"

namespace runtime {

// Unrecognised text is not reported: " Strict " becomes "strict" and rejects, while a misspelt
// "rejct" falls through to Warn.
SeedGateMode parseSeedGateMode(std::string_view text) {
  const std::string m = ToLower(TrimSpace(text));
  if (m == "reject" || m == "strict") return SeedGateMode::Reject;
  if (m == "off" || m == "none") return SeedGateMode::Off;
  return SeedGateMode::Warn;
}

// The views point at string literals, so they never dangle; each name parses back to its own mode.
std::string_view SeedGateModeString(SeedGateMode m) {
  switch (m) {
    case SeedGateMode::Reject: return "reject";
    case SeedGateMode::Off: return "off";
    default: return "warn";
  }
}

std::string seedGapWarning(const SeedGap& gap) {
  // The escaped bytes are a UTF-8 em dash; the space after them ends the last hex escape, which
  // would swallow a following hex digit.
  return "velmor: WARNING \xE2\x80\x94 incomplete seed: " + gap.Register + " " + gap.message() +
         ". The twin will serve this record as though it were whole; a client that assumes the model's shape "
         "will fail on the missing keys. VELMOR_SEED_GATE=reject refuses such a seed instead.";
}

}  // namespace runtime
