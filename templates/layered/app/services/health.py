from app.repositories.database import DatabaseRepository


class HealthService:
    def __init__(self, database: DatabaseRepository) -> None:
        self.database = database

    def check_ready(self) -> None:
        """Ready to serve when the database answers a query; its error is raised on if not."""
        self.database.ping()
