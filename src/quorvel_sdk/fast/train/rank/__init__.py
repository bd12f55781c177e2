"""Extension modules of quorvel_sdk.fast.train.rank."""
