#!/usr/bin/env bash
# TEMPORARY: starts the console on its embedded defaults; the demo with the simulated platform replaces this.
set -euo pipefail
build=${1:-build}
exec "$build/bin/cv_mivo"
