# shellcheck shell=bash
# Sourced by the scripts: a long step runs quietly into its log, with a line
# on standard error when it starts and one when it ends.
#   long_step WHO WHAT LOG COMMAND...
# With LONG_STEP_AFTER=S the lines appear only once the step has taken S
# seconds (or failed), so a step with nothing to do stays silent.
# Returns the command's status; on failure says where the log is and leaves
# what to show of it to the caller.
#
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
long_step() {
  local who=$1 what=$2 log=$3 start=$SECONDS status=0 fd shown=0
  shift 3
  mkdir -p "$(dirname "$log")"
  exec {fd}< <(status=0; "$@" </dev/null >"$log" 2>&1 || status=$?; echo $status)
  if ! read -r -t "${LONG_STEP_AFTER:-0}" -u "$fd" status; then
    echo "[$who] $what... (log: $log)" >&2
    shown=1
    read -r -u "$fd" status
  fi
  exec {fd}<&-
  if [ "$status" != 0 ]; then
    echo "[$who] $what: FAILED after $((SECONDS - start)) s (exit $status); full log: $log" >&2
  elif [ $shown = 1 ]; then
    echo "[$who] $what: done in $((SECONDS - start)) s" >&2
  fi
  return "$status"
}

# apt-get as the scripts run it: quiet, unattended, waiting for other installers.
apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -q "$@"
}
