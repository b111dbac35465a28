"""The application's configuration: where its data lives.

The database file is chosen by use_database(path) (the command's --db
option), else the environment variable KESTRIN_APP_DB, else
kestrin-app.sqlite3 in $XDG_DATA_HOME/kestrin-app/ or
~/.local/share/kestrin-app/.  Importing this module reads nothing and
creates nothing: the file is made on first use.
"""

from kestrin_app.store.settings import (  # noqa: F401
    ENVIRONMENT_VARIABLE,
    database_path,
    default_database_path,
    use_database,
)

__all__ = ["ENVIRONMENT_VARIABLE", "database_path", "default_database_path", "use_database"]
