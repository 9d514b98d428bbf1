#!/usr/bin/env python3
"""Mutation pass over the product sources.

Each mutant in scripts/mutants.txt is one single-point change to a source
file. For each, the script applies the change and runs what CI runs,
stopping at the first failure: the test suite of a RelWithDebInfo tree
(build/mutate), the test suite under AddressSanitizer and UBSan at -O0
(build/mutate-asan), then the valgrind smoke. A mutant is killed when any
of them fails. The source is restored after every mutant, also on Ctrl-C.

Usage: scripts/mutate.py [--only SUBSTRING] [--list FILE] [--check]
  --check  only tells whether every mutant still applies, exactly once, to
           the current sources, without building anything; CI runs this, so
           that the list cannot go stale.
A line of the list reads   file ::: text as it stands ::: text to put instead
(text must stand exactly once in the file); '#' starts a comment line.
"""
import argparse
import os
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "mutate"
ASAN_BUILD = ROOT / "build" / "mutate-asan"


ASAN_ENV = {"ASAN_OPTIONS": "detect_leaks=1:abort_on_error=1:strict_string_checks=1",
            "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1"}


def run(command, timeout, env=None):
    try:
        return subprocess.run(command, cwd=ROOT, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=timeout,
                              env=None if env is None else {**os.environ, **env}).returncode
    except subprocess.TimeoutExpired:
        return -1


def mutants(list_file):
    for number, line in enumerate(list_file.read_text().splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        parts = [p.strip() for p in line.split(" ::: ")]
        if len(parts) != 3:
            sys.exit(f"{list_file}:{number}: want 'file ::: text ::: replacement'")
        yield number, parts


def stale(list_file):
    """The mutants that do not apply exactly once, as messages."""
    problems = []
    for number, (name, before, _) in mutants(list_file):
        path = ROOT / name
        count = path.read_text().count(before) if path.is_file() else 0
        if count != 1:
            problems.append(f"{list_file.name}:{number}: '{before}' stands {count} times in {name}")
    return problems


def passes(build, env=None):
    """Builds the tree and runs its tests; True when all pass."""
    return run(["cmake", "--build", str(build)], 900) == 0 and \
        run(["ctest", "--test-dir", str(build), "-j2", "--stop-on-failure", "--timeout", "60"],
            900, env) == 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", default="")
    parser.add_argument("--list", default=str(ROOT / "scripts" / "mutants.txt"))
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()

    if args.check:
        problems = stale(pathlib.Path(args.list))
        for problem in problems:
            print(problem)
        count = sum(1 for _ in mutants(pathlib.Path(args.list)))
        print(f"mutants: {count - len(problems)} of {count} apply")
        sys.exit(1 if problems else 0)

    subprocess.run(["cmake", "-S", ".", "-B", str(BUILD), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DBUILD_TESTING=ON"],
                   cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "-S", ".", "-B", str(ASAN_BUILD), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Debug", "-DBUILD_TESTING=ON",
                    "-DSEALSTAMP_SANITIZE=address,undefined"],
                   cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    if not passes(BUILD) or not passes(ASAN_BUILD, ASAN_ENV):
        sys.exit("the unmutated tree does not build or pass its tests")

    killed, survived, broken = 0, [], []
    for number, (name, before, after) in mutants(pathlib.Path(args.list)):
        if args.only not in f"{name} {before}":
            continue
        path = ROOT / name
        original = path.read_text()
        if original.count(before) != 1:
            broken.append(f"line {number}: '{before}' stands {original.count(before)} times in {name}")
            continue
        label = f"{number:3} {name}: {before} -> {after}"
        start = time.time()
        try:
            path.write_text(original.replace(before, after))
            if run(["cmake", "--build", str(BUILD)], 900) != 0:
                verdict = "killed (does not build)"
            elif not passes(BUILD):
                verdict = "killed (tests)"
            elif not passes(ASAN_BUILD, ASAN_ENV):
                verdict = "killed (asan tests)"
            elif run([str(ROOT / "scripts" / "valgrind-smoke.sh"), str(BUILD)], 900) != 0:
                verdict = "killed (valgrind)"
            else:
                verdict = "SURVIVED"
        finally:
            path.write_text(original)
        if verdict == "SURVIVED":
            survived.append(label)
        else:
            killed += 1
        print(f"{verdict:24} {label}  ({time.time() - start:.0f} s)", flush=True)

    run(["cmake", "--build", str(BUILD)], 900)
    run(["cmake", "--build", str(ASAN_BUILD)], 900)
    total = killed + len(survived)
    print(f"\nmutation score: {killed} of {total} killed")
    for label in survived:
        print(f"  survived: {label}")
    for problem in broken:
        print(f"  not applied: {problem}")


if __name__ == "__main__":
    main()
