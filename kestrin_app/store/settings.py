"""Where the application's database lives.

In order of precedence:

1. a path chosen in the running process with `use_database(path)` (the
   command's `--db` option does this);
2. the environment variable KESTRIN_APP_DB;
3. `kestrin-app.sqlite3` in the user's data folder: $XDG_DATA_HOME/kestrin-app/
   when XDG_DATA_HOME is set to an absolute path, else
   ~/.local/share/kestrin-app/.

The file (and its folder) is created, and filled with the sample data, the
first time something reads from it.
"""

import os

ENVIRONMENT_VARIABLE = "KESTRIN_APP_DB"
FOLDER_NAME = "kestrin-app"
FILE_NAME = "kestrin-app.sqlite3"

_chosen = None


def default_database_path():
    base = os.environ.get("XDG_DATA_HOME", "")
    if not base or not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, FOLDER_NAME, FILE_NAME)


def database_path():
    """The database file that the application uses now."""
    if _chosen is not None:
        return _chosen
    from_environment = os.environ.get(ENVIRONMENT_VARIABLE, "")
    if from_environment:
        return os.path.abspath(os.path.expanduser(from_environment))
    return default_database_path()


def use_database(path):
    """Use `path` from now on in this process (None: back to the rules)."""
    global _chosen
    _chosen = None if path is None else os.path.abspath(os.path.expanduser(path))
