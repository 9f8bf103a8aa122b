#!/usr/bin/env bash
# Checks the subject line of every commit since the one that added this
# script: at most 72 characters, and a blank line before any body (as
# scripts/hooks/commit-msg holds it for new commits). Earlier history is as
# it was written.
set -euo pipefail
cd "$(dirname "$0")/.."
since=$(git log --diff-filter=A --format=%H -- scripts/check-history.sh | tail -n 1)
if [ -z "$since" ]; then
  echo "check-history.sh: not committed yet; nothing to check"
  exit 0
fi
faults=0
while IFS= read -r commit; do
  subject=$(git log -1 --format=%s "$commit")
  second=$(git log -1 --format=%B "$commit" | sed -n 2p)
  if [ "${#subject}" -gt 72 ]; then
    echo "${commit:0:10}: the subject has ${#subject} characters, at most 72: $subject"
    faults=$((faults + 1))
  fi
  if [ -n "$second" ]; then
    echo "${commit:0:10}: no blank line between the subject and the body"
    faults=$((faults + 1))
  fi
done < <(git rev-list "$since"..HEAD)
count=$(git rev-list --count "$since"..HEAD)
if [ "$faults" -gt 0 ]; then
  echo "check-history.sh: $faults fault(s) in $count commits since ${since:0:10}" >&2
  exit 1
fi
echo "check-history.sh: $count commits since ${since:0:10}, every subject within 72 characters"
