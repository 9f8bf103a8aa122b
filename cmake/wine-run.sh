#!/bin/sh
# Runs a Windows program under Wine, in the prefix the environment names.
# Wine's server exits a few seconds after its last program, and a program
# that starts just then cannot connect to it ("wine client error"): it never
# ran, so it is started again. Any other outcome is the program's own.
errors=$(mktemp) || exit 1
trap 'rm -f "$errors"' EXIT
for attempt in 1 2 3; do
  wine "$@" 2>"$errors"
  status=$?
  cat "$errors" >&2
  grep -q '^wine client error' "$errors" || break
done
exit $status
