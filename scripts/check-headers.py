#!/usr/bin/env python3
"""check-headers.py BUILD_DIR [-j N] [HEADER...]: fails, naming the headers, when a public header does not compile alone.

Each header under a component's include/ is compiled by itself (-fsyntax-only), with the flags of its
component's library as the configured build's compile_commands.json gives them, but without the
precompiled header and outside any unity batch: so a header that leans on what its includers happened
to include before it fails here. The protobuf headers are generated first (ninja, nothing else built).
Given headers (paths from the repository root), only those are checked.
"""
import argparse
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
# Flags of a compile that a lone syntax check must not take over (each with the argument after it).
DROP_WITH_VALUE = {"-include", "-o", "-c", "-MT", "-MF", "-MQ"}
DROP = {"-MD", "-MMD", "-Winvalid-pch"}


def library_flags(commands):
    """Component directory -> the compiler and flags of one source of its library (not its tests)."""
    flags = {}
    for entry in commands:
        args = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
        # Past the launchers (cmake -E env ..., ccache) to the compiler itself.
        start = next(i for i, a in enumerate(args) if a.endswith(("c++", "g++", "clang++", "clang++-16")))
        args = args[start:]
        output = args[args.index("-o") + 1] if "-o" in args else ""
        if "/CMakeFiles/" not in output or "_tests.dir" in output or "velkor_pch_" in output:
            continue
        component = output.split("/CMakeFiles/")[0]
        if component not in flags and os.path.isdir(os.path.join(ROOT, component, "include")):
            # Only what the component's users see: its src/ is not on their path.
            private = "-I" + os.path.join(ROOT, component, "src")
            flags[component] = [a for a in clean(args) if a != private]
    return flags


def clean(args):
    kept, skip = [], False
    for arg in args[1:]:
        if skip:
            skip = False
        elif arg in DROP_WITH_VALUE:
            skip = True
        elif arg not in DROP and not arg.endswith((".cpp", ".cxx", ".cc", ".c")):
            kept.append(arg)
    return [args[0]] + kept


def check(build, compiler_args, header):
    started = time.monotonic()
    # Included from a one-line source rather than compiled as the main file, which #pragma once warns of.
    result = subprocess.run(compiler_args + ["-fsyntax-only", "-x", "c++", "-"], cwd=build,
                            input=f'#include "{header}"\n', capture_output=True, text=True)
    return header, result.returncode, result.stderr, time.monotonic() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("-j", type=int, default=os.cpu_count())
    parser.add_argument("headers", nargs="*")
    options = parser.parse_intermixed_args()
    build = os.path.abspath(options.build)
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        flags = library_flags(json.load(f))
    generated = [line.split(":")[0] for line in subprocess.run(
        ["ninja", "-C", build, "-t", "targets", "all"], check=True, capture_output=True,
        text=True).stdout.splitlines() if line.split(":")[0].endswith(".pb.h")]
    if generated:
        subprocess.run(["ninja", "-C", build] + generated, check=True, capture_output=True)
    headers = subprocess.run(["git", "-C", ROOT, "ls-files", "--cached", "--others", "--exclude-standard",
                              "*/include/*.h"], check=True,
                             capture_output=True, text=True).stdout.split()
    if options.headers:
        headers = [h for h in headers if h in options.headers]
    jobs, missing = [], []
    for header in (h for h in headers if os.path.isfile(os.path.join(ROOT, h))):
        component = header.split("/include/")[0]
        if component not in flags:
            missing.append(header)
            continue
        jobs.append((flags[component], os.path.join(ROOT, header)))
    for header in missing:
        print(f"{header}: no library of its component in {build}/compile_commands.json")
    failed = list(missing)
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=options.j) as pool:
        for header, status, errors, _ in pool.map(lambda job: check(build, *job), jobs):
            if status != 0:
                failed.append(header)
                print(f"== {os.path.relpath(header, ROOT)} does not compile alone\n{errors}")
    took = time.monotonic() - started
    if failed:
        print(f"check-headers: {len(failed)} of {len(headers)} public headers do not stand alone")
        return 1
    print(f"check-headers: {len(headers)} public headers compile alone ({took:.0f}s, {options.j} jobs)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
