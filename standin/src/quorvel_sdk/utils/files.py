"""Stand-in for the kit's file utilities (not the real kit)."""

import os
from typing import Optional, Tuple
from uuid import uuid4


def create_run_dir(base_dir: str = "./runs", run_id: Optional[str] = None) -> Tuple[str, str]:
    """Create (or reuse) ``base_dir/run_id`` and return ``(run_id, run_dir)``.

    A fresh hexadecimal id is drawn when ``run_id`` is not given.
    """
    if run_id is None:
        run_id = uuid4().hex
    run_dir = os.path.join(base_dir, run_id)
    os.makedirs(run_dir, exist_ok=True)
    return run_id, run_dir
