// The built-in scenario pack: the files of src/twin/scenarios, compiled into
// the program as an exact-name file tree under the folder "scenarios".
//
// Thread-safety: immutable; built on first use.
#pragma once

#include "runtime/embedded.hpp"
#include "runtime/scenario.hpp"

#include <memory>
#include <string_view>

namespace twin {

// The folder of the built-in tree that holds the scenario files.
inline constexpr std::string_view kScenarioDir = "scenarios";

// The built-in file tree (also read by the git pack sidecar).
std::shared_ptr<const runtime::EmbeddedFS> BuiltinFiles();

// The pack of the built-in tree's scenario folder.
runtime::ScenarioPack BuiltinScenarioPack();

}  // namespace twin
