#!/usr/bin/env bash
# After set-up every package the install list names is installed under that very
# name, so a later start finds nothing missing and never calls the package manager.
set -euo pipefail
source "$(dirname "$0")/../../scripts/setup.sh"
missing="$(qm_missing_packages)"
if [ -n "$missing" ]; then
  echo "Listed but not installed (a virtual or misspelt name asks the package manager on every start):"
  echo "$missing"
  exit 1
fi
echo "All ${#QM_PACKAGES[@]} listed packages are installed."
