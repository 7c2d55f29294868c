#!/usr/bin/env bash
# systemd-analyze verify on the user unit, which must pass without a word.
# Usage: verify_unit.sh UNIT MAN_PAGE WORK_DIR. Exits 77 (skipped) when
# systemd-analyze is not installed or cannot verify user units here.
#
# verify checks that ExecStart names an executable and that the
# Documentation= page exists. The unit names the installed program, which
# a test cannot rely on, so the copy verified here runs a stand-in at a
# private path, and the manual page is found in a private MANPATH; the
# rest of the unit is verified as it is installed.
set -euo pipefail
unit=$1
man_page=$2
work=$3

tool=$(command -v systemd-analyze || true)
if [ -z "$tool" ]; then
  echo "systemd-analyze is not installed (Debian: systemd); the unit is not verified"
  exit 77
fi

rm -rf "$work"
mkdir -p "$work/bin" "$work/man/man1" "$work/run" "$work/control" "$work/unit"
cp "$(type -P true)" "$work/bin/zorvaned"
cp "$man_page" "$work/man/man1/"
export XDG_RUNTIME_DIR="$work/run" MANPATH="$work/man"

verify() { "$tool" --user verify "$1" 2>&1; }

# A unit that cannot be wrong: if even it does not verify, the tool cannot
# work here (no user manager set-up possible), which says nothing of ours.
cat > "$work/control/control.service" <<UNIT
[Unit]
Description=control

[Service]
ExecStart=$work/bin/zorvaned
UNIT
if ! output=$(verify "$work/control/control.service") || [ -n "$output" ]; then
  echo "systemd-analyze cannot verify user units here; the unit is not verified:"
  echo "$output"
  exit 77
fi

copy="$work/unit/$(basename "$unit")"
sed "s|^ExecStart=[^ ]*/zorvaned |ExecStart=$work/bin/zorvaned |" "$unit" > "$copy"
if [ "$(grep -c "^ExecStart=$work/bin/zorvaned " "$copy")" != 1 ]; then
  echo "the unit has not exactly one ExecStart running zorvaned:"
  grep '^ExecStart' "$unit" || true
  exit 1
fi

status=0
output=$(verify "$copy") || status=$?
if [ "$status" != 0 ] || [ -n "$output" ]; then
  echo "systemd-analyze verify $(basename "$unit") (exit $status):"
  echo "$output"
  exit 1
fi
rm -rf "$work"
echo "$(basename "$unit") verified"
