#!/usr/bin/env python3
"""Fails when a source file includes a module it may not use.

Modules are the folders under src/. Each may include itself and the modules
listed for it below; the list is the program's layering, lowest first, and the
README's layout paragraph describes the same graph. Tests follow the rules of
the module they sit in, and may also use the simulated machine of the platform.
"""
import pathlib
import re
import sys

ALLOWED = {
    "base": set(),
    "platform": {"base"},
    "zip": {"base"},
    "inventory": {"base", "platform"},
    "analysis": {"base", "platform", "inventory"},
    "fingerprint": {"base", "platform", "zip", "inventory"},
    "backup": {"base", "platform", "zip", "inventory", "analysis", "fingerprint"},
    "restore": {"base", "platform", "zip", "inventory", "analysis", "fingerprint"},
    "transfer": {"base", "platform", "zip", "inventory", "analysis", "fingerprint", "backup", "restore"},
    "web": {"base", "platform", "zip", "inventory", "analysis", "fingerprint", "backup", "restore", "transfer"},
    "cli": {"base", "platform", "zip", "inventory", "analysis", "fingerprint", "backup", "restore"},
    "app": {"base", "platform", "zip", "inventory", "analysis", "fingerprint", "backup", "restore", "transfer", "web", "cli"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z0-9_]+)/')


def main() -> int:
    src = pathlib.Path(__file__).resolve().parent.parent / "src"
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cc", ".inc") or not path.is_file():
            continue
        module = path.relative_to(src).parts[0]
        if module not in ALLOWED:
            problems.append(f"{path.relative_to(src.parent)}: folder {module} is not in the layering")
            continue
        allowed = ALLOWED[module] | {module}
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            used = match.group(1)
            if used not in ALLOWED:
                continue  # a generated or third-party header
            if used in allowed:
                continue
            problems.append(f"{path.relative_to(src.parent)}:{number}: {module} may not use {used}")
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} includes cross the layering the wrong way")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
