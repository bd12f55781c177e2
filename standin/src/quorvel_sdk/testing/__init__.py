"""Test helpers of the local stand-in kit: a local platform server and tiny fixtures.

Nothing here is part of the real kit; see ``platform_server`` and ``fixtures``.
"""
