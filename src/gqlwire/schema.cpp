// Building a schema: types, fields, ready-made resolvers and introspection.
#include "gqlwire/gqlwire.hpp"

#include <cstdio>
#include <cstdlib>

namespace gqlwire {

namespace {

// Ends the process rather than throwing, so a mistake in building a schema cannot be caught and
// carried past.
[[noreturn]] void stop(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::abort();
}

std::shared_ptr<Type> newType(std::string name, const char* kind) {
  auto t = std::make_shared<Type>();
  t->Name = std::move(name);
  t->Kind = kind;
  return t;
}

// A name seen before keeps its place in order while its definition is replaced: adding a, b and
// then a again leaves the order a, b, with the second a in force.
void addFields(Type& t, std::vector<FieldDef> fields) {
  for (auto& f : fields) {
    if (!t.Fields.count(f.Name)) t.order.push_back(f.Name);
    // Copied out first because the call below moves f, name included, while also needing the key.
    std::string name = f.Name;
    t.Fields.insert_or_assign(std::move(name), std::make_shared<FieldDef>(std::move(f)));
  }
}

}  // namespace

// Reduces a type reference to a bare name and a list flag: "[User!]!" gives List true and Returns
// "User". Non-null marks are dropped, and "[[Int]]" comes out the same as "[Int]".
FieldDef F(std::string name, std::string_view typeRef, Resolver resolve) {
  FieldDef f;
  f.Name = std::move(name);
  // Must be read before the stripping below removes the bracket.
  f.List = !typeRef.empty() && typeRef.front() == '[';
  auto strip = [](char c) { return c == '[' || c == ']' || c == '!'; };
  while (!typeRef.empty() && strip(typeRef.front())) typeRef.remove_prefix(1);
  while (!typeRef.empty() && strip(typeRef.back())) typeRef.remove_suffix(1);
  f.Returns = std::string(typeRef);
  f.Resolve = std::move(resolve);
  return f;
}

Resolver Const(Any value) {
  // The lambda is not mutable, so each call copies the captured value out and leaves it intact for
  // the next.
  return [value = std::move(value)](Request&, const Any&, const Args&) -> Result { return value; };
}

// Yields null, not an error, when the key is absent or the parent is neither a map nor a JSON
// record; a tagged Object is not looked into.
Resolver Key(std::string name) {
  return [name = std::move(name)](Request&, const Any& parent, const Args&) -> Result {
    return parent.Member(name);
  };
}

void Schema::Scalar(std::string name) {
  auto t = newType(name, "SCALAR");
  Types.insert_or_assign(std::move(name), std::move(t));
}

void Schema::Enum(std::string name) {
  auto t = newType(name, "ENUM");
  Types.insert_or_assign(std::move(name), std::move(t));
}

// Declaring a name again replaces the whole type, its fields and recorded interfaces included,
// whereas Field adds to the existing one.
Type& Schema::Object(std::string name, std::vector<FieldDef> fields) {
  auto t = newType(name, "OBJECT");
  addFields(*t, std::move(fields));
  // Taken before t is moved away; the Type itself stays at the same address under its shared_ptr.
  Type& ref = *t;
  Types.insert_or_assign(std::move(name), std::move(t));
  return ref;
}

// Member names are stored without being looked up, so the members may be declared later.
void Schema::Union(std::string name, std::vector<std::string> members) {
  auto t = newType(name, "UNION");
  t->Possible = std::move(members);
  Types.insert_or_assign(std::move(name), std::move(t));
}

Type& Schema::Interface(std::string name, std::vector<std::string> possible, std::vector<FieldDef> fields) {
  auto t = newType(name, "INTERFACE");
  addFields(*t, std::move(fields));
  t->Possible = std::move(possible);
  // Only members already declared learn of the interface.
  for (const auto& member : t->Possible) {
    auto it = Types.find(member);
    if (it != Types.end()) it->second->Interfaces.push_back(name);
  }
  Type& ref = *t;
  Types.insert_or_assign(std::move(name), std::move(t));
  return ref;
}

// An unknown type name creates an empty OBJECT, so a misspelled one makes a new type instead of
// stopping.
Type& Schema::Field(std::string_view typeName, FieldDef field) {
  auto it = Types.find(typeName);
  if (it == Types.end()) it = Types.emplace(std::string(typeName), newType(std::string(typeName), "OBJECT")).first;
  Type& t = *it->second;
  // Checked before field is moved, since the message quotes its name.
  if (t.Kind != "OBJECT") {
    stop("gqlwire: Field(" + json::Quote(typeName) + ", " + json::Quote(field.Name) + "): " + std::string(typeName) +
         " is a " + t.Kind + ", and only an OBJECT takes fields");
  }
  std::vector<FieldDef> one;
  one.push_back(std::move(field));
  addFields(t, std::move(one));
  return t;
}

const Type* Schema::Lookup(std::string_view name) const {
  auto it = Types.find(name);
  return it == Types.end() ? nullptr : it->second.get();
}

Schema NewSchema(std::string query, std::string mutation, std::shared_ptr<const Dialect> dialect) {
  if (!dialect) stop("gqlwire: NewSchema needs a Dialect; Plain{} writes the standard GraphQL error shape");
  Schema s;
  // Root types are held by name and looked up at validation, so they can be declared after this
  // returns.
  s.Query = std::move(query);
  s.Mutation = std::move(mutation);
  s.Dialect = std::move(dialect);
  for (const char* name : {"ID", "String", "Int", "Float", "Boolean"}) s.Scalar(name);
  s.Object("__Field", {F("name", "String"), F("description", "String"), F("isDeprecated", "Boolean", Const(false)),
                       F("deprecationReason", "String")});
  s.Object("__Type", {F("name", "String"), F("kind", "String"), F("description", "String"),
                      F("fields", "[__Field]", [](Request& req, const Any& parent, const Args&) -> Result {
                        // Looked up per request, so types and fields added after NewSchema show up
                        // here too.
                        const Type* t = req.schema->Lookup(TextForm(parent.Member("name")));
                        // Scalars, enums, unions and unknown names answer null rather than an
                        // empty list.
                        if (!t || (t->Kind != "OBJECT" && t->Kind != "INTERFACE")) return Any();
                        List fields;
                        fields.reserve(t->order.size());
                        // Walks order, not Fields, to list fields as they were declared.
                        for (const auto& name : t->order) fields.push_back(Map{{"name", name}});
                        return fields;
                      })});
  return s;
}

}  // namespace gqlwire
