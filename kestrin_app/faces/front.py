"""The front of the service as it is deployed: nginx as a reverse proxy
before one or more `kestrin-app serve` instances.

    kestrin-app front-config [--listen HOST:PORT] [--upstream HOST:PORT ...]
                             [--max-body BYTES] [--timeout SECONDS]
                             [--client-timeout SECONDS] [--dir DIR]
                             [--user USER] [--group GROUP] [--workers N]

prints a complete nginx configuration; `nginx -c FILE` runs it.

Why a front: gunicorn's synchronous workers read requests from the client
sockets themselves, so a client that sends its request slowly holds a
worker for as long as it likes, and a few such clients stop the service.
nginx reads every request whole, headers and body, before it hands it to an
instance (`proxy_request_buffering on`), and takes the whole answer from
the instance before it sends it on (`proxy_buffering on`).  A worker thus
only ever talks to nginx over loopback, at full speed, and a slow client
costs one nginx connection, nothing more.  nginx's own limits come first:
the whole header within `client_header_timeout`, no pause in a body longer
than `client_body_timeout`, a body no larger than serve's `--max-body`.

The upstreams are a list: with several instances nginx spreads requests
over them, stops sending to one that refuses connections for
`fail_timeout`, and passes a request that could not be handed to one
instance, or that an instance failed before it answered (it was killed,
say), on to the next (`proxy_next_upstream error timeout non_idempotent`):
every route of the service only reads, so a POST /coverage evaluated a
second time gives the same answer and changes nothing.  That happens only
within `proxy_next_upstream_timeout` of the request's start, a few seconds,
so a request that runs into serve's time limit is never sent again.

Whatever nginx refuses or cannot pass on itself (a malformed request, one
too large or with too long a line or header, no instance reachable or
answering in time) is answered as the service answers its own refusals,
`{"error": "..."}` with Content-Type application/json; the instances' own
answers, errors included, pass through unchanged.  A client that runs out
of time gets no answer at all: nginx closes a connection whose header or
body is late without writing to it (it never sends its 408).

`render` only makes text: it takes the addresses, the limits and the
paths and returns the configuration, which the command prints.  Each value
that ends up in it is checked first (addresses, absolute paths of plain characters, a
user name), so no input can add a directive of its own.
"""

import collections
import ipaddress
import json
import math
import re

from kestrin_app.errors import AppError
from kestrin_app.faces.gunicorn_run import DEFAULT_PORT, HARD_TIMEOUT_MARGIN
from kestrin_app.faces.web import DEFAULT_MAX_BODY, DEFAULT_TIMEOUT, SECURITY_HEADERS

DEFAULT_LISTEN = "127.0.0.1:8080"
DEFAULT_UPSTREAM = "127.0.0.1:%d" % DEFAULT_PORT
DEFAULT_DIR = "/var/lib/kestrin-app-front"
# the whole request header, and any pause in a body
CLIENT_TIMEOUT = 10
# the answer to a client that reads it slowly: any pause in sending it
SEND_TIMEOUT = 10
KEEPALIVE_TIMEOUT = 15
# connecting to an instance on this machine or the local network
CONNECT_TIMEOUT = 2
DEFAULT_WORKER_CONNECTIONS = 1024
# A request line or a single header line must fit one of these buffers:
# 4 KiB (with its line end) is the request line gunicorn accepts.
HEADER_BUFFERS = "4 4k"

# nginx's own refusals and what the client is told; the texts follow the
# service's own words where the service refuses the same thing.
REFUSALS = (
    (400, "the request is malformed: it is not an HTTP request nginx can read"),
    (404, "no such page"),
    (405, "the method is not allowed here"),
    (411, "the request needs a Content-Length header"),
    (413, "the request body is larger than the limit of %(max_body)d bytes"),
    (414, "the request line is too long"),
    (494, "a request header is too long"),
    (500, "the front failed to pass the request on"),
    (501, "the Transfer-Encoding of the request is not supported"),
    (502, "the service is not reachable"),
    (503, "the service is unavailable"),
    (504, "the service did not answer in time"),
    (505, "the HTTP version is not supported"),
)
# where nginx's refusal pages sit; no request from outside reaches them
REFUSED_PREFIX = "/.kestrin-front/refused/"
# nginx's code 494 is its own name for a 400; the client gets the 400
SENT_AS = {494: 400}

Address = collections.namedtuple("Address", "host port")
Paths = collections.namedtuple("Paths", "pid temp error_log access_log")

_HOST_NAME = re.compile(r"^(?=.{1,253}$)[A-Za-z0-9](?:[A-Za-z0-9-]{0,62})"
                        r"(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,62}))*$")
# Absolute paths of plain characters only: nothing nginx would read as the
# end of a value, a comment, a quote or a variable.
_PATH = re.compile(r"^/[A-Za-z0-9_./+,=@~-]*$")
_USER = re.compile(r"^[A-Za-z_][A-Za-z0-9_.-]{0,31}$")


class FrontError(AppError, ValueError):
    """A value that cannot go into the configuration, and why."""


def _is_ipv4(text):
    try:
        ipaddress.IPv4Address(text)
    except ValueError:
        return False
    return True


def parse_address(text, what="address"):
    """Address(host, port) of "HOST:PORT", "[IPv6]:PORT" or ":PORT" (all
    addresses); FrontError if it is anything else."""
    text = text.strip() if isinstance(text, str) else ""
    match = re.match(r"^(?:\[([^\]]*)\]|([^:\[\]]*)):(\d{1,5})$", text)
    if match is None:
        raise FrontError("%s %r is not HOST:PORT (or [IPv6 address]:PORT)" % (what, text))
    six, host, port = match.group(1), match.group(2), int(match.group(3))
    if not 1 <= port <= 65535:
        raise FrontError("%s %r has no port from 1 to 65535" % (what, text))
    if six is not None:
        try:
            return Address("[%s]" % ipaddress.IPv6Address(six).compressed, port)
        except ValueError:
            raise FrontError("%s %r has no IPv6 address in its brackets" % (what, text))
    if host == "" and what == "listen address":
        return Address("", port)
    if not (_is_ipv4(host) or (_HOST_NAME.match(host) and not host.replace(".", "").isdigit())):
        raise FrontError("%s %r has no host name or IPv4 address" % (what, text))
    return Address(host, port)


def address_text(address):
    return "%s:%d" % (address.host, address.port) if address.host else str(address.port)


def checked_path(text, what):
    if not isinstance(text, str) or not _PATH.match(text) or "/../" in text + "/":
        raise FrontError("%s %r must be an absolute path of letters, digits and _ . / + , = @ "
                         "~ - only" % (what, text))
    return text


def paths_under(folder):
    """The pid file, temporary files and logs in one folder."""
    folder = checked_path(folder.rstrip("/") or "/", "folder")
    join = (lambda name: folder.rstrip("/") + "/" + name)
    return Paths(pid=join("nginx.pid"), temp=join("temp"), error_log=join("error.log"),
                 access_log=join("access.log"))


def _seconds(value):
    return "%ds" % int(math.ceil(value))


def _header_text(value):
    """A header value as an nginx double-quoted string; the service's fixed
    values hold no double quote, backslash or `$`."""
    if any(mark in value for mark in '"\\$'):
        raise FrontError("the header value %r cannot be an nginx string" % value)
    return '"%s"' % value


def _json_text(text):
    """`text` as an {"error": ...} object in an nginx single-quoted string.
    JSON escapes every double quote and backslash; a single quote would end
    the string and a `$` start a variable, and the fixed texts have none."""
    body = json.dumps({"error": text})
    if "$" in body or "'" in body:
        raise FrontError("the text %r cannot be an nginx string" % text)
    return "'" + body + "\\n'"


def render(listen=DEFAULT_LISTEN, upstreams=(DEFAULT_UPSTREAM,), max_body=DEFAULT_MAX_BODY,
           paths=None, time_limit=DEFAULT_TIMEOUT, user=None, group=None,
           worker_processes="auto", worker_connections=DEFAULT_WORKER_CONNECTIONS,
           client_timeout=CLIENT_TIMEOUT):
    """The nginx configuration text.

    `listen` and each of `upstreams` are "HOST:PORT" texts; `max_body` is
    serve's --max-body (a larger body is refused with 413 before it reaches
    an instance); `time_limit` is serve's --timeout; `paths` a Paths (pid
    file, folder of temporary files, error and access log; default under
    DEFAULT_DIR); `user`/`group` the account nginx's workers run under when
    its master is started as root (nginx ignores it otherwise)."""
    where = parse_address(listen, "listen address")
    servers = [parse_address(text, "upstream") for text in upstreams]
    if not servers:
        raise FrontError("give at least one upstream (an address where kestrin-app serve "
                         "listens)")
    if len(set(servers)) != len(servers):
        raise FrontError("an upstream is given twice")
    if not isinstance(max_body, int) or isinstance(max_body, bool) or max_body <= 0:
        raise FrontError("the body limit must be a positive number of bytes, not %r"
                         % (max_body,))
    for name, value in (("time limit", time_limit), ("client timeout", client_timeout)):
        if not (isinstance(value, (int, float)) and 0 < value <= 3600):
            raise FrontError("the %s must be a number of seconds above 0, at most 3600" % name)
    paths = paths_under(DEFAULT_DIR) if paths is None else paths
    for name in Paths._fields:
        checked_path(getattr(paths, name), name.replace("_", " "))
    if worker_processes != "auto" and not (isinstance(worker_processes, int)
                                           and 0 < worker_processes <= 256):
        raise FrontError("worker processes must be 'auto' or a number from 1 to 256")
    if not (isinstance(worker_connections, int) and 64 <= worker_connections <= 65536):
        raise FrontError("worker connections must be a number from 64 to 65536")
    for name, value in (("user", user), ("group", group)):
        if value is not None and not _USER.match(value):
            raise FrontError("%s %r is not an account name" % (name, value))
    if group is not None and user is None:
        raise FrontError("a group needs a user")

    # An instance ends a request at its time limit and gunicorn replaces a
    # worker HARD_TIMEOUT_MARGIN later; nginx waits a little longer still,
    # so that every answer the instance gives comes through.
    upstream_timeout = _seconds(time_limit + HARD_TIMEOUT_MARGIN + 5)
    values = {"max_body": max_body}

    lines = [
        "# nginx in front of kestrin-app serve, as printed by `kestrin-app front-config`.",
        "# Run: nginx -c THIS_FILE (add -g 'daemon off;' to keep it in the foreground).",
        "",
    ]
    if user is not None:
        lines.append("user %s%s;" % (user, " " + group if group else ""))
    lines += [
        "worker_processes %s;" % worker_processes,
        "pid %s;" % paths.pid,
        "error_log %s warn;" % paths.error_log,
        "",
        "events {",
        "    worker_connections %d;" % worker_connections,
        "}",
        "",
        "http {",
        "    # one line a request, as the service logs it: never the query",
        "    # string, a header or a body",
        "    log_format kestrin_app '$remote_addr \"$request_method $uri\" $status '",
        "                           '$body_bytes_sent ${request_time}s';",
        "    access_log %s kestrin_app;" % paths.access_log,
        "    server_tokens off;",
        "    default_type application/octet-stream;",
        "",
        "    # temporary files of large bodies and answers: under one folder, so",
        "    # that nothing is written where the system's own nginx keeps its own",
        "    client_body_temp_path %s/client_body;" % paths.temp,
        "    proxy_temp_path %s/proxy;" % paths.temp,
        "    fastcgi_temp_path %s/fastcgi;" % paths.temp,
        "    uwsgi_temp_path %s/uwsgi;" % paths.temp,
        "    scgi_temp_path %s/scgi;" % paths.temp,
        "",
        "    # slow clients: the whole header in this time, no longer pause in a",
        "    # body or in reading the answer",
        "    client_header_timeout %s;" % _seconds(client_timeout),
        "    client_body_timeout %s;" % _seconds(client_timeout),
        "    send_timeout %ds;" % SEND_TIMEOUT,
        "    keepalive_timeout %ds;" % KEEPALIVE_TIMEOUT,
        "    client_header_buffer_size 1k;",
        "    large_client_header_buffers %s;" % HEADER_BUFFERS,
        "    # serve's --max-body; the body is kept in memory up to that size",
        "    client_max_body_size %d;" % max_body,
        "    client_body_buffer_size %d;" % max_body,
        "",
        "    upstream kestrin_app {",
    ]
    for server in servers:
        lines.append("        server %s max_fails=1 fail_timeout=10s;" % address_text(server))
    lines += [
        "    }",
        "",
        "    server {",
        "        listen %s default_server;" % address_text(where),
        "        server_name _;",
        "",
    ]
    for status, _ in REFUSALS:
        sent = SENT_AS.get(status)
        lines.append("        error_page %d %s%s%d;"
                     % (status, "=%d " % sent if sent else "", REFUSED_PREFIX, status))
    lines += [
        "",
        "        location / {",
        "            proxy_pass http://kestrin_app;",
        "            proxy_http_version 1.1;",
        "            # read the whole request before an instance sees it, take the",
        "            # whole answer from the instance before the client gets it",
        "            proxy_request_buffering on;",
        "            proxy_buffering on;",
        "            proxy_buffer_size 16k;",
        "            proxy_buffers 16 16k;",
        "            proxy_connect_timeout %ds;" % CONNECT_TIMEOUT,
        "            proxy_send_timeout %s;" % upstream_timeout,
        "            proxy_read_timeout %s;" % upstream_timeout,
        "            # an instance that refuses the connection, cannot be reached in",
        "            # time or fails before it answers: the request goes to the next",
        "            # one, POSTs too, since every route only reads",
        "            proxy_next_upstream error timeout non_idempotent;",
        "            proxy_next_upstream_tries %d;" % len(servers),
        "            proxy_next_upstream_timeout %ds;" % (CONNECT_TIMEOUT * len(servers) + 1),
        "            proxy_set_header Host $host;",
        "            proxy_set_header X-Real-IP $remote_addr;",
        "            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;",
        "            proxy_set_header X-Forwarded-Proto $scheme;",
        "        }",
        "",
        "        # nginx's own refusals, worded as the service words its own (pages",
        "        # by path rather than named locations: a request line nginx could",
        "        # not read has no path to keep)",
    ]
    for status, text in REFUSALS:
        lines += [
            "        location = %s%d {" % (REFUSED_PREFIX, status),
            "            internal;",
            "            default_type application/json;",
        ] + [
            "            add_header %s %s always;" % (name, _header_text(value))
            for name, value in SECURITY_HEADERS
        ] + [
            "            return %d %s;" % (SENT_AS.get(status, status), _json_text(text % values)),
            "        }",
        ]
    lines += [
        "    }",
        "}",
        "",
    ]
    return "\n".join(lines)
