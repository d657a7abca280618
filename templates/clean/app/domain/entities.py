"""Business objects. Plain Python: no framework, no database."""

from dataclasses import dataclass
from typing import Optional


@dataclass
class Item:
    name: str
    price: float
    description: Optional[str] = None
    id: Optional[int] = None
