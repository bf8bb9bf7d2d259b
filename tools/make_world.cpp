// Writes the canonical world's scenario file from its authored git history:
//   make_world <path to quayside_open_queue.json>
// Nothing is written when a consistency check fails; the failures are listed
// on standard error and the exit status is 1.
#include "world_gen.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_world <path of " << worldgen::kWorldFile << ">\n";
    return 2;
  }
  const worldgen::Built built = worldgen::BuildCanonicalWorld();
  if (!built.problems.empty()) {
    for (const std::string& p : built.problems) std::cerr << "make_world: " << p << "\n";
    return 1;
  }
  std::ofstream f(argv[1], std::ios::binary | std::ios::trunc);
  f.write(built.document.data(), static_cast<std::streamsize>(built.document.size()));
  f.close();
  if (!f) {
    std::cerr << "make_world: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
