#!/usr/bin/env bash
# The test run's guard of the owner's home folder, run by ctest before the first test and after the
# last (the fixture tavrin_home): `before <file> [<folder>...]` records every entry under $HOME in
# <file>; `after <file> [<folder>...]` lists the entries that appeared since and fails when there
# are any. The folders given (the work tree and the build folder, which may lie under $HOME) are
# not looked into. Tests write into temporary homes of their own; under $HOME only these caches may
# fill, and are not listed either:
#   ${TAVRIN_CACHE:-$XDG_CACHE_HOME/tavrin}  llama-server and the tiny models (scripts/llama-server,
#                                            scripts/tiny-model)
#   $XDG_CACHE_HOME/ccache                   ccache (the model server's build uses it)
# with XDG_CACHE_HOME defaulting to ~/.cache. Another program writing under $HOME while the tests
# run (a desktop session's own) shows too: run the tests with HOME at a folder of their own then.
set -euo pipefail

usage() {
  echo "usage: $0 before|after <listing file> [<folder not looked into>...]" >&2
  exit 2
}
[ $# -ge 2 ] || usage
mode=$1
file=$2
shift 2
# Paths are compared resolved, so a home reached through a link still meets the folders given.
home=$(realpath -m "${HOME:?HOME is not set}")
cache=${XDG_CACHE_HOME:-$home/.cache}
allowed=("${TAVRIN_CACHE:-$cache/tavrin}" "$cache/ccache")
skipped=()
for a in "${allowed[@]}" "$@"; do skipped+=("$(realpath -m "$a")"); done

# Every entry under $HOME (on its own file system; links are not followed), sorted, without the
# skipped folders, their contents and the folders that lead to them.
listing() {
  local prune=() leading="" a dir
  for a in "${skipped[@]}"; do
    # -path takes a pattern: the name's own pattern characters are escaped.
    prune+=(-path "$(printf '%s' "$a" | sed 's/[][*?\\]/\\&/g')" -o)
    dir=$a
    while [ "${dir#"$home"/}" != "$dir" ]; do
      leading+="$dir"$'\n'
      dir=$(dirname "$dir")
    done
  done
  # Unreadable folders are skipped: what cannot be listed before cannot be compared after.
  { find "$home" -mindepth 1 -xdev \( "${prune[@]}" -false \) -prune -o -print 2>/dev/null || true; } |
    LEADING=$leading awk 'BEGIN { n = split(ENVIRON["LEADING"], l, "\n"); for (i = 1; i <= n; i++) skip[l[i]] = 1 }
      !($0 in skip)' |
    LC_ALL=C sort
}

case "$mode" in
  before)
    listing >"$file.tmp"
    mv "$file.tmp" "$file"
    ;;
  after)
    if [ ! -f "$file" ]; then
      echo "no listing of $home from before the tests ($file): run the tests through ctest, which" \
        "runs home_listing_before first" >&2
      exit 1
    fi
    # The listing stays: `ctest --repeat` runs this step again against the same one.
    appeared=$(LC_ALL=C comm -13 "$file" <(listing))
    if [ -n "$appeared" ]; then
      count=$(printf '%s\n' "$appeared" | wc -l)
      echo "$count entries appeared under $home while the tests ran; tests must write only into" \
        "their own temporary homes (TempHome; the page tests' makeHome and browser homes):"
      printf '%s\n' "$appeared" | head -n 200
      [ "$count" -le 200 ] || echo "... and $((count - 200)) more"
      exit 1
    fi
    echo "nothing appeared under $home"
    ;;
  *) usage ;;
esac
