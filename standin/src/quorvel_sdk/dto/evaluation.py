"""Stand-in for the kit's evaluation arguments (not the real kit)."""

from typing import Optional

from pydantic import BaseModel


class EvalArgs(BaseModel):
    """Generation-based evaluation settings.

    ``max_samples`` None means the whole test split. ``max_new_tokens`` caps the length
    of each generated answer; None leaves it to the evaluation run's default (256).
    """

    batch_size: int = 1
    accumulation_steps: int = 1
    dtype: str = "fp32"
    num_beams: int = 1
    quantization_bits: Optional[int] = 4
    max_samples: Optional[int] = None
    max_new_tokens: Optional[int] = None
