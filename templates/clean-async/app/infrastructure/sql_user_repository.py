"""UserRepository on SQLAlchemy's asyncio session."""

from sqlalchemy import select
from sqlalchemy.exc import IntegrityError
from sqlalchemy.ext.asyncio import AsyncSession

from app.domain.entities import NewUser, User
from app.domain.errors import EmailAlreadyRegistered
from app.infrastructure.models import UserRow


def _to_entity(row: UserRow) -> User:
    return User(id=row.id, email=row.email, password_hash=row.password_hash)


class SqlUserRepository:
    def __init__(self, session: AsyncSession) -> None:
        self._session = session

    async def add(self, user: NewUser) -> User:
        row = UserRow(email=user.email, password_hash=user.password_hash)
        self._session.add(row)
        try:
            await self._session.commit()
        except IntegrityError as error:
            # The unique email decides: of two sign-ups at once, one fails here.
            await self._session.rollback()
            raise EmailAlreadyRegistered from error
        return _to_entity(row)

    async def get(self, user_id: int) -> User | None:
        row = await self._session.get(UserRow, user_id)
        return None if row is None else _to_entity(row)

    async def get_by_email(self, email: str) -> User | None:
        # A login form may send anything. No stored email holds NUL (sign-up refuses it),
        # and PostgreSQL would refuse the query.
        if "\x00" in email:
            return None
        row = await self._session.scalar(select(UserRow).where(UserRow.email == email))
        return None if row is None else _to_entity(row)
