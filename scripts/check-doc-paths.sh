#!/usr/bin/env bash
# Checks that every repository path docs/ARCHITECTURE.md names exists, so that the map cannot go
# stale unseen. A path is a `quoted` token holding a slash (a folder or file from the repository's
# root, a glob such as `*_test.cpp` matching at least one file) or a bare file name with a source
# extension (which must exist somewhere in the tree). URLs, absolute paths, placeholders and tokens
# with spaces are not paths. Arguments: other documents to check instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
docs=("$@")
[ ${#docs[@]} -gt 0 ] || docs=("$root/docs/ARCHITECTURE.md")

# Every file of the tree as a path from the root, without build output and installed modules.
files=$(cd "$root" && find . \( -name .git -o -name 'build*' -o -name node_modules -o -name .svelte-kit \) \
  -prune -o -type f -print | sed 's|^\./||')

missing=0
for doc in "${docs[@]}"; do
  while IFS= read -r token; do
    case $token in
      *' '* | *'://'* | /* | *'$'* | *'{'* | *'<'*) continue ;;
    esac
    path=${token%/}
    if [[ $path == */* ]]; then
      if [[ $path == *'*'* ]]; then
        # A glob: some file's path matches it, or its last part matches some file's name.
        if grep -qx -- "$(printf '%s' "$path" | sed 's/[.[\^$]/\\&/g; s/\*/[^\/]*/g')" <<<"$files"; then continue; fi
      elif [ -e "$root/$path" ]; then
        continue
      fi
    elif [[ $path =~ \.(h|cpp|c|sh|cmake|md|mjs|js|json|proto|supp|conf|txt)$ ]]; then
      if [[ $path == *'*'* ]]; then
        if grep -q -- "/$(printf '%s' "$path" | sed 's/[.[\^$]/\\&/g; s/\*/[^\/]*/g')\$" <<<"$files"; then
          continue
        fi
      elif grep -qE -- "(^|/)$(printf '%s' "$path" | sed 's/[.[\^$]/\\&/g')\$" <<<"$files"; then
        continue
      fi
    else
      continue
    fi
    printf '%s names %s, which does not exist\n' "${doc#"$root"/}" "$token" >&2
    missing=1
  done < <(grep -o '`[^`]*`' "$doc" | tr -d '`')
done
exit "$missing"
