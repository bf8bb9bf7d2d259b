// Reads {"sdl": ..., "docs": [...]} from the file named on the command line
// and prints, for each document, what graphql-js makes of it: whether it
// parses, its operations and fields with their positions, where the field
// rules of validation fail, and, when they pass, the response keys whose
// fields cannot be merged; and the operation and fragment names that clash.
'use strict';
const fs = require('fs');
const g = require('graphql');

const input = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const schema = g.buildSchema(input.sdl, { assumeValid: true });

function at(source, node) {
  const loc = g.getLocation(source, node.loc.start);
  return loc.line + ':' + loc.column;
}

// The field that owns each selection set: graphql-js places a leaf's
// sub-selection error at the set, this engine at the field.
const owner = new Map();

function walk(source, sel, out) {
  for (const s of sel.selections) {
    if (s.kind === 'Field') {
      out.push((s.alias ? s.alias.value + ':' : '') + s.name.value + '@' + at(source, s));
      if (s.selectionSet) {
        owner.set(s.selectionSet, s);
        walk(source, s.selectionSet, out);
      }
    } else if (s.kind === 'InlineFragment') {
      walk(source, s.selectionSet, out);
    }
  }
}

const results = input.docs.map((text) => {
  const source = new g.Source(text);
  let doc;
  try {
    doc = g.parse(source);
  } catch (e) {
    return { parses: false };
  }
  const ops = [];
  const fields = [];
  // The engine keeps the last definition of a fragment name (and refuses a
  // document that defines one twice): the last of each is compared.
  const last = new Map();
  for (const d of doc.definitions) if (d.kind === 'FragmentDefinition') last.set(d.name.value, d);
  const frags = [...last.values()];
  frags.sort((a, b) => (a.name.value < b.name.value ? -1 : a.name.value > b.name.value ? 1 : 0));
  for (const d of doc.definitions) {
    if (d.kind !== 'OperationDefinition') continue;
    ops.push(d.operation + (d.name ? ' ' + d.name.value : '') + '@' + at(source, d));
    walk(source, d.selectionSet, fields);
  }
  for (const f of frags) {
    ops.push('fragment ' + f.name.value + '@' + at(source, f));
    walk(source, f.selectionSet, fields);
  }
  const errs = g.validate(schema, doc, [g.FieldsOnCorrectTypeRule, g.ScalarLeafsRule]);
  const invalid = [...new Set(errs.map((e) => at(source, owner.get(e.nodes[0]) || e.nodes[0])))].sort();
  let conflicts = [];
  if (invalid.length === 0) {
    const overlap = g.validate(schema, doc, [g.OverlappingFieldsCanBeMergedRule]);
    conflicts = [...new Set(overlap.map((e) => /^Fields "([^"]*)" conflict/.exec(e.message)[1]))].sort();
  }
  // Operation names: those given to several operations, and where the
  // anonymous operations stand beside others; fragment names given to
  // several fragments.
  const naming = g.validate(schema, doc, [g.UniqueOperationNamesRule, g.LoneAnonymousOperationRule,
    g.UniqueFragmentNamesRule]);
  const names = [...new Set(naming.map((e) => {
    const m = /^There can be only one operation named "([^"]*)"/.exec(e.message);
    const f = /^There can be only one fragment named "([^"]*)"/.exec(e.message);
    return m ? 'unique:' + m[1] : f ? 'fragment:' + f[1] : 'anonymous@' + at(source, e.nodes[0]);
  }))].sort();
  return { parses: true, ops, fields, invalid, conflicts, names };
});
process.stdout.write(JSON.stringify(results));
