#!/usr/bin/env python3
"""Fails when a product public header (a component's include/ tree; testing/ is test support) declares
a result whose error is a bare string: `std::expected<T, std::string>`. Errors at a module's boundary
have a shape of their own (common/error.h), so that callers branch on a kind and not on a sentence.
Arguments: headers to check instead of the tree's."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)


def template_arguments(text, start):
    """The top-level arguments of the template list opening at text[start] == '<', or None."""
    depth, args, current = 0, [], []
    for ch in text[start:]:
        if ch in "<([{":
            depth += 1
            if depth == 1:
                continue
        elif ch in ">)]}":
            depth -= 1
            if depth == 0:
                args.append("".join(current))
                return [" ".join(a.split()) for a in args]
        elif ch == "," and depth == 1:
            args.append("".join(current))
            current = []
            continue
        current.append(ch)
    return None


def violations(path):
    text = COMMENT.sub(" ", path.read_text(encoding="utf-8", errors="replace"))
    for match in re.finditer(r"\bexpected\s*<", text):
        args = template_arguments(text, match.end() - 1)
        if args and len(args) == 2 and args[1] in ("std::string", "::std::string"):
            line = text.count("\n", 0, match.start()) + 1
            yield line, f"expected<{args[0]}, {args[1]}>"


def headers():
    for include in sorted(ROOT.glob("*/include")):
        if include.parent.name == "testing":
            continue
        yield from sorted(include.rglob("*.h"))


def main(argv):
    paths = [pathlib.Path(a).resolve() for a in argv] or list(headers())
    found = 0
    for path in paths:
        for line, what in violations(path):
            found += 1
            shown = path.relative_to(ROOT) if path.is_relative_to(ROOT) else path
            print(f"{shown}:{line}: {what}: give the error a shape of its own (common/error.h)")
    if found:
        print(f"{found} public result(s) with a bare string error", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
