"""Stand-in for the kit's chat-model input records (not the real kit).

A recipe's preprocessing function returns a ``ModelChatInput``; the core
reads ``messages`` (each with ``role.value`` and ``content``) and passes
``images`` through untouched, so images may be any objects (PIL images in
practice).
"""

from enum import Enum
from typing import Any, List

from pydantic import BaseModel, ConfigDict, Field


class Role(str, Enum):
    """Speaker of a chat message; ``value`` is the role text of chat templates."""

    SYSTEM = "system"
    USER = "user"
    ASSISTANT = "assistant"


class ChatMessage(BaseModel):
    """One chat message; ``content`` is text or a list of content parts."""

    role: Role
    content: Any


class ModelChatInput(BaseModel):
    """A preprocessed sample: the dialogue (answer last) and its images."""

    model_config = ConfigDict(arbitrary_types_allowed=True)

    messages: List[ChatMessage]
    images: List[Any] = Field(default_factory=list)
