"""Extension modules of quorvel_sdk.fast.eval."""
