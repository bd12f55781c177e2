"""Stand-in for the kit's adapter records and argument objects (not the real kit).

The argument objects are plain pydantic models without assignment
validation: the core writes ``target_modules``, ``rank`` and ``alpha`` into
``AdapterArgs`` by attribute assignment and serialises it afterwards with
``model_dump_json``. The platform records validate assignments so that a
wrong value fails where it is set rather than at serialisation time.
"""

from typing import Dict, List, Optional, Union

from pydantic import BaseModel, ConfigDict, Field

from .resource import QuorvelMetaState, QuorvelResourceRef, QuorvelRevisionState, ResourceId


class AdapterMeta(BaseModel):
    """An adapter as the platform stores it."""

    model_config = ConfigDict(validate_assignment=True, extra="allow")

    id: ResourceId
    name: Optional[str] = None
    state: QuorvelMetaState = QuorvelMetaState.DRAFT
    last_revision: Optional[ResourceId] = None


class AdapterRevision(BaseModel):
    """One published revision (a checkpoint) of an adapter."""

    model_config = ConfigDict(validate_assignment=True, extra="allow")

    id: Optional[ResourceId] = None
    adapter_id: Optional[ResourceId] = None
    state: QuorvelRevisionState = QuorvelRevisionState.CREATED
    fingerprints: Dict[str, str] = Field(default_factory=dict)
    dependencies: List[QuorvelResourceRef] = Field(default_factory=list)


class AdapterArgs(BaseModel):
    """LoRA adapter settings; ``rank`` may be "auto" until initialisation picks one."""

    target_modules: List[str] = Field(default_factory=list)
    layer_selection_percentage: float = 0.5
    rank: Union[int, str] = "auto"
    alpha: Union[int, float] = 16
    dropout: float = 0.05


class TrainArgs(BaseModel):
    """Training settings; ``dtype`` is "fp16", "bf16" or anything else for fp32."""

    dtype: str = "fp32"
    quantization_bits: Optional[int] = 4
    num_train_epochs: float = 1.0
    per_device_train_batch_size: int = 1
    gradient_accumulation_steps: int = 1
    learning_rate: float = 2e-4


class InitArgs(BaseModel):
    """Adapter-initialisation settings."""

    n_test_samples: int = 16
