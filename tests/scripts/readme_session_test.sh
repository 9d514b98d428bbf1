#!/usr/bin/env bash
# Runs the README's example session as printed, with the build tree's
# programs on PATH as the README says to put them, and compares what each
# command prints with what the README shows. A prompt's password is the one
# its comment names; the temporary directory's name is the README's.
# Usage: readme_session_test.sh BUILD-DIR README
set -euo pipefail
build=$(cd "$1" && pwd)
readme=$2
export PATH="$build/sealtext:$build/stampview:$PATH"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
answer="$here/../../scripts/answer-prompt.py"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The session: the console block after its heading.
awk '/^## An example session/ { on = 1 } on && /^```console/ { inside = 1; next }
     inside && /^```/ { exit } inside { print }' "$readme" >"$work/session"
[[ -s $work/session ]] || { echo "no example session in $readme" >&2; exit 1; }

# One shell runs every command in turn, so that a variable set by one is
# there for the next; each command's output is marked with its line.
# A command with a comment that names a password to type runs on a
# terminal that types it.
script="$work/script.sh"
: >"$script"
expected="$work/expected"
: >"$expected"
while IFS= read -r line; do
  if [[ $line == '$ '* ]]; then
    command=${line#\$ }
    printf '@@ %s\n' "$command" >>"$expected"
    printf "printf '@@ %%s\\\\n' %q\n" "$command" >>"$script"
    if [[ $command =~ ^(.*[^ ])\ +#\ type\ \"([^\"]*)\" ]]; then
      printf '%q %q sh -c %q\n' "$answer" "${BASH_REMATCH[2]}" "${BASH_REMATCH[1]}" >>"$script"
    else
      printf '%s 2>&1 || true\n' "$command" >>"$script"
    fi
  else
    printf '%s\n' "$line" >>"$expected"
  fi
done <"$work/session"
printf 'printf "@@dir %%s\\n" "$dir"\n' >>"$script"

(cd "$work" && bash "$script") >"$work/raw" 2>&1
dir=$(sed -n 's/^@@dir //p' "$work/raw")
shown=$(grep -o '/tmp/tmp\.[A-Za-z0-9]*' "$expected" | head -n 1)
# A terminal ends its lines in "\r\n", and a prompt in a space.
grep -v '^@@dir ' "$work/raw" | tr -d '\r' | sed -e 's/ *$//' -e "s|$dir|$shown|g" >"$work/actual"
sed -e 's/ *$//' "$expected" >"$work/wanted"
if ! diff -u "$work/wanted" "$work/actual"; then
  echo "the README's example session does not run as printed" >&2
  exit 1
fi
echo "the README's example session runs as printed"
