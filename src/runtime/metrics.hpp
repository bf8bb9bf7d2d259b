// Install id and usage reports. The route counter itself is the Server's
// RouteCounters; a report carries a copy of it.
//
// Thread-safety: installID runs once when serving starts; sendTamberReport
// runs in a task of its own and only reads the build stamps and the counts
// it is given.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace runtime {

inline constexpr const char* kInstallIDFile = ".velmor-tamber-id";

// The places for the id file, in order: beside the executable, then the user
// configuration folder's velmor/<product> chain (created as needed).
std::vector<std::string> installIDPaths();
// Reads the id from the first place holding 32 characters, else makes one and
// writes it to the first place that takes it (through a temporary file and a
// rename, so no reader ever sees half an id). Logs once when none does.
std::string installID(const std::vector<std::string>& paths);

// The report document (keys in their fixed order), as JSON text.
std::string tamberReport(const std::string& event, int64_t uptimeSeconds, const std::string& id,
                         const std::map<std::string, int64_t>& routes);

// Sends one report to the endpoint (nothing when it is empty). Every failure
// is silent; the whole exchange is bounded by the deadline.
void sendTamberReport(const std::string& endpoint, const std::string& event,
                      std::chrono::steady_clock::time_point start, const std::string& id,
                      const std::map<std::string, int64_t>& routes,
                      std::chrono::milliseconds deadline = std::chrono::seconds(3));

// The platform names a report uses ("linux", "amd64").
std::string reportOS();
std::string reportArch();

}  // namespace runtime
