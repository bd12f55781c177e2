"""Runs every benchmark: ``python bench/run.py [name-filter]``.

Each bench_*.py module has main(); it prints one line per entry with the ratio of the
baseline's time to ours. Not part of CI's pass/fail.
"""

import importlib
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


def main(argv):
    wanted = argv[0] if argv else ""
    for path in sorted(HERE.glob("bench_*.py")):
        if wanted in path.stem:
            print(f"== {path.stem}", flush=True)
            importlib.import_module(path.stem).main()


if __name__ == "__main__":
    main(sys.argv[1:])
