#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need. Idempotent: only missing
# packages are installed, and nothing is done when everything is present.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ninja-build lld
  qtbase5-dev qtbase5-dev-tools qttools5-dev-tools libqt5sql5-sqlite
  libsqlcipher-dev libminizip-dev zlib1g-dev
  nlohmann-json3-dev libcpp-httplib-dev libspdlog-dev libfmt-dev
  libwebp-dev libstb-dev libgcrypt20-dev
  libgtest-dev libgmock-dev
  tzdata xvfb xauth trayer curl openssl ca-certificates
  chromium openbox xdg-utils x11-utils libx11-dev libxext-dev libxdamage-dev libxfixes-dev libxft-dev libxtst-dev fonts-wqy-microhei fonts-wqy-zenhei webp
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The web tests (Playwright) need Node.js 20 or later with npm. Debian 12's Node.js is 18 and its
# npm conflicts with a newer Node.js, so neither is installed here; without them the web tests are
# skipped.
check_node() {
  local version=none major
  if command -v node >/dev/null 2>&1; then version=$(node --version 2>/dev/null || echo none); fi
  major=${version#v}
  major=${major%%.*}
  if [ "$version" = none ] || ! [[ "$major" =~ ^[0-9]+$ ]] || [ "$major" -lt 20 ] || ! command -v npm >/dev/null 2>&1; then
    echo "install-deps: the web tests need Node.js 20 or later with npm (found: $version); they will be skipped"
  fi
}

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  check_node
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
check_node
