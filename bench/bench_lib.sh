# Shared by the shell benchmarks (sourced): the repository root, the build folder and the check
# that the folder holds what a benchmark runs. Nothing here configures or builds anything.
#   root   the repository
#   build  TAVRIN_BUILD_DIR, default <root>/build-release
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# scripts/llama-server and scripts/tiny-model only name what their cache holds: a missing server
# or model stops the benchmark (status 2) with the command that makes it.
export TAVRIN_CACHED_ONLY=1
build="${TAVRIN_BUILD_DIR:-$root/build-release}"

# The command that makes `files` (paths in the build folder) in the build folder.
bench_make_hint() {
  local f targets="" npm=""
  for f in "$@"; do
    if [[ $f == ui-vendor ]]; then
      npm="(cd $root/ui && npm ci) && "  # the configure step copies ui/node_modules
    else
      targets+=" ${f##*/}"
    fi
  done
  echo "${npm}cmake -S $root -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release" \
    "-DTAVRIN_SANITIZE=OFF -DTAVRIN_TESTS=ON -DTAVRIN_BENCH=ON && ninja -C $build$targets"
}

# need_built <benchmark> <file>...: stops with status 2, naming the first of `files` missing from
# the build folder and the command that makes them, unless all are there.
need_built() {
  local name=$1 f
  shift
  for f in "$@"; do
    if [[ ! -e "$build/$f" ]]; then
      echo "bench/$name: no $build/$f; build it first: $(bench_make_hint "$@")" >&2
      exit 2
    fi
  done
}

# bench_home <folder>: from here on this script and all it starts see HOME, the XDG folders and
# TAVRIN_HOME in `folder` (a throwaway one the script removes), never the owner's: the program
# puts its workspace under ~/Documents and its key and autostart entry under ~/.config.
# TAVRIN_CACHE keeps naming the cache that scripts/llama-server and scripts/tiny-model read.
bench_home() {
  local dir=$1
  export TAVRIN_CACHE="${TAVRIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tavrin}"
  export HOME="$dir" XDG_CONFIG_HOME="$dir/.config" XDG_DATA_HOME="$dir/.local/share" \
    XDG_CACHE_HOME="$dir/.cache" XDG_STATE_HOME="$dir/.local/state" TAVRIN_HOME="$dir"
}
