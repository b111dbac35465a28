"""The application's exceptions, as kestrin imports them (`CleanError`)."""

from kestrin_app.errors import (  # noqa: F401
    AppError,
    CleanError,
    ConditionError,
    DatabaseError,
    ItemError,
    ModelNotFoundError,
    UnknownTagError,
    WindowError,
)

__all__ = ["AppError", "CleanError", "ConditionError", "DatabaseError", "ItemError",
           "ModelNotFoundError", "UnknownTagError", "WindowError"]
