#!/bin/sh
# A stand-in for the render browser: records how it was started, then exits or stays.
#   TAVRIN_FAKE_BROWSER_LOG   each run appends "run <pid>" and then its arguments, one a line
#   TAVRIN_FAKE_BROWSER_MODE  "exit" (default), "fail" (exit status 1), "sleep" (wait to be killed)
#                             or "family" (start a helper, as a browser does, and both wait)
#   TAVRIN_FAKE_BROWSER_SECONDS  how long "family"'s two sleeps last (600 by default), so a test
#                             can tell its processes from those of any other run
# The environment of the last run goes to "$TAVRIN_FAKE_BROWSER_LOG.env".
log="${TAVRIN_FAKE_BROWSER_LOG:-/dev/null}"
env > "$log.env.tmp" && mv "$log.env.tmp" "$log.env"
{
  echo "run $$"
  for a in "$@"; do echo "$a"; done
  echo "end"
} >> "$log"
echo "fake browser $$ started"
case "${TAVRIN_FAKE_BROWSER_MODE:-exit}" in
  sleep) exec sleep 600 ;;
  family)
    sleep "${TAVRIN_FAKE_BROWSER_SECONDS:-600}" &
    exec sleep "${TAVRIN_FAKE_BROWSER_SECONDS:-600}" ;;
  fail) exit 1 ;;
esac
exit 0
