"""What the bench scripts share: the board's facts, waits, percentiles, memcheck's count and
the CSV files."""
import csv
import os
import re
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def die(msg):
    print(f"{os.path.basename(sys.argv[0])}: {msg}", file=sys.stderr)
    sys.exit(1)


def board_facts():
    """The board's facts the scripts use, from board/board_facts.env: {KEY: VALUE text}."""
    facts = {}
    with open(os.path.join(REPO, "board", "board_facts.env")) as fh:
        for line in fh:
            line = line.strip()
            if line and not line.startswith("#"):
                key, _, value = line.partition("=")
                facts[key] = value
    return facts


def wait_for(pred, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.05)
    die(f"timed out waiting for {what}")


def percentile(values, p):
    """The p-th percentile (0-100) of the values, nearest rank below; nan for none."""
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(p / 100 * len(v)))]


def memcheck_allocs(log):
    """The heap allocations memcheck counted over the whole run, once its summary is in LOG."""
    def summary():
        return os.path.exists(log) and "total heap usage" in open(log).read()
    wait_for(summary, 30, "memcheck's summary")
    m = re.search(r"total heap usage: ([\d,]+) allocs", open(log).read())
    return int(m.group(1).replace(",", ""))


def write_csv(path, rows, fields=None):
    """Rows of dicts under a header of their keys (those of the first row by default)."""
    with open(path, "w", newline="") as fh:
        w = csv.DictWriter(fh, fieldnames=fields or list(rows[0]))
        w.writeheader()
        w.writerows(rows)


ALLOC_FIELDS = ["program", "path", "unit", "short", "short_allocs", "long", "long_allocs"]


def write_alloc_csv(path, rows):
    """Heap allocation counts over a short and a long run, each row marked whether they grow."""
    write_csv(path, [dict(r, grows=int(r["long_allocs"] > r["short_allocs"])) for r in rows],
              ALLOC_FIELDS + ["grows"])
