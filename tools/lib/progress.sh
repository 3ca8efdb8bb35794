#!/usr/bin/env bash
# shellcheck shell=bash
# Sourced by the scripts: a long step runs quietly into its log, with a line
# on standard error when it starts, one every 10 s while it runs and one when
# it ends; and the scripts' refusal of arguments they do not take
# (takes_no_arguments, below).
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
  local pid
  exec {fd}< <(status=0; "$@" </dev/null >"$log" 2>&1 || status=$?; echo $status)
  pid=$!
  if ! read -r -t "${LONG_STEP_AFTER:-0}" -u "$fd" status; then
    echo "[$who] $what... (log: $log)" >&2
    shown=1
    # Never silent for long: a line every 10 s while it runs.
    while :; do
      read -r -t 10 -u "$fd" status && break
      [ $? -gt 128 ] || { status=1; break; }  # gone without a status
      echo "[$who] $what: $((SECONDS - start)) s so far" >&2
    done
  fi
  exec {fd}<&-
  # Reaped here, so that its processor time counts as this step's (time, the
  # test runner's stage lines) and is not lost when the caller ends first.
  wait "$pid" 2>/dev/null || true
  if [ "$status" != 0 ]; then
    echo "[$who] $what: FAILED after $((SECONDS - start)) s (exit $status); full log: $log" >&2
  elif [ $shown = 1 ]; then
    echo "[$who] $what: done in $((SECONDS - start)) s" >&2
  fi
  return "$status"
}

# apt-get as the scripts run it: quiet, unattended, waiting for other installers.
# apt-get update gives up at once on apt's list lock, so the scripts' own
# calls take turns: two test commands set up on one fresh machine at a time.
apt_get() {
  DEBIAN_FRONTEND=noninteractive flock /tmp/tolvane-apt.lock \
    apt-get -o DPkg::Lock::Timeout=600 -y -q "$@"
}

# For a script that takes no arguments: --help prints the lines FIRST,LAST of
# its header; anything else is named and refused (exit 2).
#   takes_no_arguments FIRST,LAST "$@"
takes_no_arguments() {
  local lines=$1
  shift
  [ $# = 0 ] && return 0
  [ "$1" = --help ] && { sed -n "${lines}s/^# \{0,1\}//p" "$0"; exit 0; }
  echo "${0##*/}: unknown argument '$1' (it takes none; see --help)" >&2
  exit 2
}

# Run rather than sourced, it says what it is.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  [ "${1:-}" = --help ] && { sed -n '3,11s/^# \{0,1\}//p' "$0"; exit 0; }
  echo "progress.sh: sourced by the scripts (. tools/lib/progress.sh), not run${1:+; unknown argument '$1'}" >&2
  exit 2
fi
