#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked GNOME keyring
# in a throw-away home, the way a desktop session offers its Secret Service.
# Usage: dbus-run-session -- with_keyring.sh COMMAND...
set -euo pipefail
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
printf 'keyring-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
"$@"
