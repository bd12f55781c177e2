"""Runs a module's demonstration: ``python -m quorvel_sdk.fast <module>``.

Extension modules cannot be run with ``python -m`` themselves, and importing one never
runs its demonstration, so each exposes it as ``_main`` and this launcher calls it.
"""

import importlib
import sys


def main(argv):
    if len(argv) != 1:
        print("usage: python -m quorvel_sdk.fast <module>  (for example: args, train.sornhelm)")
        return 2
    module = importlib.import_module("quorvel_sdk.fast." + argv[0])
    demo = getattr(module, "_main", None)
    if demo is None:
        print(f"quorvel_sdk.fast.{argv[0]} has no demonstration")
        return 2
    demo()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
