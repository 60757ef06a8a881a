#!/usr/bin/env bash
# verify_service_unit.sh UNIT BINARY: systemd-analyze verify on the service unit, with its
# ExecStart pointed at BINARY (verify wants the program to exist). Fails on any complaint about
# the unit, warnings included; exits 77 (skipped) where systemd-analyze is not installed.
set -euo pipefail
unit="$1"
binary="$2"
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed"; exit 77; }
folder="$(mktemp -d)"
trap 'rm -rf "$folder"' EXIT
name="$(basename "$unit")"
sed "s|^ExecStart=/usr/local/bin/qvx-server |ExecStart=$binary |" "$unit" > "$folder/$name"
grep -q "^ExecStart=$binary " "$folder/$name" || { echo "no ExecStart of qvx-server in $unit"; exit 1; }
output="$(systemd-analyze verify "$folder/$name" 2>&1)" || { echo "$output"; exit 1; }
if grep -F "$name" <<<"$output"; then exit 1; fi
echo "$name verified"
