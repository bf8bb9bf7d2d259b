// What the engine's own sources share and nothing outside the engine uses:
// the canonical text of a written value, the weight of an error in the
// answer's error list, and the check of fields merged under one response key.
#pragma once

#include "gqlwire/gqlwire.hpp"

#include <string>
#include <vector>

namespace gqlwire::internal {

// The text of a value as written in the document, each kind marked:
// variables by name, numbers as their tokens. With sortedObjects the entries
// of input objects are in name order (two spellings of one object read the
// same), else in document order.
void ValueText(const Value& v, bool sortedObjects, std::string& out);

// What an error adds to the error list of an answer: its message and path
// and a frame for the rest.
size_t ErrorWeight(const Error& e);
// What an error holds in memory, as the engine counts it.
size_t ErrorHeld(const Error& e);

// The errors of a validation within the error list's bound (kMaxErrorBytes):
// the error that would pass it is replaced by one that says validation
// stopped, and nothing is added after it. A scale, when given, weighs what
// the list holds as it grows; once it refuses, validation stops and the
// list is overweight (its errors are no answer).
class ValidationErrors {
 public:
  explicit ValidationErrors(json::Scale* scale = nullptr) : scale_(scale) {}
  void Add(ErrorPtr e);
  bool Full() const { return full_ || overweight_; }
  bool Empty() const { return errors_.empty(); }
  bool Overweight() const { return overweight_; }
  std::vector<ErrorPtr> Take() { return std::move(errors_); }

 private:
  std::vector<ErrorPtr> errors_;
  size_t bytes_ = 0;
  bool full_ = false;
  json::Scale* scale_;
  size_t held_ = 0;   // what the errors hold
  size_t told_ = 0;   // what the scale was last told
  bool overweight_ = false;
};

// For a graph given by each node's edges (indices of nodes), whether each
// node lies on a cycle: it reaches itself through one edge or more.
std::vector<bool> OnCycles(const std::vector<std::vector<size_t>>& edges);

// An error of the code with a path and one location.
ErrorPtr Located(std::string_view code, json::Array path, Pos pos);

// The conflicts of an operation whose selections fit the schema: response
// keys given to fields that cannot be merged into one. Two fields under one
// key that can both apply (on one type, or where an interface or a union
// lets both apply) merge when they are the same field with the same
// arguments answering values of the same shape, and their sub-selections,
// merged, merge too; two fields selected on two different object types
// never both apply, and never conflict. One error per conflicting key,
// added to the list; or, for a document whose comparisons would go on far
// longer than its fields, the too-large refusal alone.
std::vector<ErrorPtr> FieldConflicts(const Schema& schema, const Document& doc, const Operation& op, const Type& root,
                                     ValidationErrors& errors);

}  // namespace gqlwire::internal
