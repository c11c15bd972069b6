#!/usr/bin/env bash
# Installs the pinned s3rver of package-lock.json into a folder of the build tree (npm ci, no
# install scripts), for the S3 storage tests. Run by ctest as the fixture of those tests.
#
#   install.sh <this source folder> <target folder>
#
# Without node or npm it prints why and ends with 77 (the test counts as skipped), or 1 when CI
# is "true". An installation made from the same lock file is kept.
set -euo pipefail
src=$1
dest=$2

node_version=$(command -v node >/dev/null 2>&1 && node --version 2>/dev/null || true)
npm_version=$(command -v npm >/dev/null 2>&1 && npm --version 2>/dev/null || true)
if [ -z "$node_version" ] || [ -z "$npm_version" ]; then
    found="none"
    [ -n "$node_version" ] && found="node $node_version, no npm"
    [ -z "$node_version" ] && [ -n "$npm_version" ] && found="npm $npm_version, no node"
    echo "s3 tests need Node.js with npm (found: $found); skipped"
    if [ "${CI:-}" = "true" ]; then exit 1; fi
    exit 77
fi

mkdir -p "$dest"
cp "$src/launcher.js" "$dest/launcher.js"
if [ -f "$dest/node_modules/s3rver/package.json" ] && cmp -s "$src/package-lock.json" "$dest/package-lock.json"; then
    echo "s3rver already installed in $dest (node $node_version, npm $npm_version)"
    exit 0
fi
cp "$src/package.json" "$src/package-lock.json" "$dest/"
cd "$dest"
npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
echo "s3rver installed in $dest (node $node_version, npm $npm_version)"
