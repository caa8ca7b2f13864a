#!/usr/bin/env bash
# Installs the node packages of package.json (exact versions) into a cache
# outside the clone, once per package.json, and prints their node_modules
# folder. Later runs, and concurrent ones, reuse that folder.
#   CAPMUX_CACHE   cache folder (default ~/.cache/capmux); packages in npm/
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${CAPMUX_CACHE:-$HOME/.cache/capmux}/npm

if ! command -v npm >/dev/null; then
  echo "npm is not installed: run scripts/install-deps.sh" >&2
  exit 1
fi

# Named by package.json's content, so that a changed version installs afresh.
key=$(sha256sum "$here/package.json" | cut -c1-16)
dest=$cache/$key
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ ! -f "$dest/.complete" ]; then
  rm -rf "$dest"
  tmp=$(mktemp -d "$cache/tmp.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  cp "$here/package.json" "$tmp/"
  echo "installing node packages into $dest" >&2
  # No lock file: it would record download addresses; the versions are pinned.
  (cd "$tmp" && npm install --no-package-lock --no-audit --no-fund --ignore-scripts --loglevel=error) >&2
  touch "$tmp/.complete"
  mv "$tmp" "$dest"
  trap - EXIT
fi
echo "$dest/node_modules"
