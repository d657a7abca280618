from app.repositories.database import DatabaseRepository


class HealthService:
    def __init__(self, database: DatabaseRepository) -> None:
        self.database = database

    def is_ready(self) -> bool:
        """Ready to serve when the database answers a query."""
        return self.database.is_reachable()
