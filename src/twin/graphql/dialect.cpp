// The GitHub error dialect: every error of POST /graphql in the service's key
// order, wording, extension codes and error types.
#include "twin/graphql/graphql.hpp"

namespace twin {

// Turns an engine error into the GraphQL error object a client receives. Rendering goes through
// githubErrors::Render, which looks up the error's type in a fixed table, asks gqlExtensions for
// the machine-readable part and gqlMessage for the text. Each of these picks its result from the
// error's code alone or nearly so, and a code that one of them does not know falls back to an
// absent key or to the error's own message. Nothing here changes the error it is given.
const std::map<std::string, std::string, std::less<>>& gqlErrorTypes() {
  // Built on the first call and never changed after, so the returned reference stays good and
  // later callers share it without a lock.
  static const std::map<std::string, std::string, std::less<>> types = {
      {std::string(gqlwire::CodeNotFound), "NOT_FOUND"},
      {std::string(gqlwire::CodeForbidden), "FORBIDDEN"},
      {std::string(gqlwire::CodeUnprocessable), "UNPROCESSABLE"},
      {std::string(kCodeNodeLimit), "MAX_NODE_LIMIT_EXCEEDED"},
      {std::string(gqlwire::CodeResourceLimits), "RESOURCE_LIMITS_EXCEEDED"},
  };
  return types;
}

namespace {

// Joins the sides in the order given: "a", "b" and "c" become "a or b or c", one side stands
// alone, and none gives an empty string.
std::string conflictSides(const gqlwire::Error& e) {
  std::string out;
  for (size_t i = 0; i < e.ConflictSides.size(); ++i) {
    if (i) out += " or ";
    out += e.ConflictSides[i];
  }
  return out;
}

}  // namespace

// Returns nullopt for a code without extensions, so that Render leaves the key out instead of
// writing an empty object. A key added to a branch must go in at its sorted place, as "code",
// "conflicts", "fieldName" do.
std::optional<json::Object> gqlExtensions(const gqlwire::Error& e) {
  // Keys are set in byte order: the object is written as built.
  json::Object o;
  const std::string_view c = e.Code;
  if (c == gqlwire::CodeFragmentCycle) {
    o.emplace("code", "infiniteLoop");
    o.emplace("fragmentName", e.FragmentName);
  } else if (c == gqlwire::CodeUndefinedType) {
    o.emplace("code", "undefinedType");
    o.emplace("typeName", e.TypeName);
  } else if (c == gqlwire::CodeUndefinedField) {
    o.emplace("code", "undefinedField");
    o.emplace("fieldName", e.FieldName);
    o.emplace("typeName", e.TypeName);
  } else if (c == gqlwire::CodeMissingSelection || c == gqlwire::CodeSelectionOnLeaf) {
    o.emplace("code", "selectionMismatch");
    o.emplace("nodeName", "field '" + e.FieldName + "'");
    o.emplace("typeName", e.TypeName);
  } else if (c == gqlwire::CodeUndefinedFragment) {
    o.emplace("code", "useAndDefineFragment");
    o.emplace("fragmentName", e.FragmentName);
  } else if (c == gqlwire::CodeDuplicateOperationName || c == gqlwire::CodeAnonymousOperation) {
    o.emplace("code", "uniquelyNamedOperations");
    // An anonymous operation has no name to report, so the key is left out rather than set to an
    // empty string.
    if (!e.Operation.empty()) o.emplace("operationName", e.Operation);
  } else if (c == gqlwire::CodeDuplicateFragmentName) {
    o.emplace("code", "fragmentNotUnique");
    o.emplace("fragmentName", e.FragmentName);
  } else if (c == gqlwire::CodeFieldConflict) {
    o.emplace("code", "fieldConflict");
    o.emplace("conflicts", conflictSides(e));
    // The conflict key is preferred, with the field's name as the fallback; gqlMessage makes the
    // same choice, so both name the same field.
    o.emplace("fieldName", e.ConflictKey.empty() ? e.FieldName : e.ConflictKey);
  } else {
    return std::nullopt;
  }
  return o;
}

std::string gqlMessage(const gqlwire::Error& e) {
  const std::string_view c = e.Code;
  if (c == gqlwire::CodeSyntax) {
    // front() on an empty list is undefined, so an error without locations prints a default
    // position.
    const gqlwire::Pos p = e.Locations.empty() ? gqlwire::Pos{} : e.Locations.front();
    return "Parse error on " + e.Message + " (" + std::to_string(p.Line) + ":" + std::to_string(p.Column) + ")";
  }
  if (c == gqlwire::CodeBadBody) return "Problems parsing JSON";
  if (c == gqlwire::CodeCoercion) {
    return "Argument '" + e.ArgName + "' has an invalid value (" + e.Value + "). Expected type '" + e.TypeName + "'.";
  }
  if (c == gqlwire::CodeNoOperation) return "An operation must be provided";
  if (c == gqlwire::CodeOperationNameRequired) return "An operation name is required";
  if (c == gqlwire::CodeDuplicateOperationName) return "Operation name \"" + e.Operation + "\" must be unique";
  if (c == gqlwire::CodeDuplicateFragmentName) return "Fragment name \"" + e.FragmentName + "\" must be unique";
  if (c == gqlwire::CodeAnonymousOperation) return "Operation name is required when multiple operations are present";
  if (c == gqlwire::CodeFragmentCycle) return "Fragment " + e.FragmentName + " contains an infinite loop";
  if (c == gqlwire::CodeInvalidCursor) return "`" + e.Value + "` does not appear to be a valid cursor.";
  if (c == gqlwire::CodeUndefinedType) return "No such type " + e.TypeName + ", so it can't be a fragment condition";
  if (c == gqlwire::CodeUndefinedField) return "Field '" + e.FieldName + "' doesn't exist on type '" + e.TypeName + "'";
  if (c == gqlwire::CodeMissingSelection) {
    return "Field must have selections (field '" + e.FieldName + "' returns " + e.TypeName +
           " but has no selections. Did you mean '" + e.FieldName + " { ... }'?)";
  }
  if (c == gqlwire::CodeSelectionOnLeaf) {
    std::string names;
    // Selections "id" and "login" give 'id', 'login' between the brackets.
    for (size_t i = 0; i < e.Selections.size(); ++i) names += (i ? ", '" : "'") + e.Selections[i] + "'";
    return "Selections can't be made on scalars (field '" + e.FieldName + "' returns " + e.TypeName +
           " but has selections [" + names + "])";
  }
  if (c == gqlwire::CodeUnknownOperation) return "No operation named " + json::Quote(e.Operation);
  if (c == gqlwire::CodeUndefinedFragment) return "Fragment " + e.FragmentName + " was used, but not defined";
  if (c == gqlwire::CodeUnsupportedOperation) return "Schema is not configured for " + e.OperationKind;
  // A conflict without a kind falls through to the message it was raised with.
  if (c == gqlwire::CodeFieldConflict && !e.ConflictKind.empty()) {
    // Key "a", kind "argument" and sides "x" and "y" give "Field 'a' has an argument conflict: x
    // or y?".
    return "Field '" + (e.ConflictKey.empty() ? e.FieldName : e.ConflictKey) + "' has " +
           (e.ConflictKind == "argument" ? "an " : "a ") + e.ConflictKind + " conflict: " + conflictSides(e) + "?";
  }
  // Resolver failures, the paging and not-found codes, the size refusal,
  // the resource limits and the node limit keep the text
  // they were raised with.
  return e.Message;
}

// The order of the Set calls is the key order of the answer; type, path and extensions appear only
// when there is something to say, locations and message every time.
gqlwire::OrderedMap githubErrors::Render(const gqlwire::Error& e) const {
  gqlwire::OrderedMap m;
  const auto& types = gqlErrorTypes();
  if (auto it = types.find(e.Code); it != types.end()) m.Set("type", json::Value(it->second));
  if (e.Path) m.Set("path", *e.Path);
  if (auto ext = gqlExtensions(e)) m.Set("extensions", std::move(*ext));
  m.Set("locations", gqlwire::Locations(e));
  m.Set("message", json::Value(gqlMessage(e)));
  return m;
}

}  // namespace twin
