"""Stand-in for the kit's data-transfer records (``quorvel_sdk.dto``).

These are deliberately small pydantic records holding only the fields that
the compiled core reads or writes, plus a few obvious neighbours. They are
not the kit's real records.
"""
