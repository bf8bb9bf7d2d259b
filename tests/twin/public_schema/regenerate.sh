#!/bin/sh
# Regenerates types.json from a pinned release of the service's published
# schema (the npm package @octokit/graphql-schema ships it as schema.graphql).
# Run from anywhere; needs npm, node and graphql-js (scripts/install-deps).
set -eu
version=15.26.1
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "@octokit/graphql-schema@$version" >/dev/null && tar xzf ./*.tgz)
NODE_PATH=/usr/share/nodejs node "$here/extract.js" "$work/package/schema.graphql" \
  "$root"/src/twin/graphql/*.cpp "$root"/src/twin/graphql/mutations/*.cpp > "$here/types.json"
echo "types.json regenerated from @octokit/graphql-schema@$version"
