#!/usr/bin/env python3
"""Mutation pass over the product sources: a developer's tool, not a CI step.

Each mutant in scripts/mutants.txt is one single-point change to a source
file. For each, the script applies the change, rebuilds a RelWithDebInfo tree
(build/mutate), and runs the test suite, then the valgrind smoke, stopping at
the first failure: a mutant is killed when either fails. The source is
restored after every mutant, also on Ctrl-C.

Usage: scripts/mutate.py [--only SUBSTRING] [--list FILE]
A line of the list reads   file ::: text as it stands ::: text to put instead
(text must stand exactly once in the file); '#' starts a comment line.
"""
import argparse
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "mutate"


def run(command, timeout):
    try:
        return subprocess.run(command, cwd=ROOT, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=timeout).returncode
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", default="")
    parser.add_argument("--list", default=str(ROOT / "scripts" / "mutants.txt"))
    args = parser.parse_args()

    subprocess.run(["cmake", "-S", ".", "-B", str(BUILD), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DBUILD_TESTING=ON"],
                   cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    if run(["cmake", "--build", str(BUILD)], 900) != 0 or \
            run(["ctest", "--test-dir", str(BUILD), "-j2"], 900) != 0:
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
            elif run(["ctest", "--test-dir", str(BUILD), "-j2", "--stop-on-failure",
                      "--timeout", "60"], 900) != 0:
                verdict = "killed (tests)"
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
    total = killed + len(survived)
    print(f"\nmutation score: {killed} of {total} killed")
    for label in survived:
        print(f"  survived: {label}")
    for problem in broken:
        print(f"  not applied: {problem}")


if __name__ == "__main__":
    main()
