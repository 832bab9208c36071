#!/usr/bin/env bash
# The man page renders without a single warning, and documents every command
# and option that the program's --help names.
#   man_page_test.sh MAN_PAGE QIRO_WEBAPI
set -uo pipefail
page=$1
program=$2
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || { echo "FAILED: man warns: $warnings"; exit 1; }
text=$(MANWIDTH=200 man -l "$page" 2>/dev/null)
missing=()
for word in $("$program" --help 2>&1 | grep -oE -- '--[a-z][a-z-]+|qiro-webapi [a-z]+' | sed 's/^qiro-webapi //' | sort -u); do
  grep -qF -- "$word" <<<"$text" || missing+=("$word")
done
[ ${#missing[@]} -eq 0 ] || { echo "FAILED: the man page lacks: ${missing[*]}"; exit 1; }
echo "man page renders cleanly and documents: $("$program" --help 2>&1 | grep -oE -- '--[a-z][a-z-]+' | sort -u | tr '\n' ' ')"
