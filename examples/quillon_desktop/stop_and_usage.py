#!/usr/bin/env python3
"""The desktop example stopped by SIGINT or SIGTERM while it waits for a person leaves no private tree (it
holds the installation secret and the keychain) and ends by that signal; --help prints the usage and exits 0;
an argument it cannot take is named, with the usage, and exits 2.

    stop_and_usage.py <quillon_desktop>
"""
import os
import re
import signal
import subprocess
import sys
import time

PROGRAM = sys.argv[1]
ENVIRONMENT = dict(os.environ, QT_QPA_PLATFORM="offscreen")
failures = []


def check(holds, what):
    if not holds:
        failures.append(what)


def stopped_while_waiting(number):
    run = subprocess.Popen([PROGRAM], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=ENVIRONMENT, text=True)
    tree, deadline = None, time.monotonic() + 60
    try:
        # The tree is named as the service starts; the first step's button is asked for once the journey waits.
        for line in run.stdout:
            found = re.search(r"working tree (\S+)", line)
            if found:
                tree = found.group(1)
            if line.startswith("   press ") or time.monotonic() > deadline:
                break
        check(tree is not None and os.path.isdir(tree), f"no working tree came before {number.name}")
        run.send_signal(number)
        status = run.wait(timeout=30)
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
    check(status == -number, f"{number.name} ended the program with {status}")
    check(tree is None or not os.path.exists(tree), f"{tree} is left after {number.name}")


for number in (signal.SIGTERM, signal.SIGINT):
    stopped_while_waiting(number)

helped = subprocess.run([PROGRAM, "--help"], capture_output=True, env=ENVIRONMENT, text=True, timeout=30)
check(helped.returncode == 0, f"--help exits {helped.returncode}")
check(helped.stdout.startswith("usage: quillon_desktop"), "--help prints no usage")
check("first deleting the NN-*.png files" in helped.stdout, "the usage hides that --screens deletes old pictures")

for arguments, named in ((["--bogus"], '"--bogus"'), (["--fault", "slow-disk"], '"slow-disk"'),
                         (["--screens"], "--screens needs a value")):
    refused = subprocess.run([PROGRAM, *arguments], capture_output=True, env=ENVIRONMENT, text=True, timeout=30)
    check(refused.returncode == 2, f"{arguments} exits {refused.returncode}")
    check(named in refused.stderr and "usage:" in refused.stderr, f"{arguments} answers {refused.stderr!r}")

for failure in failures:
    print("FAILED:", failure)
sys.exit(1 if failures else 0)
