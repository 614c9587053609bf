#!/bin/bash
# Runs README.md's writers command and its reading examples, one after the
# other as a new user would, in a fresh copy of the sources (the files git
# would clone, plus any not yet committed), then checks that the shell is
# back where it started and that the three files are the golden copies.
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
for name in writers reading; do
  if [ -z "${!name}" ]; then echo "README.md has no $name block"; exit 1; fi
done

# One shell, as a user would type the lines. A failure inside an && chain
# does not stop a shell under -e, so every complete line gets its own check.
checked() { sed '/^[[:space:]]*$/d; /^[[:space:]]*#/d; /\\$/!s/$/ || exit 1/'; }
# The library example is the consumer program the install test builds.
if ! diff <(block library-example cpp) "$copy/tests/install/consumer/write_record.cpp"; then
  echo "README.md's library example differs from tests/install/consumer/write_record.cpp"
  exit 1
fi

cd "$copy"
echo "== writers command and reading examples:"
printf '%s\n%s\n' "$writers" "$reading"
{
  checked <<<"$writers"
  echo "pwd >'$work/ended'"
  checked <<<"$reading"
} >"$work/commands.sh"
bash -uo pipefail "$work/commands.sh"
ended=$(cat "$work/ended")
if [ "$ended" != "$copy" ]; then echo "the writers command leaves the shell in $ended"; exit 1; fi

cmp run/cfg/default_http_status_codes.xml tests/data/default_http_status_codes.xml
cmp run/cfg/default_http_config.xml tests/data/default_http_config.xml
cmp run/cfg/hosts/default_host.xml tests/data/default_host.xml
echo "README's commands succeeded in a fresh copy"
