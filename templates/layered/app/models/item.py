from decimal import Decimal

from sqlalchemy import BigInteger, CheckConstraint, ForeignKey, String
from sqlalchemy.orm import Mapped, mapped_column

from app.models.base import Base


class Item(Base):
    __tablename__ = "items"
    __table_args__ = (
        CheckConstraint("price_cents >= 0", name="price_cents_not_negative"),
        # Without it SQLite hands the id of a deleted last row to the next item.
        {"sqlite_autoincrement": True},
    )

    id: Mapped[int] = mapped_column(primary_key=True)
    name: Mapped[str] = mapped_column(String(100), unique=True)
    description: Mapped[str | None] = mapped_column(String(1000))
    # Whole cents: exact, and the same on every database (SQLite has no decimal type).
    price_cents: Mapped[int] = mapped_column(BigInteger)
    # The user who created it; deleting the user deletes their items.
    owner_id: Mapped[int] = mapped_column(ForeignKey("users.id", ondelete="CASCADE"), index=True)

    @property
    def price(self) -> Decimal:
        return Decimal(self.price_cents).scaleb(-2)
