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

Instead of a file, the database may be a PostgreSQL server's: a URL
`postgresql://USER:PASSWORD@HOST:PORT/DATABASE?OPTIONS` (or `postgres://`;
libpq reads it, so every option of a libpq URL applies, such as `host=`
for a unix socket's folder or `sslmode=`).  A URL is used as it is given;
`shown` gives the text of a location that may be printed or logged,
without its password.
"""

import os
from urllib.parse import parse_qsl, unquote, urlencode, urlsplit, urlunsplit

ENVIRONMENT_VARIABLE = "KESTRIN_APP_DB"
FOLDER_NAME = "kestrin-app"
FILE_NAME = "kestrin-app.sqlite3"

_chosen = None


def default_database_path():
    base = os.environ.get("XDG_DATA_HOME", "")
    if not base or not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, FOLDER_NAME, FILE_NAME)


SERVER_SCHEMES = ("postgresql://", "postgres://")
_HIDDEN = "***"


def is_server(location):
    """Whether `location` names a PostgreSQL server's database (a URL)
    rather than a file."""
    return location.lower().startswith(SERVER_SCHEMES)


def _located(text):
    if is_server(text):
        return text
    return os.path.abspath(os.path.expanduser(text))


def database_path():
    """The database that the application uses now: a file's absolute path,
    or a server's URL as it was given."""
    if _chosen is not None:
        return _chosen
    from_environment = os.environ.get(ENVIRONMENT_VARIABLE, "")
    if from_environment:
        return _located(from_environment)
    return default_database_path()


def use_database(path):
    """Use `path` (a file or a URL) from now on in this process (None: back
    to the rules)."""
    global _chosen
    _chosen = None if path is None else _located(path)


def shown(location):
    """`location` as it may be printed or logged: a URL with its password
    (in the user part or as a `password` parameter) replaced by ***; a path
    as it is."""
    if not is_server(location):
        return location
    try:
        parts = urlsplit(location)
        netloc = parts.netloc
        if "@" in netloc:
            user, _, host = netloc.rpartition("@")
            if ":" in user:
                user = user.split(":", 1)[0] + ":" + _HIDDEN
            netloc = user + "@" + host
        query = parts.query
        if query:
            pairs = parse_qsl(query, keep_blank_values=True)
            if any(key == "password" for key, _ in pairs):
                query = urlencode([(key, _HIDDEN if key == "password" else value)
                                   for key, value in pairs], safe="*/")
        return urlunsplit((parts.scheme, netloc, parts.path, query, parts.fragment))
    except ValueError:
        # a URL that cannot be taken apart is never shown
        return "%s://%s" % (location.split("://", 1)[0], _HIDDEN)


def _passwords(location):
    """The password texts of a URL, as written and as meant."""
    found = set()
    try:
        parts = urlsplit(location)
        user = parts.netloc.rpartition("@")[0] if "@" in parts.netloc else ""
        if ":" in user:
            written = user.split(":", 1)[1]
            found.update((written, unquote(written)))
        for key, value in parse_qsl(parts.query, keep_blank_values=True):
            if key == "password":
                found.add(value)
        for key, value in parse_qsl(parts.query.replace("+", "%2B"), keep_blank_values=True):
            if key == "password":
                found.add(value)
    except ValueError:
        pass
    return sorted((text for text in found if text), key=len, reverse=True)


def scrubbed(text, location):
    """`text` (a driver's message, say) with `location` as `shown` gives it
    and no trace of its password: the driver may quote the URL, whole or in
    part.  When the URL cannot be taken apart, every text after its "://"
    that could be its user part is hidden too."""
    if not is_server(location):
        return text
    text = text.replace(location, shown(location))
    for password in _passwords(location):
        text = text.replace(password, _HIDDEN)
    if "@" in location:
        credentials = location.split("://", 1)[1].rsplit("@", 1)[0]
        if credentials:
            text = text.replace(credentials, _HIDDEN)
    return text


def database_shown():
    """The database that the application uses now, as it may be shown."""
    return shown(database_path())
