#!/bin/sh
# Runs protoc and drops its notes on unused imports: the schemas keep the
# imports their definitions list, used or not. Every other line, and the
# status, are protoc's own.
err=$(mktemp)
"$@" 2>"$err"
rc=$?
grep -v ': warning: Import .* is unused\.$' "$err" >&2
rm -f "$err"
exit $rc
