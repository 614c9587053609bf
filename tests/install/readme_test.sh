#!/bin/bash
# Runs README.md's commands as a new user would, one after the other in a
# fresh copy of the sources (the files git would clone, plus any not yet
# committed): the writers command, the reading examples and the check of the
# written files, then every console block, whose output must be what README
# shows and whose command must succeed (a block that shows a failure shows
# its status with `; echo "status $?"`); a README without console blocks
# fails. Checks that the shell is back where it started, that the three files
# are the golden copies and that the library example is the tested program.
# Argument: the source directory.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
copy=$work/copy
mkdir "$copy"

if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard) |
    (cd "$source_dir" && tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -xf - -C "$copy"
else
  cp -a "$source_dir"/. "$copy"
  rm -rf "$copy"/build* "$copy"/run
fi

# The body of the fenced block (```sh unless named) after a marker line.
block() {
  awk -v marker="<!-- $1 -->" -v fence="\`\`\`${2-sh}" '
    $0 == marker { found = 1; next }
    found && $0 == fence { inside = 1; next }
    inside && /^```$/ { exit }
    inside { print }' "$copy/README.md"
}
writers=$(block writers-command)
reading=$(block reading-examples)
checking=$(block check-example)
for name in writers reading checking; do
  if [ -z "${!name}" ]; then echo "README.md has no $name block"; exit 1; fi
done

# The library example is the consumer program the install test builds.
if ! diff <(block library-example cpp) "$copy/tests/install/consumer/write_record.cpp"; then
  echo "README.md's library example differs from tests/install/consumer/write_record.cpp"
  exit 1
fi

# One shell, as a user would type the lines. A failure inside an && chain
# does not stop a shell under -e, so every line gets its own check; the
# line break before the check keeps a trailing comment from hiding it.
checked() {
  awk '/\\$/ { sub(/\\$/, ""); pending = pending $0; next }
       { line = pending $0; pending = "" }
       line ~ /^[[:space:]]*(#.*)?$/ { next }
       { print "{ " line; print "} || exit 1" }'
}
cd "$copy"
echo "== the commands:"
printf '%s\n' "$writers" "$reading" "$checking"
{
  checked <<<"$writers"
  echo "pwd >'$work/ended'"
  checked <<<"$reading"
  checked <<<"$checking"
} >"$work/commands.sh"
bash -uo pipefail "$work/commands.sh"
ended=$(cat "$work/ended")
if [ "$ended" != "$copy" ]; then echo "the writers command leaves the shell in $ended"; exit 1; fi

# Each console block: one "$ " command, then exactly what it prints.
awk -v dir="$work" '
  /^```console$/ { n++; inside = 1; next }
  inside && /^```$/ { inside = 0; next }
  inside { print > (dir "/console." n) }' README.md
blocks=0
for shown in "$work"/console.*; do
  [ -e "$shown" ] || break
  blocks=$((blocks + 1))
  command=$(head -n 1 "$shown")
  if [ "${command#\$ }" = "$command" ]; then echo "a console block does not start with \$: $command"; exit 1; fi
  echo "== ${command#\$ }"
  status=0
  bash -uo pipefail -c "${command#\$ }" >"$work/printed" 2>&1 || status=$?
  if ! diff <(tail -n +2 "$shown") "$work/printed"; then
    echo "README.md shows other output for: ${command#\$ }"
    exit 1
  fi
  if [ "$status" -ne 0 ]; then
    echo "README.md's command ended with status $status: ${command#\$ }"
    exit 1
  fi
done
if [ "$blocks" -eq 0 ]; then echo "README.md has no console block"; exit 1; fi

cmp run/cfg/default_http_status_codes.xml tests/data/default_http_status_codes.xml
cmp run/cfg/default_http_config.xml tests/data/default_http_config.xml
cmp run/cfg/hosts/default_host.xml tests/data/default_host.xml
echo "README's commands succeeded in a fresh copy"
