"""Runs a module's demonstration: ``python -m quorvel_sdk.fast <module>``.

Extension modules cannot be run with ``python -m`` themselves, and importing one never
runs its demonstration, so each exposes it as ``_main`` and this launcher calls it.
"""

import importlib
import sys

USAGE = "usage: python -m quorvel_sdk.fast <module>"

# The modules that have a demonstration: what each does, and what it needs.
DEMONSTRATIONS = {
    "args": (
        "encrypts a sample sentence and decrypts it again",
        "QUORVEL_PARAM_KEY set to 32 ASCII letters or digits (without it, it says so in one line and exits 1)",
    ),
    "marrowby": (
        "runs one task of 100 steps with a falling loss on the earlier progress facade",
        "a terminal for the live row; USE_TQDM=1 shows a text bar instead",
    ),
    "processes.tessaloom": (
        "runs path/to/your/script.py in the foreground, then path/to/long_running_script.py "
        "in the background in /path/to/working/directory, polls it and terminates it",
        "path/to/your/script.py and path/to/long_running_script.py below the current directory, "
        "the absolute folder /path/to/working/directory with path/to/long_running_script.py below "
        "it too (the background script runs there), and python on the search path; otherwise it "
        "stops with the error of the first one missing",
    ),
    "algorithms.brackwend": (
        "fits an isolation forest to generated data and checks that its model map, "
        "written to isolation_forest.json and read back, predicts the same; prints nothing",
        "a writable working directory: isolation_forest.json is written there",
    ),
    "train.layer_scorer.gradient": (
        "scores the two layers of a tiny random model by output-gradient sensitivity and prints the scores",
        "nothing beyond the installed dependencies (a terminal shows the progress row)",
    ),
    "train.layer_scorer.lumquist": (
        "scores the two layers of a tiny random model by forward-only activation metrics and prints the scores",
        "nothing beyond the installed dependencies (a terminal shows the progress row)",
    ),
}


def help_text():
    lines = [USAGE, "", "Modules with a demonstration:"]
    for name, (does, needs) in DEMONSTRATIONS.items():
        lines.append(f"  {name}")
        lines.append(f"      does:  {does}")
        lines.append(f"      needs: {needs}")
    return "\n".join(lines)


def main(argv):
    if argv in (["-h"], ["--help"]):
        print(help_text())
        return 0
    if len(argv) != 1 or argv[0] not in DEMONSTRATIONS:
        if len(argv) == 1:
            print(f"quorvel_sdk.fast: no demonstration named {argv[0]!r}", file=sys.stderr)
        print(help_text(), file=sys.stderr)
        return 2
    name = argv[0]
    try:
        module = importlib.import_module("quorvel_sdk.fast." + name)
    except KeyboardInterrupt:
        return interrupted(f"while loading {name}")
    except Exception as error:
        print(f"quorvel_sdk.fast: cannot load {name}: {own_message(error)}", file=sys.stderr)
        return 1
    try:
        module._main()
    except KeyboardInterrupt:
        return interrupted(f"in the demonstration of {name}")
    except Exception as error:
        # A demonstration stops on its own error where the machine lacks what it needs (a
        # script, a folder): that is the user's to read in one line, not a traceback.
        message = str(error)
        kind = type(error).__qualname__
        print(f"{name}: {kind}: {message}" if message else f"{name}: {kind}", file=sys.stderr)
        return 1
    return 0


def own_message(error):
    """The message of the error that stopped a load.

    The binding layer wraps every failed load of a compiled module in
    ImportError("initialization failed") raised from the real error; a module whose load
    imports another of ours may wrap it twice.
    """
    while type(error) is ImportError and error.args == ("initialization failed",) and error.__cause__ is not None:
        error = error.__cause__
    return str(error) or type(error).__name__


def interrupted(where):
    # A Ctrl-C is the user's own request: one line and the shell's status for it, no traceback.
    print(f"quorvel_sdk.fast: interrupted {where}", file=sys.stderr)
    return 130


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
