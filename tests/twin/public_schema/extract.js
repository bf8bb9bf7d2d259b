// Writes the part of the service's published GraphQL schema that the twin
// declares: every type named in the twin's schema sources (with its
// Connection and Edge pair), as {name: {kind, fields, members}}, keeping the
// fields whose names occur in those sources, each with its type as the
// schema writes it (arguments and descriptions left out).
// Usage: node extract.js schema.graphql src/twin/graphql/*.cpp > types.json
'use strict';
const fs = require('fs');
const g = require('graphql');

const [schemaFile, ...sources] = process.argv.slice(2);
const schema = g.buildSchema(fs.readFileSync(schemaFile, 'utf8'), { assumeValid: true, assumeValidSDL: true });

const names = new Set();
const words = new Set();
for (const file of sources) {
  const text = fs.readFileSync(file, 'utf8');
  for (const m of text.matchAll(/[a-z][A-Za-z0-9]*/g)) words.add(m[0]);
  for (const m of text.matchAll(/"([A-Z][A-Za-z0-9]*)"/g)) {
    names.add(m[1]);
    names.add(m[1] + 'Connection');
    names.add(m[1] + 'Edge');
  }
}

const out = {};
for (const name of [...names].sort()) {
  const t = schema.getType(name);
  if (!t || name.startsWith('__')) continue;
  const entry = {};
  if (g.isObjectType(t) || g.isInterfaceType(t)) {
    entry.kind = g.isObjectType(t) ? 'OBJECT' : 'INTERFACE';
    entry.fields = {};
    for (const [f, def] of Object.entries(t.getFields())) {
      if (words.has(f)) entry.fields[f] = String(def.type);
    }
    if (g.isInterfaceType(t)) entry.members = schema.getPossibleTypes(t).map((m) => m.name).sort();
  } else if (g.isUnionType(t)) {
    entry.kind = 'UNION';
    entry.members = t.getTypes().map((m) => m.name).sort();
  } else {
    entry.kind = g.isEnumType(t) ? 'ENUM' : 'SCALAR';
  }
  out[name] = entry;
}
// The interfaces and unions that kept fields return, with their members, so
// that a field returning one of the members can be compared.
for (const entry of Object.values(out)) {
  for (const type of Object.values(entry.fields || {})) {
    const t = g.getNamedType(schema.getType(type.replace(/[[\]!]/g, '')));
    if (out[t.name] || !g.isAbstractType(t)) continue;
    out[t.name] = { kind: g.isInterfaceType(t) ? 'INTERFACE' : 'UNION',
                    members: schema.getPossibleTypes(t).map((m) => m.name).sort() };
  }
}
process.stdout.write(JSON.stringify(out, null, 1) + '\n');
