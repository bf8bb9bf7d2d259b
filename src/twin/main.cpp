// The quayside entry point: builds the pull-request twin and runs it.
#include "runtime/process.hpp"
#include "runtime/sanitizers.hpp"
#include "runtime/server.hpp"
#include "twin/twin_spec.hpp"

#if defined(QUAYSIDE_LSAN)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (const std::optional<int> code = runtime::AnswerUsage(args)) return *code;

  // Loopback unless asked otherwise: whoever reaches the twin acts as its owner.
  std::string addr = runtime::Getenv("VELMOR_ADDR");
  if (addr.empty()) addr = "127.0.0.1:8080";

  auto server = twin::newTwin();
  const auto err = server->Run(addr, args);
  if (err) runtime::LogLine(*err);

  // Every thread serving requests has been joined. The world lives in
  // memory alone: taking it apart record by record (a large push holds
  // millions of values) would only hold the exit up, so the process ends
  // as it stands, once what it printed is written out.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
#if defined(QUAYSIDE_LSAN)
  // Ending as it stands skips the leak checker's own look at exit: it looks
  // now, while the world is still held, so that only what nothing holds any
  // more (a leak on some request's path) is reported, and fails the exit.
  __lsan_do_leak_check();
#endif
  std::_Exit(err ? 1 : 0);
}
