#!/usr/bin/env bash
# The web bundle's staging (cmake/stage_web_bundle.cmake): each page with a copy of common/, a
# version.json that stays the same while the page's files do and changes with them (so that the
# console redeploys only changed pages), and files the sources dropped removed.
#
#   stage-bundle-test.sh <repo>
set -euo pipefail
repo=$(cd "${1:?repo}" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp -r "$repo/web" "$tmp/web"
stage() { cmake -DSRC="$tmp/web" -DDST="$tmp/static" -DVERSION=9.8.7 -P "$repo/cmake/stage_web_bundle.cmake"; }
version() { sed -n 's/.*"version": "\([^"]*\)".*/\1/p' "$tmp/static/$1/version.json"; }
fail() { echo "FAIL: $*"; exit 1; }
pages="web_teacher web_student web_wps"

stage
declare -A first
for p in $pages; do
    v=$(version "$p")
    [[ "$v" =~ ^9\.8\.7\+[0-9a-f]{16}$ ]] || fail "$p version '$v'"
    [ -f "$tmp/static/$p/index.html" ] || fail "$p has no index.html"
    cmp -s "$tmp/web/common/api.js" "$tmp/static/$p/common/api.js" || fail "$p has no copy of common/"
    first[$p]=$v
done

stage
for p in $pages; do [ "$(version "$p")" = "${first[$p]}" ] || fail "$p version changed without a change"; done

echo "// changed" >> "$tmp/web/web_wps/wps.js"
stage
[ "$(version web_wps)" != "${first[web_wps]}" ] || fail "web_wps version kept after its file changed"
[ "$(version web_teacher)" = "${first[web_teacher]}" ] || fail "web_teacher version changed with another page"
[ "$(version web_student)" = "${first[web_student]}" ] || fail "web_student version changed with another page"

wps=$(version web_wps)
echo "/* changed */" >> "$tmp/web/common/base.css"
stage
[ "$(version web_teacher)" != "${first[web_teacher]}" ] || fail "a shared file's change kept web_teacher's version"
[ "$(version web_wps)" != "$wps" ] || fail "a shared file's change kept web_wps's version"

rm "$tmp/web/web_student/student.css"
stage
[ ! -e "$tmp/static/web_student/student.css" ] || fail "a dropped file stayed staged"
echo "stage-bundle-test: ok"
