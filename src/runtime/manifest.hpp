// The register manifest: which registers a twin's world has, their key
// fields and their typed, required or optional fields. Seed documents are
// parsed and checked against it (see seedgate.hpp).
//
// Thread-safety: a manifest is built once before serving and only read
// afterwards; every function here is pure.
#pragma once

#include "json/json.hpp"
#include "runtime/store.hpp"
#include "runtime/values.hpp"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {

struct FieldSpec {
  std::string Name;    // "name"
  std::string Type;    // "type": string, integer, boolean, object, array
  std::string Format;  // "format"
  bool Required = false;
};

struct RegisterSpec {
  std::string ID;    // the Store register it describes
  std::string Kind;  // "document_collection"; "clock" and "entropy" are reserved
  std::vector<std::string> KeyFields;  // descriptive dotted paths
  std::vector<FieldSpec> Fields;
};

// One refused seed entry. Written as {"register", "key"?, "error"}.
struct SeedError {
  std::string Register;
  std::string Key;
  std::string Message;

  json::Object ToJSON() const;
};

// A record that would lack fields after merging.
struct SeedGap {
  std::string Register;
  std::string Key;
  std::vector<std::string> MissingRequired;
  std::vector<std::string> MissingOptional;

  // record "k" is missing N required field(s): a, b (and M optional, e.g. x, y, z)
  std::string message() const;
};

// One record changed by a seed: a copy of it before and after (null when absent).
struct SeedChange {
  std::string Register;
  std::string Key;
  Record Before;
  Record After;
};

// The field names a record would have after a seed merge.
using PostMergeFieldsFn =
    std::function<std::set<std::string>(std::string_view reg, std::string_view key, const json::Object& rec)>;

struct ParsedSeed {
  std::optional<World> seed;      // set when the document was accepted
  std::vector<SeedError> errors;  // set when it was refused (all of them, in walk order)
};

struct SeedManifest {
  std::vector<RegisterSpec> Registers;

  // The register of that id, or nullptr.
  const RegisterSpec* Find(std::string_view id) const;

  // Parses a seed document: register id -> {key -> record}. A blank document
  // gives neither a seed nor errors; any error drops the whole seed.
  ParsedSeed ParseSeed(std::string_view doc) const;

  // The records of the seed that would lack required fields after merging,
  // registers and keys in byte order.
  std::vector<SeedGap> SeedGaps(const World& seed, const PostMergeFieldsFn& postMerge) const;
};

// True for the kinds no seed document may fill.
bool IsReservedRegisterKind(std::string_view kind);

}  // namespace runtime
