# Shared by scripts/fuzz-smoke and scripts/fuzz-long (sourced, not run).
#
# Provides:
#   fuzz_root               the repository root
#   fuzz_build_dir          build directory of the fuzz targets (build-fuzz)
#   fuzz_targets            the targets, in a fixed order
#   fuzz_have_toolchain     whether clang++ with libFuzzer can build a target
#   fuzz_build              configures and builds every target
#   fuzz_cpus_list CPUS     expands "10-14,3" into "10 11 12 13 14 3"
#   fuzz_cpu_seconds LOG    CPU seconds of a run, from the log of fuzz_run

fuzz_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
fuzz_build_dir=${LNL_FUZZ_BUILD_DIR:-$fuzz_root/build-fuzz}
fuzz_targets=(alignment newick utreec driver treeconv reroot seqformats)
fuzz_cxx=${LNL_FUZZ_CXX:-clang++}

fuzz_have_toolchain() {
  command -v "$fuzz_cxx" >/dev/null 2>&1 || return 1
  command -v cmake >/dev/null 2>&1 || return 1
  local probe
  probe=$(mktemp -d "${TMPDIR:-/tmp}/lnlfuzz-probe.XXXXXX") || return 1
  printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
    'extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }' >"$probe/probe.cpp"
  local ok=0
  "$fuzz_cxx" -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1 || ok=1
  rm -rf "$probe"
  return $ok
}

fuzz_build() {
  local jobs=${1:-4}
  mkdir -p "$fuzz_build_dir"
  CXX=$fuzz_cxx cmake -S "$fuzz_root" -B "$fuzz_build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLNL_BUILD_FUZZ=ON -DLNL_BUILD_TESTS=OFF -DLNL_BUILD_BENCH=OFF >"$fuzz_build_dir/lnlfuzz-configure.log" 2>&1 || {
    cat "$fuzz_build_dir/lnlfuzz-configure.log"
    return 1
  }
  cmake --build "$fuzz_build_dir" -j "$jobs" --target fuzz_all >"$fuzz_build_dir/lnlfuzz-build.log" 2>&1 || {
    tail -n 50 "$fuzz_build_dir/lnlfuzz-build.log"
    return 1
  }
}

fuzz_cpus_list() {
  local part out=() parts
  IFS=, read -r -a parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then
      local a=${part%-*} b=${part#*-} i
      for ((i = a; i <= b; i++)); do out+=("$i"); done
    elif [[ -n $part ]]; then
      out+=("$part")
    fi
  done
  echo "${out[*]}"
}

# The user and system time of the whole run, written by fuzz_run with
# /usr/bin/time's or bash's format; 0 when absent.
fuzz_cpu_seconds() {
  awk '/^lnlfuzz-cpu / { s = $2 + $3 } END { printf "%d\n", s + 0.5 }' "$1" 2>/dev/null || echo 0
}

# fuzz_run TARGET CPU LOG ARGS...: runs one fuzzer (pinned to CPU unless it is
# "-"), its output into LOG, and appends its CPU time to LOG.  Returns the
# fuzzer's status.
fuzz_run() {
  local target=$1 cpu=$2 log=$3
  shift 3
  local exe=$fuzz_build_dir/fuzz/fuzz_$target
  local pin=()
  if [[ $cpu != - ]] && command -v taskset >/dev/null 2>&1; then pin=(taskset -c "$cpu"); fi
  local status=0 TIMEFORMAT='lnlfuzz-cpu %U %S'
  { time "${pin[@]}" "$exe" "$@" >"$log" 2>&1 || status=$?; } 2>>"$log.time"
  cat "$log.time" >>"$log"
  rm -f "$log.time"
  return $status
}
