#!/usr/bin/env bash
# Fuzzes the host image with libFuzzer (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer). Sets up what it needs on a fresh Debian.
#
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib/paths.sh
. "$top/tools/lib/paths.sh"
# shellcheck source=../lib/progress.sh
. "$top/tools/lib/progress.sh"
targets=(boot-hobs print-level board-faults sio-handshake pci-uart usb-serial bmc-path nested-output
  library-calls bmc-log-reader)

usage() {
  cat <<EOF
usage: tools/measure/fuzz.sh [--jobs N] [--runs N] [TARGET] [SECONDS]
       tools/measure/fuzz.sh --smoke
       tools/measure/fuzz.sh --coverage
       tools/measure/fuzz.sh --record [SECONDS]
       tools/measure/fuzz.sh --list

  TARGET     one of: ${targets[*]} (default: each in turn)
  SECONDS    how long each target runs (default 600)
  --jobs N   fuzzing processes per target (libFuzzer -fork; default 1, at most 8)
  --runs N   a campaign stops a target once it made N executions (or after
             SECONDS, whichever comes first)
  --smoke    a short deterministic run of every target from its seeds (fixed
             seed and run count), as the test command runs it
  --coverage the firmware sources' line and branch coverage that the seeds
             and the campaign corpora reach (llvm-cov), and the lines they
             leave, in $HOST_BUILD/fuzz-coverage/uncovered.txt
  --record   runs every target SECONDS (default 60) on one process from its
             seeds alone, then --coverage, and writes the figures
             (exec/s, executions, findings, coverage, date, commit) into
             docs/measuring.md between its fuzz-figures markers
  --list     the targets

Campaign corpora grow in build/fuzz-corpus/TARGET, starting from the seeds
in Host/Fuzz/Corpus/TARGET; findings land in build/fuzz-findings/TARGET. A
campaign runs with leak detection on and records, per target, its
executions, seconds, processes, findings, commit and date in
build/fuzz-campaign.tsv (runs on the same firmware and host code add up),
which --record adds to the figures in docs/measuring.md.
Exit status: 0 no finding, 1 a finding (crash, hang, sanitizer report or a
broken invariant), 2 bad arguments or set-up failure.
EOF
}

die() {
  echo "fuzz.sh: $*" >&2
  exit 2
}

mode=campaign
jobs=1
runs=
target=
seconds=600
positional=()
while [ $# -gt 0 ]; do
  case $1 in
  -h | --help) usage; exit 0 ;;
  --smoke) mode=smoke ;;
  --coverage) mode=coverage ;;
  --record) mode=record ;;
  --list) printf '%s\n' "${targets[@]}"; exit 0 ;;
  --jobs)
    [ $# -ge 2 ] || die "--jobs needs a number"
    [[ $2 =~ ^[1-8]$ ]] || die "--jobs takes 1 to 8, not '$2'"
    jobs=$2
    shift
    ;;
  --runs)
    [ $# -ge 2 ] || die "--runs needs a number"
    [[ $2 =~ ^[1-9][0-9]*$ ]] || die "--runs takes a positive number, not '$2'"
    runs=$2
    shift
    ;;
  -*) die "unknown option '$1' (see --help)" ;;
  *) positional+=("$1") ;;
  esac
  shift
done
is_target() { printf '%s\n' "${targets[@]}" | grep -qx -- "$1"; }
is_seconds() { [[ $1 =~ ^[1-9][0-9]*$ ]]; }
case ${#positional[@]} in
0) ;;
1)
  if is_target "${positional[0]}"; then
    target=${positional[0]}
  elif is_seconds "${positional[0]}"; then
    seconds=${positional[0]}
  else
    die "'${positional[0]}' is neither a target (see --list) nor a number of seconds"
  fi
  ;;
2)
  is_target "${positional[0]}" || die "no target '${positional[0]}' (see --list)"
  is_seconds "${positional[1]}" || die "seconds must be a positive number, not '${positional[1]}'"
  target=${positional[0]}
  seconds=${positional[1]}
  ;;
*) die "too many arguments (see --help)" ;;
esac
if [ "$mode" = record ]; then
  [ -z "$target" ] && [ "$jobs" = 1 ] || die "--record takes no target or jobs, only seconds"
  [ ${#positional[@]} -gt 0 ] || seconds=60
elif [ "$mode" != campaign ] && { [ ${#positional[@]} -gt 0 ] || [ "$jobs" != 1 ]; }; then
  die "--$mode takes no target, seconds or jobs"
fi
[ -z "$runs" ] || [ "$mode" = campaign ] || die "--runs is for a campaign only"

log() { echo "[fuzz] $*" >&2; }

# clang 14 and its runtime libraries (a fresh machine has clang without
# them); llvm-cov and llvm-profdata for --coverage only.
need_pkgs=(clang-14 libclang-rt-14-dev cmake libgtest-dev libgmock-dev)
[ "$mode" = coverage ] || [ "$mode" = record ] && need_pkgs+=(llvm-14)
missing=()
for p in "${need_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  apt_get update -qq >&2 || die "apt-get update failed"
  apt_get install -qq --no-install-recommends "${missing[@]}" >&2 || die "cannot install ${missing[*]}"
fi

# The host build takes its module list from EDK II's build of the firmware.
if [ ! -f "$top/$PLATFORM_BUILD/DEBUG_GCC5/$DRIVER_MODULE/GNUmakefile" ]; then
  log "building the firmware image (DEBUG) first"
  "$top/tools/build/build-firmware.sh" DEBUG >/dev/null || die "firmware build failed"
fi

# Builds HOST_BUILD/NAME with clang and the fuzz flags, the fuzz targets and
# what they need only, as the other host builds are made (Ninja, configured
# again only when the options change); prints the targets' folder.
build() {
  local name=$1 dir
  shift
  dir=$("$top/tools/build/build-host.sh" "$name" --target fuzz-targets -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DTOLVANE_FUZZ=ON "$@") || exit 2
  echo "$dir/Host/Fuzz"
}

# Malloc stacks cost more than the boot itself; a finding is rerun anyway.
export ASAN_OPTIONS=${ASAN_OPTIONS:-malloc_context_size=2:detect_leaks=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
seeds=$top/Host/Fuzz/Corpus

# Mutations per target in the smoke run, after its seeds: a few seconds each
# on one core.
declare -A smoke_runs=([boot-hobs]=1500 [print-level]=4000 [board-faults]=4000
  [sio-handshake]=5000 [pci-uart]=3000 [usb-serial]=3000 [bmc-path]=3000 [nested-output]=1500 [library-calls]=2000
  [bmc-log-reader]=300000)
# The targets that run the firmware image (the reader alone does not).
image_targets=()
for t in "${targets[@]}"; do
  [ "$t" = bmc-log-reader ] || image_targets+=("$t")
done

# Line and branch coverage of the firmware's own sources (not EDK II, not the
# models) by each image target's seeds and campaign corpus. Prints llvm-cov's
# report; leaves the totals in $cov_lines and $cov_branches and every line
# left in $uncovered.
cov_dir=$top/$HOST_BUILD/fuzz-coverage
uncovered=$cov_dir/uncovered.txt
measure_coverage() {
  local bin profiles images t
  bin=$(build fuzz-coverage -DTOLVANE_FUZZ_COVERAGE=ON)
  profiles=$cov_dir/profiles
  rm -rf "$profiles"
  mkdir -p "$profiles"
  for t in "${image_targets[@]}"; do
    dirs=("$seeds/$t")
    [ -d "$top/$HOST_BUILD/fuzz-corpus/$t" ] && dirs+=("$top/$HOST_BUILD/fuzz-corpus/$t")
    log "$t: running ${dirs[*]}"
    # Inputs that find a fault stop the run; the campaign corpora hold none.
    LLVM_PROFILE_FILE="$profiles/$t-%p-%m.profraw" "$bin/fuzz-$t" -runs=0 "${dirs[@]}" \
      >"$profiles/$t.log" 2>&1 || { tail -20 "$profiles/$t.log" >&2; exit 1; }
  done
  llvm-profdata-14 merge -o "$profiles/all.profdata" "$profiles"/*.profraw
  # The firmware image and its variants (a board's hook, the serial
  # library's settings block, assertions off) share the sources.
  images=("$cov_dir/Host/TolvaneDxe.so" -object "$cov_dir/Host/TolvaneDxeBoard.so"
    -object "$cov_dir/Host/TolvaneDxeSerial.so" -object "$cov_dir/Host/TolvaneDxeAssertionsOff.so")
  local sources=("$top/ServerPlatformPkg" "$top/Library" "$top/ServerSiliconPkg" "$top/CpRcPkg"
    "$top/Include")
  llvm-cov-14 report "${images[@]}" -instr-profile="$profiles/all.profdata" "${sources[@]}" \
    | tee "$cov_dir/report.txt" | sed "s|$top/||"
  llvm-cov-14 export "${images[@]}" -instr-profile="$profiles/all.profdata" "${sources[@]}" \
    >"$cov_dir/export.json"
  llvm-cov-14 show "${images[@]}" -instr-profile="$profiles/all.profdata" "${sources[@]}" \
    -show-line-counts -use-color=false >"$cov_dir/show.txt"
  # The totals without the functions that run only while compiling, and
  # every line left ("path:line: [function] text  -- reason").
  python3 "$top/tools/measure/fuzz-coverage.py" --top "$top" --export "$cov_dir/export.json" \
    --show "$cov_dir/show.txt" --reasons "$top/Host/Fuzz/Unreached.txt" --uncovered "$uncovered" \
    "${sources[@]}" | tee "$cov_dir/summary.txt" | sed '$d'
  read -r cov_lines cov_branches _ cov_left_out < <(tail -1 "$cov_dir/summary.txt")
  cov_compile_time=$(sed -n 's/^  \([^ ]*\):[0-9-]* \([^ ]*\)$/\2/p' "$cov_dir/summary.txt" | sort -u | paste -sd, \
    | sed 's/,/, /g')
  log "lines no input reaches: $(wc -l <"$uncovered"), listed in $uncovered"
}

# Replaces the block between docs/measuring.md's fuzz-figures markers with a
# figures table.
write_figures() {
  local table=$1 readme=$top/docs/measuring.md
  grep -q '^<!-- fuzz-figures: begin -->$' "$readme" && grep -q '^<!-- fuzz-figures: end -->$' "$readme" \
    || die "docs/measuring.md has no fuzz-figures markers"
  awk -v table="$table" '
    /^<!-- fuzz-figures: begin -->$/ { print; while ((getline line < table) > 0) print line; skip = 1; next }
    /^<!-- fuzz-figures: end -->$/ { skip = 0 }
    !skip' "$readme" >"$readme.new"
  mv "$readme.new" "$readme"
}

# A target's campaign corpus and findings folder, made when missing.
target_dirs() {
  corpus=$top/$HOST_BUILD/fuzz-corpus/$1
  findings=$top/$HOST_BUILD/fuzz-findings/$1
  mkdir -p "$corpus" "$findings"
}

# What a target's campaign fuzzed: the last commit that changed the firmware
# or the host code (models, the shared harness, its own target). Seeds change
# where the next campaign starts, not the code a campaign ran; the other
# targets, tools, the host suite, benches and text (the unreached lines'
# reasons among it) do not count either.
harness_of() {
  sed -nE "s/^add_(fuzz_target|executable)\(fuzz-$1 ([A-Za-z]+\.cpp).*/\2/p" "$top/Host/Fuzz/CMakeLists.txt"
}
fuzzed_commit() {
  local other source paths=(Include Library ServerPlatformPkg ServerSiliconPkg CpRcPkg QemuBoardPkg
    Host CMakeLists.txt ':!Host/Tests' ':!Host/Bench' ':!Host/Fuzz/Corpus' ':!Host/Fuzz/Unreached.txt')
  for other in "${targets[@]}"; do
    source=$(harness_of "$other")
    [ -n "$source" ] || die "Host/Fuzz/CMakeLists.txt adds no fuzz-$other"
    [ "$other" = "$1" ] || paths+=(":!Host/Fuzz/$source")
  done
  local commit
  commit=$(git -C "$top" log -1 --format=%h -- "${paths[@]}")
  git -C "$top" diff --quiet HEAD -- "${paths[@]}" || commit="$commit+changes"
  echo "$commit"
}

case $mode in
smoke)
  bin=$(build fuzz)
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  found=0
  for t in "${targets[@]}"; do
    mkdir -p "$scratch/$t"
    start=$(date +%s%N)
    if ! "$bin/fuzz-$t" -seed=1 -runs="${smoke_runs[$t]}" -timeout=25 \
      -artifact_prefix="$scratch/" "$scratch/$t" "$seeds/$t" >"$scratch/$t.log" 2>&1; then
      tail -40 "$scratch/$t.log" >&2
      echo "fuzz.sh: $t: a finding in the smoke run" >&2
      found=$((found + 1))
      continue
    fi
    ms=$((($(date +%s%N) - start) / 1000000))
    printf '[fuzz] %-15s %4d seeds + %6d runs  %d.%03d s\n' "$t" "$(ls "$seeds/$t" | wc -l)" \
      "${smoke_runs[$t]}" $((ms / 1000)) $((ms % 1000)) >&2
  done
  echo "$((${#targets[@]} - found)) passed, $found failed"
  [ $found = 0 ] || exit 1
  ;;
campaign)
  bin=$(build fuzz)
  [ -n "$target" ] && run=("$target") || run=("${targets[@]}")
  # Leaks are findings too; a finding's rerun gives the full stacks.
  export ASAN_OPTIONS=malloc_context_size=2:detect_leaks=1
  record=$top/$HOST_BUILD/fuzz-campaign.tsv
  found=0
  clean=0
  for t in "${run[@]}"; do
    target_dirs "$t"
    commit=$(fuzzed_commit "$t")
    log "$t: $seconds s${runs:+ or $runs executions} on $jobs process(es); corpus $corpus"
    before=$(ls "$findings" | wc -l)
    limit=()
    [ -z "$runs" ] || limit=(-runs="$runs")
    # Forked processes that go on past a finding; the parent's status lines
    # (#executions: cov: ... time: Ns) show progress and count the run.
    status=0
    "$bin/fuzz-$t" -fork="$jobs" -ignore_crashes=1 -max_total_time="$seconds" "${limit[@]}" \
      -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$findings/" \
      "$corpus" "$seeds/$t" 2>&1 | tee "$findings.campaign.log" >&2 || status=1
    line=$(grep -E '^#[0-9]+: cov:' "$findings.campaign.log" | tail -1 || true)
    execs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$line")
    secs=$(sed -E 's/.* time: ([0-9]+)s.*/\1/' <<<"$line")
    new=$(($(ls "$findings" | wc -l) - before))
    if [ "$new" -gt 0 ]; then
      status=1
      log "$t: $new finding(s) in $findings"
    fi
    log "$t: ${execs:-no} executions in ${secs:-?} s"
    if [ -n "$line" ]; then
      # Runs on the same code add up; other code starts the count anew.
      touch "$record"
      # A target's first campaign finds no line: read's end of input is no error.
      read -r _ was_execs was_secs _ was_new was_commit _ < <(grep "^$t	" "$record") || true
      if [ "${was_commit:-}" = "$commit" ]; then
        execs=$((execs + was_execs))
        secs=$((secs + was_secs))
        new=$((new + was_new))
      fi
      { grep -v "^$t	" "$record" || true
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$t" "$execs" "$secs" "$jobs" "$new" "$commit" \
          "$(date -u '+%Y-%m-%d %H:%M')"; } >"$record.new"
      mv "$record.new" "$record"
    fi
    [ $status = 0 ] && clean=$((clean + 1)) || found=$((found + 1))
  done
  # One line for the campaign: targets without a finding, targets with one.
  echo "$clean passed, $found failed"
  [ $found = 0 ]
  ;;
coverage)
  measure_coverage
  ;;
record)
  bin=$(build fuzz)
  rows=$(mktemp)
  # The speed from the seeds alone: a campaign corpus that has grown holds
  # the slow inputs it found, and a forked job runs its share of them first.
  scratch=$(mktemp -d)
  trap 'rm -rf "$rows" "$scratch"' EXIT
  found=0
  for t in "${targets[@]}"; do
    target_dirs "$t"
    mkdir -p "$scratch/$t"
    log "$t: $seconds s on one process from its seeds"
    before=$(ls "$findings" | wc -l)
    # One fuzzing process (-fork=1) that goes on past a finding, with leak
    # detection: its last status line counts the executions of the run.
    ASAN_OPTIONS=malloc_context_size=2:detect_leaks=1 "$bin/fuzz-$t" -fork=1 -ignore_crashes=1 \
      -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -artifact_prefix="$findings/" \
      "$scratch/$t" "$seeds/$t" >"$findings.record.log" 2>&1 || true
    status=$(grep -E '^#[0-9]+: cov:' "$findings.record.log" | tail -1)
    [ -n "$status" ] || { tail -20 "$findings.record.log" >&2; die "$t: no status line"; }
    execs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$status")
    secs=$(sed -E 's/.* time: ([0-9]+)s.*/\1/' <<<"$status")
    new=$(($(ls "$findings" | wc -l) - before))
    [ "$new" -eq 0 ] || found=1
    printf '| `%s` | %s | %s | %s |\n' "$t" "$((execs / (secs > 0 ? secs : 1)))" "$execs" \
      "$new" >>"$rows"
    log "$t: $execs executions in $secs s, $new new finding(s)"
  done
  measure_coverage
  commit=$(git -C "$top" rev-parse --short HEAD)
  git -C "$top" diff --quiet HEAD -- ':!docs/measuring.md' || commit="$commit with uncommitted changes"
  table=$(mktemp)
  {
    echo
    echo "Recorded by \`tools/measure/fuzz.sh --record $seconds\` on $(date -u '+%Y-%m-%d %H:%M') UTC, commit"
    echo "$commit, $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg) at the end: each target $seconds s"
    echo "on one fuzzing process from its seeds alone, leak detection on."
    echo
    echo "| Target | exec/s | Executions | New findings |"
    echo "|---|---|---|---|"
    cat "$rows"
    echo
    echo "Coverage of the firmware's sources by the seeds and corpora afterwards:"
    echo "$cov_lines of lines, $cov_branches of branches ($(wc -l <"$uncovered") lines not reached, each"
    echo "listed with its reason in \`build/fuzz-coverage/uncovered.txt\`). Left out of the measure:"
    echo "the $cov_left_out lines of functions that run only while compiling ($cov_compile_time:"
    echo "constexpr, used only in static_assert and constexpr initialisers)."
    echo
    campaign=$top/$HOST_BUILD/fuzz-campaign.tsv
    if [ -s "$campaign" ]; then
      echo "The last campaign of each target (\`tools/measure/fuzz.sh --jobs N --runs N\`, leak detection on;"
      echo "runs on the same code add up; the commit is the last that changed the firmware or the"
      echo "host code the target runs, seeds aside), from \`build/fuzz-campaign.tsv\`:"
      echo
      echo "| Target | Executions | Seconds | Processes | exec/s a process | Findings | Commit | Ended (UTC) |"
      echo "|---|---|---|---|---|---|---|---|"
      for t in "${targets[@]}"; do
        awk -F'\t' -v t="$t" '$1 == t { printf "| `%s` | %s | %s | %s | %d | %s | %s | %s |\n", $1, $2, $3, $4,
          $2 / ($3 > 0 ? $3 : 1) / ($4 > 0 ? $4 : 1), $5, $6, $7 }' "$campaign"
      done
      echo
    fi
  } >"$table"
  write_figures "$table"
  rm -f "$table"
  log "figures written to docs/measuring.md"
  exit $found
  ;;
esac
