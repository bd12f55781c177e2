"""Stand-in for the kit's utilities (``quorvel_sdk.utils``); not the real kit."""
