// Validates GraphQL documents against the pinned extract of the service's
// published schema (types.json): every selected field exists on its type
// there, leaves are scalars or enums and objects have selections, fragments
// are known and can apply, type names are known. The extract holds no
// arguments, so arguments are not checked. Prints {"file": [messages], ...}
// with an empty list for a document that validates.
// Usage: node validate.js types.json doc.graphql...
'use strict';
const fs = require('fs');
const g = require('graphql');

const [typesFile, ...docs] = process.argv.slice(2);
const types = JSON.parse(fs.readFileSync(typesFile, 'utf8'));
const builtin = new Set(['ID', 'String', 'Int', 'Float', 'Boolean']);
const bare = (t) => t.replace(/[[\]!]/g, '');

// Which interfaces each type implements, from the interfaces' members.
const implementsOf = {};
for (const [name, t] of Object.entries(types)) {
  if (t.kind !== 'INTERFACE') continue;
  for (const m of t.members || []) (implementsOf[m] = implementsOf[m] || []).push(name);
}
const referenced = new Set();
let sdl = '';
for (const [name, t] of Object.entries(types)) {
  if (t.kind === 'SCALAR') {
    if (!builtin.has(name)) sdl += `scalar ${name}\n`;
  } else if (t.kind === 'ENUM') {
    sdl += `enum ${name} { VALUE }\n`;
  } else if (t.kind === 'UNION') {
    (t.members || []).forEach((m) => referenced.add(m));
    sdl += `union ${name} = ${(t.members || []).join(' | ')}\n`;
  } else {
    const fields = Object.entries(t.fields || {});
    fields.forEach(([, type]) => referenced.add(bare(type)));
    const body = fields.length ? fields.map(([f, type]) => `  ${f}: ${type}`).join('\n') : '  _: String';
    const impl = t.kind === 'OBJECT' && implementsOf[name] ? ` implements ${implementsOf[name].join(' & ')}` : '';
    sdl += `${t.kind === 'OBJECT' ? 'type' : 'interface'} ${name}${impl} {\n${body}\n}\n`;
  }
}
// Types the kept fields name but the extract leaves out: members of
// interfaces and unions become empty objects, anything else a scalar.
for (const m of new Set([...referenced, ...Object.keys(implementsOf)])) {
  if (types[m] || builtin.has(m)) continue;
  const impl = implementsOf[m] ? ` implements ${implementsOf[m].join(' & ')}` : '';
  sdl += implementsOf[m] || Object.values(types).some((t) => t.kind === 'UNION' && (t.members || []).includes(m))
    ? `type ${m}${impl} { _: String }\n` : `scalar ${m}\n`;
}
const schema = g.buildSchema(sdl, { assumeValid: true });
const rules = [g.FieldsOnCorrectTypeRule, g.ScalarLeafsRule, g.KnownFragmentNamesRule, g.PossibleFragmentSpreadsRule,
               g.KnownTypeNamesRule];
const out = {};
for (const file of docs) {
  out[file] = g.validate(schema, g.parse(fs.readFileSync(file, 'utf8')), rules).map((e) => e.message);
}
process.stdout.write(JSON.stringify(out));
