#!/usr/bin/env python3
"""Runs one table generator on many argument lists in one interpreter.

usage: run_generator_cases.py <generator.py> <cases.jsonl> <results.jsonl>

Each line of the cases file is a JSON list of the arguments of one run (the
generator's own name is not among them). Each run executes the generator's
script as `python3 <generator.py> ARGS...` would: a fresh copy of its module
run as __main__ with sys.argv set, the project modules it imports loaded anew,
its standard output and error caught. The exit status follows the
interpreter's rules: SystemExit's code (none: 0, text: printed, 1), any other
exception printed as a traceback and 1, else 0.

Each line of the results file answers the case on the same line of the cases
file: {"case": N, "status": S, "stderr": "...", "stdout": "..."}.
The driver itself exits 0 once every case has run, 2 on its own misuse.
"""

import io
import json
import os
import sys
import traceback


def exit_status(code, errors):
    """The process exit status of `sys.exit(code)`."""
    if code is None:
        return 0
    if isinstance(code, int):
        return code & 0xFF
    errors.write("%s\n" % (code,))
    return 1


def project_modules(folder):
    """The loaded modules whose files lie in the generators' folder."""
    names = []
    for name, module in list(sys.modules.items()):
        path = getattr(module, "__file__", None)
        if path and os.path.dirname(os.path.abspath(path)) == folder:
            names.append(name)
    return names


def run_case(code, script, arguments):
    folder = os.path.dirname(script)
    # Modules of the project that an earlier case loaded start anew, as in
    # a process of its own.
    for name in project_modules(folder):
        del sys.modules[name]
    errors = io.StringIO()
    printed = io.StringIO()
    saved = (sys.argv, sys.stdout, sys.stderr, list(sys.path), os.getcwd())
    sys.argv = [script] + list(arguments)
    sys.path.insert(0, folder)
    sys.stdout, sys.stderr = printed, errors
    scope = {"__name__": "__main__", "__file__": script, "__builtins__": __builtins__}
    try:
        exec(code, scope)
        status = 0
    except SystemExit as stop:
        status = exit_status(stop.code, errors)
    except BaseException as error:  # the interpreter's own answer to an uncaught error
        # The traceback starts at the script, without this driver's frame.
        traceback.print_exception(type(error), error, error.__traceback__.tb_next, file=errors)
        status = 1
    finally:
        sys.argv, sys.stdout, sys.stderr, sys.path[:], cwd = saved
        os.chdir(cwd)
    return status, errors.getvalue(), printed.getvalue()


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    script = os.path.abspath(argv[1])
    with open(script, encoding="utf-8") as f:
        code = compile(f.read(), script, "exec")
    with open(argv[2], encoding="utf-8") as f:
        cases = [json.loads(line) for line in f if line.strip()]
    with open(argv[3], "w", encoding="utf-8") as out:
        for number, arguments in enumerate(cases):
            if not isinstance(arguments, list) or not all(isinstance(a, str) for a in arguments):
                sys.stderr.write("run_generator_cases.py: case %d is no list of texts\n" % number)
                return 2
            status, errors, printed = run_case(code, script, arguments)
            out.write(json.dumps({"case": number, "status": status, "stderr": errors,
                                  "stdout": printed}) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
