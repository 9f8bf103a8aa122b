#!/usr/bin/env bash
# Makes git run the project's hooks (scripts/hooks) in this clone: the
# commit-msg hook checks each new commit's subject and the blank line after it.
set -euo pipefail
cd "$(dirname "$0")/.."
git config core.hooksPath scripts/hooks
echo "git runs the hooks of scripts/hooks in $(pwd)"
