"""Stand-in for the kit's training-log helpers (not the real kit).

The statistics callback buffers each GPU record as given and later writes
the map key as "gpu_index", so records are plain dicts keyed by the CUDA
device index, each carrying the "step" it was taken at.
"""

import math
from typing import Any, Dict


def log_gpu_utilization(step: int) -> Dict[int, Dict[str, Any]]:
    """One memory record per visible CUDA device; an empty map without CUDA."""
    import torch

    if not torch.cuda.is_available():
        return {}
    records: Dict[int, Dict[str, Any]] = {}
    mib = 1024.0 * 1024.0
    for index in range(torch.cuda.device_count()):
        records[index] = {
            "step": step,
            "memory_allocated_mb": torch.cuda.memory_allocated(index) / mib,
            "memory_reserved_mb": torch.cuda.memory_reserved(index) / mib,
            "max_memory_allocated_mb": torch.cuda.max_memory_allocated(index) / mib,
        }
    return records


def compute_model_dynamics(model: Any, step: int = 0) -> Dict[str, Dict[str, Any]]:
    """Per-parameter norms of the trainable parameters (the adapter weights).

    Returns a map from parameter name to a record with "step", "weight_norm"
    and "grad_norm" (None when the parameter has no gradient yet, so the
    record is never dropped as NaN). A model without trainable parameters
    gives an empty map.
    """
    import torch

    dynamics: Dict[str, Dict[str, Any]] = {}
    with torch.no_grad():
        for name, param in model.named_parameters():
            if not param.requires_grad:
                continue
            weight_norm = float(param.detach().float().norm())
            grad = param.grad
            grad_norm = None if grad is None else float(grad.detach().float().norm())
            if math.isnan(weight_norm):
                weight_norm = None
            dynamics[name] = {"step": step, "weight_norm": weight_norm, "grad_norm": grad_norm}
    return dynamics
