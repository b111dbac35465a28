"""The dashboard's page and the service's compression, in this process.

The page is rendered from a database whose model names and versions are
markup (see kestrin_hostile) with an evaluator of the test's own, and read
back with an HTML parser: every such text is text, the page's data for its
script is JSON with no "<" in it, and the page has nothing a strict
Content-Security-Policy would refuse.  The browser's view of the same is
test_dashboard_browser.py."""

import gzip
import io
import json
from html.parser import HTMLParser

import pytest

from kestrin_app.faces import chart, compression, dashboard, web
from kestrin_app.service import daily
from kestrin_app.store import settings
from kestrin_hostile import HOSTILE_MODELS, HOSTILE_TEXTS, hostile_database


class Page(HTMLParser):
    """The start tags of a page, its text outside scripts, and the text of
    each script element."""

    def __init__(self, text):
        HTMLParser.__init__(self, convert_charrefs=True)
        self.tags = []
        self.text = []
        self.scripts = []
        self._in_script = None
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))
        if tag == "script":
            self._in_script = []

    def handle_startendtag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))

    def handle_endtag(self, tag):
        if tag == "script" and self._in_script is not None:
            self.scripts.append((self.tags[-1][1] if self.tags else {}, "".join(self._in_script)))
            self._in_script = None

    def handle_data(self, data):
        (self._in_script if self._in_script is not None else self.text).append(data)


def flat(result):
    return json.dumps(result)


def fixed_evaluation(request):
    """Figures of the test's own for every model and day."""
    return flat({"expectedSampleNum": 288, "actualSampleNum": 200, "load_coverage": 0.69})


@pytest.fixture
def hostile_page(tmp_path, monkeypatch):
    path = hostile_database(tmp_path / "hostile.sqlite3", monkeypatch)
    previous = settings._chosen
    settings.use_database(path)
    try:
        table = daily.compute(fixed_evaluation)
        yield table, dashboard.page(table)
    finally:
        settings._chosen = previous


SCRIPT_CASES = [
    "</script><script>alert(1)</script>",
    "<!--<script>",
    "</SCRIPT >",
    "a & b > c",
    "line\u2028separator\u2029paragraph",
    {"<key>": ["</svg>", "<img src=x onerror=alert(1)>"]},
    "caf\u00e9 \U0001F600",
]


@pytest.mark.parametrize("value", SCRIPT_CASES)
def test_script_json_is_the_same_value_with_no_markup_characters(value):
    text = dashboard.script_json(value)
    assert json.loads(text) == value
    for character in "<>&\u2028\u2029":
        assert character not in text


def test_hostile_database_text_is_text_on_the_page(hostile_page):
    table, text = hostile_page
    page = Page(text)
    # exactly the page's own two script elements: its data and its file
    assert [attrs for attrs, _ in page.scripts] == [
        {"type": "application/json", "id": "models-data"}, {"src": "/static/dashboard.js"}]
    data = page.scripts[0][1]
    assert "<" not in data and ">" not in data
    shown = json.loads(data)
    assert sorted((m["model_id"], m["version"], m["name"]) for m in shown
                  if m["model_id"] >= 40) == sorted(
        (m["model_id"], m["version"], m["name"]) for m in HOSTILE_MODELS)
    # no element or attribute came from the database: the only SVG elements
    # are the chart, its row labels and a swatch per cell of the table
    assert [tag for tag, _ in page.tags if tag in ("img", "b", "textarea")] == []
    assert sum(tag == "svg" for tag, _ in page.tags) == 2 + len(table.models) * len(table.days)
    assert [(tag, name) for tag, attrs in page.tags for name in attrs
            if name.startswith("on")] == []
    # and each text is shown as it is: in the table's head, and in the
    # chart's titles of the model's row and of its days
    words = "".join(page.text)
    for model in [m for m in HOSTILE_MODELS if m["current"]]:
        assert "model %d v%s" % (model["model_id"], model["version"]) in words
        assert ("model %d, version %s: %s" % (model["model_id"], model["version"],
                                              model["name"])) in words
        assert words.count("model %d (version %s)" % (model["model_id"], model["version"])) \
            == len(table.days)
    for hostile in HOSTILE_TEXTS:
        assert hostile in words


def test_the_page_needs_no_inline_script_or_style(hostile_page):
    table, text = hostile_page
    page = Page(text)
    assert [tag for tag, _ in page.tags if tag == "style"] == []
    assert [tag for tag, attrs in page.tags if "style" in attrs] == []
    # every script is a file of the package, or JSON data
    for attrs, body in page.scripts:
        if "src" in attrs:
            assert attrs["src"].startswith("/static/") and body == "", attrs
        else:
            assert attrs.get("type") == "application/json", attrs
    # everything linked is the package's, and served
    linked = sorted(attrs.get("href") or attrs.get("src") for tag, attrs in page.tags
                    if tag in ("link", "script") and (attrs.get("href") or attrs.get("src")))
    assert linked == ["/static/dashboard.css", "/static/dashboard.js", "/static/favicon.svg"]
    for link in linked:
        content_type, data = dashboard.static_file(link[len("/static/"):])
        assert data and content_type.split(";")[0] in (
            "text/css", "application/javascript", "image/svg+xml")
    assert ("link", {"rel": "icon", "type": "image/svg+xml",
                     "href": "/static/favicon.svg"}) in page.tags


def test_the_plot_has_no_hover_caption_and_the_page_has_one(hostile_page):
    table, text = hostile_page
    picture = chart.svg(table)
    assert "hover" not in picture.lower() and "tap" not in picture.lower()
    assert picture in text  # the page inlines the very same picture
    assert "Hover over (or tap) a day" in text.replace(picture, "")
    # a long label is cut beside its row, and whole in the row's title
    labels = [chart.row_label(model) for model in table.models]
    assert labels[0] == "model 12 v1.0"
    assert all(len(label) <= chart.LABEL_CHARACTERS for label in labels)
    assert labels[3] == "model 40 v</script>\u2026"


ACCEPT_CASES = [
    (None, False),
    ("", False),
    ("gzip", True),
    ("GZIP", True),
    ("x-gzip", True),
    ("deflate, gzip;q=1.0, *;q=0.5", True),
    ("gzip;q=0", False),
    ("gzip; q=0.000", False),
    ("gzip;q=0.001", True),
    ("br, deflate", False),
    ("*", True),
    ("*;q=0", False),
    ("gzip;q=0, *", False),  # the named coding beats the wildcard
    ("identity", False),
    ("gzip;q=high", False),
    ("gzip;q=2", False),
    ("gzipped", False),
]


@pytest.mark.parametrize("header, accepted", ACCEPT_CASES)
def test_accept_encoding(header, accepted):
    assert compression.accepts_gzip(header) is accepted


PAGE_BODY = b"<p>" + b"coverage " * 200 + b"</p>"

NEGOTIATION_CASES = [
    # (content type, other headers, body, accept-encoding, gzipped, vary)
    ("text/html; charset=utf-8", [], PAGE_BODY, "gzip, deflate", True, "Accept-Encoding"),
    ("text/html; charset=utf-8", [], PAGE_BODY, None, False, "Accept-Encoding"),
    ("application/json", [], PAGE_BODY, "gzip", True, "Accept-Encoding"),
    ("application/javascript; charset=utf-8", [], PAGE_BODY, "gzip", True,
     "Accept-Encoding"),
    ("image/svg+xml", [], PAGE_BODY, "gzip", True, "Accept-Encoding"),
    ("application/json", [], b'{"error": "short"}', "gzip", False, "Accept-Encoding"),
    ("image/png", [], PAGE_BODY, "gzip", False, None),
    (None, [], PAGE_BODY, "gzip", False, None),
    ("text/css", [("Vary", "Origin")], PAGE_BODY, "gzip", True, "Origin, Accept-Encoding"),
    ("text/css", [("vary", "accept-encoding")], PAGE_BODY, "gzip", True, "accept-encoding"),
    ("text/css", [("Content-Encoding", "br")], PAGE_BODY, "gzip", False, None),
]


@pytest.mark.parametrize("content_type, extra, body, accept, gzipped, vary",
                         NEGOTIATION_CASES)
def test_negotiation(content_type, extra, body, accept, gzipped, vary):
    headers = ([("Content-Type", content_type)] if content_type else []) + extra
    out_headers, out_body = compression.negotiated(accept, headers, body)
    named = {}
    for name, value in out_headers:
        assert name.lower() not in named, out_headers  # no header twice
        named[name.lower()] = value
    assert named.get("vary") == vary
    if gzipped:
        assert named["content-encoding"] == "gzip"
        assert gzip.decompress(out_body) == body and len(out_body) < len(body)
        assert compression.negotiated(accept, headers, body)[1] == out_body  # the same bytes
    else:
        assert out_body == body
        assert named.get("content-encoding") == dict(
            (k.lower(), v) for k, v in extra).get("content-encoding")


def call(service, path, accept=None, method="GET"):
    environ = {"REQUEST_METHOD": method, "PATH_INFO": path, "wsgi.input": io.BytesIO(b"")}
    if accept is not None:
        environ["HTTP_ACCEPT_ENCODING"] = accept
    seen = {}

    def start_response(status, headers):
        seen["status"] = status
        seen["headers"] = dict(headers)
    data = b"".join(service(environ, start_response))
    return seen["status"], seen["headers"], data


def test_the_service_compresses_what_the_client_accepts(hostile_page):
    service = web.Service(evaluate=fixed_evaluation, check=None)
    sizes = {}
    for path in ("/", "/static/dashboard.js", "/static/dashboard.css", "/static/favicon.svg",
                 "/daily", "/models", "/no-such-page"):
        status, plain_headers, plain = call(service, path)
        assert plain_headers["Vary"] == "Accept-Encoding"
        assert "Content-Encoding" not in plain_headers
        status_gz, headers, packed = call(service, path, "gzip, deflate, br")
        assert status_gz == status
        assert headers["Vary"] == "Accept-Encoding"
        assert headers["Content-Length"] == str(len(packed))
        if headers.get("Content-Encoding") == "gzip":
            assert gzip.decompress(packed) == plain
        else:
            assert packed == plain and len(plain) < 2 * compression.MIN_SIZE, path
        sizes[path] = (len(plain), len(packed))
        # HEAD tells the length of what GET sends
        _, head_headers, nothing = call(service, path, "gzip", method="HEAD")
        assert (nothing, head_headers["Content-Length"]) == (b"", str(len(packed)))
    # the page and its files are text that shrinks well
    for path, factor in (("/", 5), ("/daily", 5), ("/static/dashboard.js", 2)):
        plain, packed = sizes[path]
        assert packed * factor < plain, (path, sizes[path])
