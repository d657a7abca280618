import logging

from sqlalchemy import text
from sqlalchemy.exc import SQLAlchemyError
from sqlalchemy.orm import Session

logger = logging.getLogger(__name__)


class DatabaseRepository:
    def __init__(self, session: Session) -> None:
        self.session = session

    def is_reachable(self) -> bool:
        try:
            self.session.execute(text("SELECT 1"))
        except SQLAlchemyError as error:
            logger.warning("Database unreachable: %s", error)
            return False
        return True
