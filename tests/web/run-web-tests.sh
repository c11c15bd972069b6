#!/usr/bin/env bash
# The browser tests of the exam web bundle.
#
#   run-web-tests.sh install <build>   npm ci of tests/web into <build>/web-tests (when the lock changed)
#   run-web-tests.sh test <build> [playwright arguments]
#                                      Playwright with Debian's Chromium against cv_web_rig (the
#                                      arguments, e.g. a case file's name, pick the cases to run)
#
# Without Node.js 20 or later with npm, or without Chromium, it says why and exits 77 (skipped);
# with CI=true that is a failure (exit 1).
set -euo pipefail

mode=${1:?mode}
build=$(cd "${2:?build folder}" && pwd)
shift 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$build/web-tests

skip() {
    echo "web tests: $1; they will be skipped"
    if [ "${CI:-}" = "true" ]; then
        echo "web tests: CI is true: a missing prerequisite is a failure"
        exit 1
    fi
    exit 77
}

node_version=none
if command -v node >/dev/null 2>&1; then node_version=$(node --version 2>/dev/null || echo none); fi
node_major=${node_version#v}
node_major=${node_major%%.*}
if [ "$node_version" = none ] || ! [[ "$node_major" =~ ^[0-9]+$ ]] || [ "$node_major" -lt 20 ] \
    || ! command -v npm >/dev/null 2>&1; then
    skip "the web tests need Node.js 20 or later with npm (found: $node_version)"
fi

mkdir -p "$work"
case "$mode" in
install)
    cp "$here/package.json" "$here/package-lock.json" "$work/"
    stamp=$work/node_modules/.cv-lock-sha256
    want=$(sha256sum "$here/package-lock.json" | cut -d' ' -f1)
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -x "$work/node_modules/.bin/playwright" ]; then
        echo "web tests: packages already installed ($want)"
        exit 0
    fi
    (cd "$work" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
    echo "$want" > "$stamp"
    ;;
test)
    [ -x /usr/bin/chromium ] || skip "the web tests need Debian's Chromium (/usr/bin/chromium)"
    [ -x "$work/node_modules/.bin/playwright" ] || { echo "web tests: packages missing (web_npm_install)"; exit 1; }
    [ -x "$build/bin/cv_web_rig" ] || { echo "web tests: $build/bin/cv_web_rig missing"; exit 1; }
    rm -rf "$work/cases"
    cp -r "$here/cases" "$work/cases"
    cp "$here/playwright.config.mjs" "$work/"
    export CV_BUILD_DIR=$build
    CV_SOURCE_DIR=$(cd "$here/../.." && pwd)
    export CV_SOURCE_DIR
    export CV_WEB_OUT=$work/out
    rm -rf "$work/out"
    mkdir -p "$work/out/screenshots"
    set +e
    (cd "$work" && ./node_modules/.bin/playwright test --config playwright.config.mjs "$@")
    rc=$?
    set -e
    if [ "$rc" -eq 0 ] && [ -f "$work/out/skipped" ]; then
        echo "web tests: $(cat "$work/out/skipped")"
        [ "${CI:-}" = "true" ] && exit 1
        exit 77
    fi
    echo "web tests: screenshots in $work/out/screenshots"
    exit "$rc"
    ;;
*)
    echo "usage: run-web-tests.sh install|test <build>" >&2
    exit 2
    ;;
esac
