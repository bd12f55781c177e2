"""Extension modules of quorvel_sdk.fast.train.layer_scorer."""
