"""Quorvel fine-tuning kit.

Only ``quorvel_sdk.fast`` (the compiled core) is the real thing in this
repository. ``dto``, ``utils``, ``client`` and ``testing`` are small local
stand-ins for the rest of the kit, so that the core can be built, run and
tested on a machine that has no copy of the kit.
"""
