/*
 * Wraps the generated file table in one shared tree that every built-in pack holds.
 */
#include "twin/scenarios.hpp"

#include <cstddef>

// The table generated from src/twin/scenarios at build time.
extern const runtime::EmbeddedFile quaysideBuiltinFiles[];
// The array's bound is unknown here, so its length comes separately.
extern const std::size_t quaysideBuiltinFilesCount;

namespace twin {

std::shared_ptr<const runtime::EmbeddedFS> BuiltinFiles() {
  // Concurrent first calls still build one tree.
  static const auto fs = std::make_shared<const runtime::EmbeddedFS>(quaysideBuiltinFiles, quaysideBuiltinFilesCount);
  return fs;
}

runtime::ScenarioPack BuiltinScenarioPack() { return runtime::ScenarioPack{BuiltinFiles(), std::string(kScenarioDir)}; }

}  // namespace twin
