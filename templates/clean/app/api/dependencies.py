"""Dependency wiring: how a request gets its session and its repositories."""

from typing import Iterator

from fastapi import Depends, Request
from sqlalchemy.orm import Session

from app.domain.ports import ItemRepository
from app.infrastructure.sql_item_repository import SqlItemRepository


def get_session(request: Request) -> Iterator[Session]:
    session = request.app.state.database.session()
    try:
        yield session
    finally:
        session.close()


def get_item_repository(session: Session = Depends(get_session)) -> ItemRepository:
    return SqlItemRepository(session)
