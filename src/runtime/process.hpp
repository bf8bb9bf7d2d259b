// The life of the twin process: the command line, the one-shot modes
// (identity, health probe, world line), booting, listening, the banner, and
// serving until SIGINT or SIGTERM with a graceful shutdown. Server::Run
// (declared in server.hpp) is defined in process.cpp on top of these
// functions; the event printer it starts is event_printer.hpp's.
//
// Thread-safety: the log writer may be called from any thread (one line is
// one write). The rest runs on the main thread before or around serving.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {

// The graceful shutdown's bound, counted from the signal: the requests under
// way and the event printer's last lines get this long.
inline constexpr auto kShutdownGrace = std::chrono::seconds(2);

// The parsed command line.
struct BootArgs {
  std::string addr;       // listen address; empty when not given
  std::string scenario;   // boot world name; empty when not given
  bool listScenarios = false;
  std::string events;     // print scope text
  bool eventsGiven = false;  // an events value was given (also an empty one)
  bool version = false;
  bool health = false;
  std::string healthAddr;  // after "--health=" or "-health="; may be empty
  bool help = false;        // --help, -help or -h
  std::string unknown;      // the first argument that is no flag of the twin (or lacks its value)
};

// Reads the arguments after the program name.
BootArgs parseBootArgs(const std::vector<std::string>& args);

// The usage text --help prints (and an unknown argument, to standard error).
std::string usageText();

// Answers --help (usage on standard output, 0) and an argument that is no
// flag of the twin (its name and the usage on standard error, 2); nullopt
// when the command line is one to run.
std::optional<int> AnswerUsage(const std::vector<std::string>& args);

// The four identity lines of --version, each ended by a newline.
std::string identityLines(std::string_view modelHash);

// The listening line of the boot log (without the log prefix).
std::string bootBanner(std::string_view listenAddr, std::string_view modelHash, bool compatAuth,
                       bool compatBodyEnc);

// The address shown in the base-URL lines: "localhost:PORT" for an address on
// every interface, else the address unchanged.
std::string hostFor(std::string_view listenAddr);

// The address --health probes: the first non-empty of the --health value, the
// command line's --addr and the given default, in loopback form.
std::string resolveHealthAddr(std::string_view given, const BootArgs& args);
std::string loopbackFor(std::string_view addr);

// One GET of http://ADDR/_velmor/version within 2 seconds: nullopt on 200,
// else the error text.
std::optional<std::string> healthProbe(const std::string& addr);

// The fourth boot line: where usage reports go, or that they are off.
std::string reportNotice();

// Sets how many malloc arenas the process's threads share: one under a
// limit on the address space, else four. Call before any thread starts.
void ShareMallocArenas();

// Writes one log line to standard error: the local date and time
// ("2026/02/01 13:05:09 "), the message, and a newline when it has none.
void LogLine(std::string_view msg);

// The text of the exception being handled (call inside a catch block): what()
// of a standard exception, nullopt for anything else.
std::optional<std::string> CurrentExceptionText();

}  // namespace runtime
