#!/usr/bin/env python3
"""The suite's own rules, on a built tree: every entry has a time limit and fails when it runs
no case, and a test killed at its limit leaves no process behind.

usage: suite_rules.py TREE GTEST_ENTRY -- PROBE_COMMAND...

TREE is the build tree whose entries are read (ctest --show-only=json-v1). GTEST_ENTRY names
one of its GoogleTest entries: run emptied (a filter that matches no case) under ctest with
the properties TREE gives it, it must fail. PROBE_COMMAND starts a simulated unit with
programs in it and blocks: run under ctest with a short limit, it is killed, and nothing it
started may be left a few seconds later. A plain `sleep` with a short limit must end at it.
"""
import json
import os
import secrets
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from procscan import processes_with_env  # noqa: E402

EMPTY = "Running 0 tests from"


def props(test):
    return {p["name"]: p["value"] for p in test.get("properties", [])}


def cmake_words(words):
    return " ".join("[==[" + w + "]==]" for w in words)


def main():
    if len(sys.argv) < 5 or sys.argv[3] != "--":
        sys.exit(__doc__)
    tree, entry, probe = sys.argv[1], sys.argv[2], sys.argv[4:]
    shown = subprocess.run(["ctest", "--test-dir", tree, "--show-only=json-v1"], check=True,
                           capture_output=True, text=True)
    tests = json.loads(shown.stdout)["tests"]
    failures = []

    # Every entry: a time limit, and the pattern that fails an emptied run.
    for t in tests:
        p = props(t)
        if not p.get("TIMEOUT"):
            failures.append(f"{t['name']}: no TIMEOUT")
        if EMPTY not in (p.get("FAIL_REGULAR_EXPRESSION") or []):
            failures.append(f"{t['name']}: no FAIL_REGULAR_EXPRESSION on '{EMPTY}'")
    print(f"{len(tests)} entries read from {tree}")

    chosen = [t for t in tests if t["name"] == entry]
    if not chosen:
        sys.exit(f"suite_rules: no entry {entry} in {tree}")
    chosen = chosen[0]
    env = [e for e in props(chosen).get("ENVIRONMENT", []) if not e.startswith("GTEST_FILTER=")]

    # A scratch suite: the chosen entry emptied, with its own properties; a test that blocks;
    # the probe. ctest runs it with a marker in the environment that everything inherits.
    work = os.path.join(tree, "suite-rules")
    os.makedirs(work, exist_ok=True)
    fail = ";".join(props(chosen).get("FAIL_REGULAR_EXPRESSION", []))
    lines = [
        f"add_test([==[emptied]==] {cmake_words(chosen['command'] + ['--gtest_filter=NoSuchSuite.NoSuchCase'])})",
        f"set_tests_properties([==[emptied]==] PROPERTIES TIMEOUT [==[{props(chosen).get('TIMEOUT', 0)}]==]"
        f" FAIL_REGULAR_EXPRESSION [==[{fail}]==] ENVIRONMENT [==[{';'.join(env)}]==])",
        "add_test([==[blocked]==] [==[/bin/sleep]==] [==[600]==])",
        "set_tests_properties([==[blocked]==] PROPERTIES TIMEOUT 3)",
        f"add_test([==[killed_unit]==] {cmake_words(probe)})",
        "set_tests_properties([==[killed_unit]==] PROPERTIES TIMEOUT 20)",
    ]
    with open(os.path.join(work, "CTestTestfile.cmake"), "w") as f:
        f.write("\n".join(lines) + "\n")
    marker = secrets.token_hex(8)
    run_env = dict(os.environ, UNIT_SUITE_PROBE=marker)
    started = time.monotonic()
    ran = subprocess.run(["ctest", "--test-dir", work, "-j", "3", "-V"], capture_output=True, text=True,
                         env=run_env)
    out = ran.stdout + ran.stderr
    print(f"scratch suite ran in {time.monotonic() - started:.1f} s")

    def verdict(name):
        for line in out.splitlines():
            if f"Test #" in line and f": {name} " in line:
                return line
        return "(no verdict line)"

    if "Failed" not in verdict("emptied") or EMPTY not in out:
        failures.append(f"an emptied entry did not fail on '{EMPTY}': {verdict('emptied')}")
    if "Timeout" not in verdict("blocked"):
        failures.append(f"a blocking entry did not end at its limit: {verdict('blocked')}")
    # The probe blocks after its "ready": it must have got there, and then been killed.
    if "ready" not in out or "Timeout" not in verdict("killed_unit"):
        failures.append(f"the unit probe did not get ready and end at its limit: {verdict('killed_unit')}")

    left = processes_with_env("UNIT_SUITE_PROBE", marker)
    for _ in range(100):
        if not left:
            break
        time.sleep(0.1)
        left = processes_with_env("UNIT_SUITE_PROBE", marker)
    for pid, cmd in left:
        failures.append(f"left behind by a killed test: {pid} {cmd}")
        try:
            os.kill(pid, 9)
        except OSError:
            pass

    if failures:
        print(out)
        for f in failures:
            print("FAIL:", f)
        return 1
    print("every entry has a time limit and fails when it runs no case; a killed unit left nothing")
    return 0


if __name__ == "__main__":
    sys.exit(main())
