#!/usr/bin/env python3
"""Fails when the command slot's flag loses its memory order in the unit's PowerPC code.

The unit's processor may satisfy later loads before an earlier one and make stores visible
out of order, which an x86 host never shows. So this reads the cross build's programs with
the cross objdump and requires:
- in serve_command_slot, an isync after the load of the flag before any further load or
  store (the acquire: the command's fields are read only once the flag was), and an lwsync
  before each store to the flag (the release: the slot is handed back only after they were
  read);
- in each poster given (FUNCTION in PROGRAM), an lwsync before each store to the flag, so
  that the command's fields are visible before the service sees it raised.

The flag is the first word that serve_command_slot loads through its argument; a poster's
stores to the flag are the word stores at that offset through any register but the stack
pointer, or through a register that was set to some base plus that offset.

Usage: command_slot_order.py OBJDUMP SERVICE_PROGRAM POSTER_PROGRAM:FUNCTION...
"""

import re
import subprocess
import sys

SERVICE_FUNCTION = "serve_command_slot(SharedConfig&)"
HEADER = re.compile(r"^[0-9a-f]+ <(.+)>:$")
INSN = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
MEMORY_OPERAND = re.compile(r"^(r\d+),(-?\d+)\((r\d+)\)$")
LOADS = {"lwz", "lwzu", "lhz", "lha", "lbz", "lwzx", "lhzx", "lbzx", "lwarx", "lfd", "lfs", "ld", "lmw"}
STORES = {"stw", "stwu", "sth", "stb", "stwx", "sthx", "stbx", "stwcx.", "stfd", "stfs", "std", "stmw"}
BARRIERS = {"lwsync", "sync", "hwsync"}


def functions(objdump, program):
    """Each function's name (demangled) and its instructions as (mnemonic, operands)."""
    out = subprocess.run([objdump, "-d", "-C", "--no-show-raw-insn", program],
                         check=True, capture_output=True, text=True).stdout
    found, current = {}, None
    for line in out.splitlines():
        m = HEADER.match(line)
        if m:
            current = found.setdefault(m.group(1), [])
            continue
        m = INSN.match(line)
        if m and current is not None:
            current.append((m.group(2), m.group(3).split("#")[0].strip().replace(" ", "")))
    return found


def find(funcs, name, program):
    """The instructions of the one function whose name is name, or starts with name and '('."""
    hits = [f for f in funcs if f == name or f.startswith(name + "(")]
    if len(hits) != 1:
        sys.exit(f"FAIL: {program}: expected one function {name}, found {hits or 'none'}")
    return hits[0], funcs[hits[0]]


def access(insn):
    """(kind, value register, offset, base register) of a load or store with an offset, else None."""
    mnemonic, operands = insn
    kind = "load" if mnemonic in LOADS else "store" if mnemonic in STORES else None
    if not kind:
        return None
    m = MEMORY_OPERAND.match(operands)
    return (kind, m.group(1), int(m.group(2)), m.group(3)) if m else (kind, None, None, None)


def barrier_before(insns, i):
    """Whether an lwsync (or a full sync) comes before instruction i with no memory access or
    branch between them."""
    for mnemonic, _ in reversed(insns[:i]):
        if mnemonic in BARRIERS:
            return True
        if access((mnemonic, "")) or mnemonic.startswith("b") or mnemonic == "isync":
            return False
    return False


def check_service(insns, name):
    """The flag's offset, after checking the acquire load and the releasing stores."""
    problems = []
    # The argument's register and those it is copied into (kept across calls).
    cfg = {"r3"}
    for mnemonic, operands in insns:
        if mnemonic == "mr" and operands.split(",")[1] in cfg:
            cfg.add(operands.split(",")[0])
    flag = None
    for i, insn in enumerate(insns):
        a = access(insn)
        if a and a[0] == "load" and a[3] in cfg:
            flag = a[2]
            for later in insns[i + 1:]:
                if later[0] == "isync":
                    break
                if access(later):
                    problems.append(f"{name}: the flag's load (offset {flag}) is not followed by isync "
                                    f"before the next access ({later[0]} {later[1]})")
                    break
            else:
                problems.append(f"{name}: no isync after the flag's load (offset {flag})")
            break
    if flag is None:
        sys.exit(f"FAIL: {name}: no load through the argument")
    stores = 0
    pointers = flag_pointers(insns, flag)
    for i, insn in enumerate(insns):
        if flag_store(insn, flag, cfg, pointers):
            stores += 1
            if not barrier_before(insns, i):
                problems.append(f"{name}: the flag's store ({insn[0]} {insn[1]}) has no lwsync before it")
    if stores == 0:
        problems.append(f"{name}: no store to the flag (offset {flag}) through the argument")
    return flag, problems


def flag_pointers(insns, flag):
    """Registers that hold some base plus the flag's offset (addi rX,rY,FLAG)."""
    held = set()
    for mnemonic, operands in insns:
        parts = operands.split(",")
        if mnemonic == "addi" and len(parts) == 3 and parts[2] == str(flag):
            held.add(parts[0])
    return held


def flag_store(insn, flag, bases, pointers):
    """Whether insn stores a word to the flag: at its offset through one of bases (any but the
    stack pointer when bases is None), or at 0 through a register that points at it."""
    a = access(insn)
    if not a or insn[0] != "stw" or a[1] is None:
        return False
    if a[2] == 0 and a[3] in pointers:
        return True
    return a[2] == flag and (a[3] in bases if bases is not None else a[3] != "r1")


def check_poster(insns, name, flag):
    problems = []
    stores = 0
    pointers = flag_pointers(insns, flag)
    for i, insn in enumerate(insns):
        if flag_store(insn, flag, None, pointers):
            stores += 1
            if not barrier_before(insns, i):
                problems.append(f"{name}: the flag's store ({insn[0]} {insn[1]}) has no lwsync before it")
    if stores == 0:
        problems.append(f"{name}: no word store at the flag's offset {flag}")
    return problems


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    objdump, service = sys.argv[1], sys.argv[2]
    name, insns = find(functions(objdump, service), SERVICE_FUNCTION, service)
    flag, problems = check_service(insns, name)
    checked = [name]
    listings = {}
    for spec in sys.argv[3:]:
        program, function = spec.split(":", 1)
        if program not in listings:
            listings[program] = functions(objdump, program)
        poster, poster_insns = find(listings[program], function, program)
        problems += check_poster(poster_insns, poster, flag)
        checked.append(poster)
    for p in problems:
        print("FAIL:", p)
    if problems:
        return 1
    print(f"flag at offset {flag}: acquire and release in order in", ", ".join(checked))
    return 0


if __name__ == "__main__":
    sys.exit(main())
