#!/usr/bin/env bash
# Installs what is missing, builds, and opens the window.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/scripts/setup.sh" "$here/build" -DBUILD_TESTING=OFF
exec "$here/build/app/ostrivel" "$@"
