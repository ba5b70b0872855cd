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
