#!/usr/bin/env bash
# Runs Corvane on its built-in defaults in a working directory of its own
# (./run): installs what the build needs, builds both programs, lets Brevin
# prepare the working directory, then starts `corvane run` there.
# Extra arguments go to `corvane run` (for example --verbose).
#
# The default POP3 and SMTP relay ports (110 and 25) are privileged: run this
# as root, or change pop3.port and smtp.relay_port in run/data/setting.json.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${CORVANE_BUILD_DIR:-$root/build}
work=${CORVANE_RUN_DIR:-$root/run}

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target corvane brevin

mkdir -p "$work"
# The admin console serves its styles and scripts from ./static.
if [ ! -e "$work/static" ] || [ -L "$work/static" ]; then
  ln -sfn "$root/static" "$work/static"
fi

cd "$work"
# Writes data/setting.json (when missing), data/delvora.db with its schema and
# the "admin" employee. Standard input at its end ends Brevin's closing pause.
"$build/brevin" </dev/null
exec "$build/corvane" run "$@"
