#!/usr/bin/env bash
# The bash completion the package installs, driven as bash drives it:
# COMP_WORDS and COMP_CWORD set, the function called, COMPREPLY checked.
# Usage: bash_completion_test.sh SOURCE_DIR PROGRAM
set -u
source_dir=$1 program=$2
# shellcheck source=/dev/null
source "$source_dir/packaging/bash-completion/qiro-webapi"
failures=0
expect() {  # expect "WORDS..." WORD-THAT-MUST-BE-OFFERED [WORD-THAT-MUST-NOT]
  read -r -a COMP_WORDS <<<"$1"
  COMP_WORDS[0]=$program
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  _qiro_webapi
  local offered=" ${COMPREPLY[*]} "
  if [[ $offered != *" $2 "* ]] || { [ -n "${3:-}" ] && [[ $offered == *" $3 "* ]]; }; then
    echo "FAIL: '$1' offered [${COMPREPLY[*]}]; wanted $2${3:+, not $3}"
    failures=$((failures + 1))
  fi
}
expect "qiro-webapi " call
expect "qiro-webapi se" serve list
expect "qiro-webapi call --" --url --json
expect "qiro-webapi list --" --json --url
expect "qiro-webapi serve --tls" --tls-cert --url
expect "qiro-webapi call --root /tmp " QIRO.Core.Service
expect "qiro-webapi call --url http://x/ --token-file t QIRO.Core.Service.L" QIRO.Core.Service.Log QIRO.Core.Service
expect "qiro-webapi call QIRO.Core.Service.Log " 1
expect "qiro-webapi call QIRO.Core.Service 1 " control
expect "qiro-webapi call QIRO.Core.Service.Conf 1 " set control
expect "qiro-webapi help s" signin
# Every option a command's help names is offered after "--".
for command in call list serve signin; do
  for option in $("$program" "$command" --help | sed -n 's/^ *\(-h, \)\?\(--[a-z][a-z-]*\).*/\2/p' | sort -u); do
    expect "qiro-webapi $command --" "$option"
  done
done
[ "$failures" -eq 0 ] && echo "bash completion: all cases passed"
exit "$failures"
