// The scenario pack of the bench build's quayside_scale binary: the built-in
// pack (src/twin/scenarios) plus the 10,000 pull request world that
// bench/scale_world.py writes into the build directory, embedded with an
// assembler .incbin (bench/CMakeLists.txt) because it is far too big for
// tools/embed_files.cmake. These definitions take the place of
// src/twin/scenarios.cpp in that binary only; the quayside binary is unchanged.
#include "twin/scenarios.hpp"

#include <cstddef>
#include <vector>

extern const runtime::EmbeddedFile quaysideBuiltinFiles[];
extern const std::size_t quaysideBuiltinFilesCount;

extern "C" const unsigned char quaysideScaleWorld[];
extern "C" const unsigned char quaysideScaleWorldEnd[];

namespace twin {

std::shared_ptr<const runtime::EmbeddedFS> BuiltinFiles() {
  static const auto fs = [] {
    std::vector<runtime::EmbeddedFile> files(quaysideBuiltinFiles, quaysideBuiltinFiles + quaysideBuiltinFilesCount);
    files.push_back({"scenarios/quayside_scale_10k.json", quaysideScaleWorld,
                     static_cast<std::size_t>(quaysideScaleWorldEnd - quaysideScaleWorld)});
    return std::make_shared<const runtime::EmbeddedFS>(files.data(), files.size());
  }();
  return fs;
}

runtime::ScenarioPack BuiltinScenarioPack() { return runtime::ScenarioPack{BuiltinFiles(), std::string(kScenarioDir)}; }

}  // namespace twin
