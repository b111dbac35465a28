"""gzip for the HTTP service's answers, when the client accepts it.

`negotiated(accept_encoding, headers, body)` is applied to every answer
just before it is sent.  An answer whose content type is text (HTML, CSS,
JavaScript, JSON, SVG) varies with the request's Accept-Encoding, and says
so (`Vary: Accept-Encoding`); it is gzipped when the client accepts gzip
and the body is long enough to gain from it.  Anything else passes as it
is.  The gzip data carries no file name and no time, so the same body is
always compressed to the same bytes.
"""

import zlib

# below this many bytes the gzip header and trailer eat most of the gain
MIN_SIZE = 256
LEVEL = 6

COMPRESSIBLE = ("text/", "application/json", "application/javascript", "image/svg+xml")


def _header(headers, name):
    name = name.lower()
    for key, value in headers:
        if key.lower() == name:
            return value
    return None


def _quality(text):
    """The q value of a coding's parameters (";q=0.5"); 1 without one, 0
    for one that cannot be read (a client that garbles it gets no gzip)."""
    for parameter in text.split(";")[1:]:
        key, _, value = parameter.partition("=")
        if key.strip().lower() == "q":
            try:
                quality = float(value.strip())
            except ValueError:
                return 0.0
            return quality if 0.0 <= quality <= 1.0 else 0.0
    return 1.0


def accepts_gzip(accept_encoding):
    """Whether an Accept-Encoding header value allows gzip: named ("gzip"
    or the old "x-gzip") with a q above 0, or left to "*" with one."""
    if not accept_encoding:
        return False
    named = wildcard = None
    for item in accept_encoding.split(","):
        coding = item.split(";", 1)[0].strip().lower()
        if coding in ("gzip", "x-gzip"):
            named = max(named or 0.0, _quality(item))
        elif coding == "*":
            wildcard = _quality(item)
    if named is not None:
        return named > 0
    return bool(wildcard)


def gzip_bytes(data):
    """`data` as gzip, with no name and a zero time in its header."""
    packer = zlib.compressobj(LEVEL, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    return packer.compress(data) + packer.flush()


def compressible(content_type):
    return bool(content_type) and content_type.lower().startswith(COMPRESSIBLE)


def negotiated(accept_encoding, headers, body):
    """(headers, body) of an answer as it goes to a client that sent
    `accept_encoding` (the header's value, or None)."""
    if not compressible(_header(headers, "Content-Type")) or _header(headers, "Content-Encoding"):
        return headers, body
    headers = list(headers)
    vary = _header(headers, "Vary")
    if vary is None:
        headers.append(("Vary", "Accept-Encoding"))
    elif "accept-encoding" not in [v.strip().lower() for v in vary.split(",")]:
        headers = [(k, v) for k, v in headers if k.lower() != "vary"]
        headers.append(("Vary", vary + ", Accept-Encoding"))
    if len(body) < MIN_SIZE or not accepts_gzip(accept_encoding):
        return headers, body
    packed = gzip_bytes(body)
    if len(packed) >= len(body):
        return headers, body
    headers.append(("Content-Encoding", "gzip"))
    return headers, packed
