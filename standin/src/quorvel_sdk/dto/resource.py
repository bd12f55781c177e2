"""Stand-in for the kit's platform resource types (not the real kit)."""

from enum import Enum
from typing import Optional, Union

from pydantic import BaseModel

ResourceId = Union[int, str]


class QuorvelMetaState(str, Enum):
    """Lifecycle of a platform resource (an adapter, a model, a recipe)."""

    DRAFT = "draft"
    TRAINING = "training"
    READY = "ready"
    FAILED = "failed"


class QuorvelRevisionState(str, Enum):
    """Lifecycle of one revision of a resource."""

    CREATED = "created"
    UPLOADING = "uploading"
    READY = "ready"
    FAILED = "failed"


class QuorvelResourceRef(BaseModel):
    """Reference to a revision of another platform resource."""

    id: ResourceId
    revision: Optional[ResourceId] = None
    type: str
