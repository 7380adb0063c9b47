#!/usr/bin/env python3
"""Reference values for the expression evaluator's tests.

Reads one Python expression per line (written by the test's generator with
the math module's names) and writes one line per expression: the value as
float.hex() when it is a finite float, "skip" when Python raises an
arithmetic error or the value is not finite, and "bad <reason>" for anything
else (a fault of the generator, which the test reports).

Usage: expr_reference.py INPUT OUTPUT
"""
import math
import sys

ALLOWED = {"abs": abs, "float": float, "int": int}


def evaluate(line):
    try:
        value = eval(line, {"__builtins__": ALLOWED, "math": math})
    except (ValueError, OverflowError, ZeroDivisionError):
        return "skip"
    except Exception as error:  # pylint: disable=broad-except
        return "bad " + type(error).__name__
    if not isinstance(value, float):
        return "bad type " + type(value).__name__
    if not math.isfinite(value):
        return "skip"
    return value.hex()


def main():
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(sys.argv[1], encoding="ascii") as source:
        lines = source.read().splitlines()
    with open(sys.argv[2], "w", encoding="ascii") as target:
        for line in lines:
            target.write(evaluate(line) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
