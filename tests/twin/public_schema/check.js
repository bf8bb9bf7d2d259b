// Reads the twin's printed schema (SDL) and the pinned extract of the
// service's published schema (types.json), builds the twin's schema with
// graphql-js, and prints {"builds": true, "differences": [...]}: every twin
// type, field or member that the service lacks, or whose type differs (a
// field may return a member of the service's interface or union).
// Usage: node check.js twin.graphql types.json
'use strict';
const fs = require('fs');
const g = require('graphql');

const [sdlFile, typesFile] = process.argv.slice(2);
const twin = g.buildSchema(fs.readFileSync(sdlFile, 'utf8'), { assumeValid: true });
const theirs = JSON.parse(fs.readFileSync(typesFile, 'utf8'));

function kindOf(t) {
  if (g.isObjectType(t)) return 'OBJECT';
  if (g.isInterfaceType(t)) return 'INTERFACE';
  if (g.isUnionType(t)) return 'UNION';
  if (g.isEnumType(t)) return 'ENUM';
  return 'SCALAR';
}

function compatible(ours, their) {
  const bare = their.replace(/!/g, '');
  if (ours.startsWith('[') !== bare.startsWith('[')) return false;
  const o = ours.replace(/[[\]]/g, '');
  const t = bare.replace(/[[\]]/g, '');
  return o === t || ((theirs[t] || {}).members || []).includes(o);
}

const differences = [];
for (const t of Object.values(twin.getTypeMap())) {
  if (t.name.startsWith('__') || g.isSpecifiedScalarType(t)) continue;
  const p = theirs[t.name];
  if (!p) {
    differences.push(t.name + ': no such type');
    continue;
  }
  if (p.kind !== kindOf(t)) differences.push(t.name + ': ' + kindOf(t) + ' here, ' + p.kind + ' there');
  if (g.isObjectType(t) || g.isInterfaceType(t)) {
    for (const [name, def] of Object.entries(t.getFields())) {
      const their = (p.fields || {})[name];
      if (their === undefined) differences.push(t.name + '.' + name + ': no such field');
      else if (!compatible(String(def.type), their)) {
        differences.push(t.name + '.' + name + ': ' + String(def.type) + ' here, ' + their + ' there');
      }
    }
  }
  if (g.isUnionType(t)) {
    for (const m of t.getTypes()) {
      if (!(p.members || []).includes(m.name)) differences.push(t.name + ': member ' + m.name + ' not there');
    }
  }
}
process.stdout.write(JSON.stringify({ builds: true, differences: differences.sort() }));
