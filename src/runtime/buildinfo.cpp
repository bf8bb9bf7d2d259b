/*
 * Fixes the build's texts as compile-time constants and hands them out, as views of the stamps or
 * as strings with a fallback for an empty one.
 */
#include "runtime/buildinfo.hpp"

#include "build_commit.h"

#ifndef QUAYSIDE_REPORT_ENDPOINT
// Applies only when the build defines no endpoint itself.
#define QUAYSIDE_REPORT_ENDPOINT ""
#endif

namespace runtime {

namespace {

constexpr std::string_view kProductName = "quayside-twin";
constexpr std::string_view kBuildVersion = "0.0.4";
constexpr std::string_view kBuildCommit = QUAYSIDE_BUILD_COMMIT;
constexpr std::string_view kCanonicalWorld = "quayside_open_queue";
constexpr std::string_view kReportEndpoint = QUAYSIDE_REPORT_ENDPOINT;

}  // namespace

// The views point at static storage, so they stay valid for the whole run.
std::string_view ProductName() { return kProductName; }
std::string_view BuildVersion() { return kBuildVersion; }
std::string_view BuildCommit() { return kBuildCommit; }
std::string_view CanonicalWorld() { return kCanonicalWorld; }

std::string ShownProduct() { return kProductName.empty() ? "twin" : std::string(kProductName); }
std::string ShownVersion() { return kBuildVersion.empty() ? "dev" : std::string(kBuildVersion); }

std::string_view ReportEndpoint() { return kReportEndpoint; }

}  // namespace runtime
