"""The processes that carry a marker in their environment: what a test run started and left.

A run puts NAME=VALUE into its environment; every process it starts inherits it, also inside
the simulated units (nsenter and the units' init pass the environment on). Zombies are left
out: they run nothing, and their parent is what is reported.
"""
import os


def processes_with_env(name, value):
    """[(pid, command line)] of the live processes whose environment holds NAME=VALUE."""
    want = f"{name}={value}".encode()
    found = []
    me = os.getpid()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == me:
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
            # The state follows the command name, which is in parentheses and may hold blanks.
            if stat[stat.rindex(b")") + 2:][:1] == b"Z":
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if want not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue  # gone, or not ours to read
        found.append((int(entry), cmd))
    return found
