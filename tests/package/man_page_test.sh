#!/usr/bin/env bash
# The man page renders without a single warning, and documents every command
# and every option that the program's help texts name.
#   man_page_test.sh MAN_PAGE QIRO_WEBAPI
set -uo pipefail
page=$1
program=$2
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || { echo "FAILED: man warns: $warnings"; exit 1; }
text=$(MANWIDTH=200 man -l "$page" 2>/dev/null)

main_help=$("$program" --help 2>&1)
# Commands: the words listed under "Commands:", and those in usage lines.
commands=$( { sed -n '/^Commands:/,/^$/p' <<<"$main_help" | sed -n 's/^  \([a-z]\+\) .*/\1/p'
              grep -oE 'qiro-webapi [a-z]+' <<<"$main_help" | cut -d' ' -f2; } | sort -u)
help_texts=$main_help
for c in $commands; do help_texts+=$'\n'$("$program" "$c" --help 2>&1); done
options=$(grep -oE -- '--[a-z][a-z-]+' <<<"$help_texts" | sort -u)

missing=()
for word in $commands $options; do
  grep -qE -- "(^|[^a-z-])$word([^a-z-]|$)" <<<"$text" || missing+=("$word")
done
[ ${#missing[@]} -eq 0 ] || { echo "FAILED: the man page lacks: ${missing[*]}"; exit 1; }
echo "the man page renders cleanly and documents" $commands $options
