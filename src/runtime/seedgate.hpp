// The seed gate: what happens to seeded records that would lack required
// fields of the register manifest after merging: warn (log once, store),
// reject (refuse the whole seed) or off (store without looking).
//
// Thread-safety: pure; seeding itself is the Scenarios class's
// (scenarios.hpp).
#pragma once

#include "runtime/ctx.hpp"
#include "runtime/manifest.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {

enum class SeedGateMode { Warn = 0, Reject = 1, Off = 2 };

// The mode of a VELMOR_SEED_GATE value: trimmed and lower-cased, "reject" or
// "strict" reject, "off" or "none" off, anything else (also "") warn.
SeedGateMode parseSeedGateMode(std::string_view text);
// "reject", "off" or "warn".
std::string_view SeedGateModeString(SeedGateMode m);

// Called after a seed was merged, with the changed records (not while the
// boot world is applied).
using SeedAppliedHook = std::function<void(Ctx&, const std::vector<SeedChange>&)>;

// The warning logged once for a gap (until the next reset).
std::string seedGapWarning(const SeedGap& gap);

}  // namespace runtime
