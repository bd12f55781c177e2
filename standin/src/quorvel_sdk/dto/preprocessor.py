"""Stand-in for the kit's preprocessor records (not the real kit)."""

from typing import List

from pydantic import BaseModel, Field


class Package(BaseModel):
    """An installed package that a recipe's code imports."""

    name: str
    version: str
    dependencies: List[str] = Field(default_factory=list)
