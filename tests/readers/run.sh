#!/usr/bin/env bash
# Runs one of the node scripts beside this one with the cached node packages
# on NODE_PATH: run.sh SCRIPT ARGS...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null; then
  echo "node is not installed: run scripts/install-deps.sh" >&2
  exit 1
fi
NODE_PATH=$(bash "$here/install-npm-packages.sh")
export NODE_PATH
exec node "$here/$1" "${@:2}"
