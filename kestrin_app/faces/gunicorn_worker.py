"""The worker class of `kestrin-app serve`: gunicorn's synchronous worker,
but for its answers to the requests gunicorn itself refuses before the
service sees them (a request line it cannot read or over its limit, too many
headers, a Content-Length that is no number, ...).  Those are
{"error": ...} JSON with the service's security headers, as every other
answer of the service, rather than gunicorn's HTML page, and they say which
limit was passed, never what the client sent; each also gets its access
log line.

gunicorn loads this module by name in the server (`gunicorn_run` names
it); nothing else imports it, so the application runs without gunicorn.
"""

import time

from gunicorn import util
from gunicorn.workers.sync import SyncWorker

from kestrin_app.faces.web import (ACCESS_LOG, JSON_TYPE, SECURITY_HEADERS, access_line,
                                   error_body, log_text, status_line)


# what the answer to each of gunicorn's own refusals says, by the class name
# of its exception (several exist only in some versions of gunicorn)
def _rejection(error, cfg):
    """(status, message) for a request gunicorn refused before the service
    saw it; messages name the limits, never what the client sent."""
    name = type(error).__name__
    if name == "LimitRequestLine":
        return 400, ("the request line is longer than the limit of %d bytes"
                     % cfg.limit_request_line)
    if name == "LimitRequestHeaders":
        return 431, ("the request's headers are over the limit: at most %d headers of at "
                     "most %d bytes each" % (cfg.limit_request_fields,
                                            cfg.limit_request_field_size))
    if name == "InvalidHeader" and getattr(error, "hdr", None) == "CONTENT-LENGTH":
        return 400, ("the request's Content-Length is not a length (a whole number of bytes, "
                     "given once)")
    if name in ("InvalidHeader", "InvalidHeaderName", "ObsoleteFolding",
                "InvalidSchemeHeaders"):
        return 400, "a header of the request cannot be read"
    if name in ("InvalidRequestLine", "InvalidRequestMethod"):
        return 400, "the request line cannot be read (expected METHOD /path HTTP/1.1)"
    if name == "InvalidHTTPVersion":
        return 400, "the request's HTTP version is not one this service speaks (HTTP/1.0 or 1.1)"
    if name == "UnsupportedTransferCoding":
        return 501, "the request's Transfer-Encoding is not supported (only chunked is)"
    if name in ("InvalidProxyLine", "ForbiddenProxyRequest"):
        return 400, "the request's PROXY line cannot be read"
    if name == "SSLError":
        return 400, "the request's TLS cannot be read"
    return 500, ("the request could not be answered because of an internal error "
                 "(the service's log has the details)")


def rejection_bytes(status, message, head=False):
    """The whole HTTP answer to a refused request, the connection closed
    after it."""
    body = error_body(message)
    lines = ["HTTP/1.1 %s" % status_line(status), "Connection: close",
             "Content-Type: %s" % JSON_TYPE, "Content-Length: %d" % len(body)]
    lines += ["%s: %s" % header for header in SECURITY_HEADERS]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + (b"" if head else body)


class JSONErrorWorker(SyncWorker):
    """gunicorn's synchronous worker, its own refusals answered as JSON."""

    def handle_error(self, req, client, addr, exc):
        started = time.time()
        address = (addr or ("-",))[0] if isinstance(addr, tuple) else "-"
        status, message = _rejection(exc, self.cfg)
        if status == 500:
            self.log.exception("Error handling request")
        else:
            self.log.warning("Invalid request from ip=%s: %s", log_text(str(address)),
                             log_text(str(exc)))
        # a refused header leaves the request it was read for on the error
        req = req or getattr(exc, "req", None)
        method = getattr(req, "method", None) or "-"
        path = getattr(req, "path", None) or "-"
        head = method == "HEAD"
        data = rejection_bytes(status, message, head)
        try:
            util.write_nonblock(client, data)
        except Exception:
            self.log.debug("Failed to send error message.")
        ACCESS_LOG.info("%s", access_line(str(address), method, path, status,
                                          0 if head else len(error_body(message)),
                                          time.time() - started))
