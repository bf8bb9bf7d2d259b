// Build stamps: the texts fixed when the program is built, read by the
// process life, the control plane, the usage reports and the boot world.
//
// Thread-safety: constants; read from any thread.
#pragma once

#include <string>
#include <string_view>

namespace runtime {

// The stamps exactly as stamped (the version document reports these).
std::string_view ProductName();     // "quayside-twin"
std::string_view BuildVersion();    // "0.0.4"
std::string_view BuildCommit();     // 40 lower-case hex digits
std::string_view CanonicalWorld();  // "quayside_open_queue"

// The product and version as the identity lines, the banner, the usage
// reports and the install-id folder show them: "twin" and "dev" stand in for
// an empty stamp.
std::string ShownProduct();
std::string ShownVersion();

// The version of the control-plane contract.
inline constexpr int kControlContract = 9;

// Where usage reports are posted; empty (the default build) means nowhere.
std::string_view ReportEndpoint();

}  // namespace runtime
