class DuplicateError(Exception):
    """A unique constraint refused the write: the name or email is taken."""
