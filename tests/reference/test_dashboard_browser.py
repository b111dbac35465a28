"""The dashboard in a real browser: headless Chromium driven by Selenium.

Chromium loads the page from `kestrin-app serve` through a small front on
loopback that adds a strict Content-Security-Policy (scripts, styles and
images of the page's own origin only) to every answer that has none, so the
page is seen as a deployment serves it.  Any policy violation, script error
or console error fails the tests.

The first test checks that the chart has one mark per model and day with
that day's counts, that its latest day is in view at 1,280 px and on a
390 px phone, submits the form for model 12 and compares the JSON shown
with a direct kestrin.main call, and saves a screenshot at each width (to
$KESTRIN_SCREENSHOT and the same name with "-phone", else into the test's
temporary folder).  The second serves a database whose model names and
versions are markup (see kestrin_hostile) and checks that the page shows
them as text, runs nothing of them, and that the form still works.

Needs Debian's chromium and chromium-driver and the selenium package; the
tests are skipped without them, unless KESTRIN_REQUIRE_BROWSER=1 (the
browser stage of CI), where their absence fails them.  Nothing here
downloads a browser or a driver."""

import datetime
import http.client
import json
import os
import shutil
import socketserver
import threading
from http.server import BaseHTTPRequestHandler, HTTPServer

import pytest

from kestrin_hostile import HOSTILE_MODELS, hostile_database
from kestrin_serving import Server

TIME = "%Y-%m-%d %H:%M:%S"

POLICY = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
          "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'")

# (name, CSS width, height, device pixel ratio, mobile)
WIDTHS = (("desktop", 1280, 900, 1, False), ("phone", 390, 844, 2, True))

# Run in every page before its own scripts: keeps what the console and the
# policy report, for the test to read.
WATCH = """
window.__problems = [];
document.addEventListener('securitypolicyviolation', function (e) {
  window.__problems.push('policy: ' + e.violatedDirective + ' ' + e.blockedURI + ' '
                         + e.sourceFile + ':' + e.lineNumber);
});
window.addEventListener('error', function (e) {
  window.__problems.push('error: ' + (e.message || (e.target && (e.target.src || e.target.href))
                                      || String(e)));
}, true);
(function () {
  var error = console.error;
  console.error = function () {
    window.__problems.push('console: ' + Array.prototype.join.call(arguments, ' '));
    return error.apply(console, arguments);
  };
}());
"""

HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "content-length"}


def browser_parts():
    """(chromium, chromedriver, why not): the paths, or the reason to skip."""
    missing = []
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append("the selenium package")
    try:
        import gunicorn  # noqa: F401
    except ImportError:
        missing.append("gunicorn (the serve extra)")
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver")
    if chromium is None:
        missing.append("chromium (apt-get install chromium)")
    if driver is None:
        missing.append("chromedriver (apt-get install chromium-driver)")
    return chromium, driver, ("no " + ", no ".join(missing)) if missing else None


class _ThreadingServer(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True


class PolicyFront:
    """A loopback HTTP front for `upstream_port` that passes every request
    on as it came and adds POLICY to each answer without a policy of its
    own.  `policies` collects the policy each answer went out with."""

    def __init__(self, upstream_port):
        front = self
        self.policies = []

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def _pass(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                conn = http.client.HTTPConnection("127.0.0.1", upstream_port, timeout=60)
                try:
                    headers = {k: v for k, v in self.headers.items()
                               if k.lower() not in HOP_BY_HOP and k.lower() != "host"}
                    conn.request(self.command, self.path, body=body, headers=headers)
                    answer = conn.getresponse()
                    data = answer.read()
                    passed = [(k, v) for k, v in answer.getheaders()
                              if k.lower() not in HOP_BY_HOP]
                finally:
                    conn.close()
                if not any(k.lower() == "content-security-policy" for k, _ in passed):
                    passed.append(("Content-Security-Policy", POLICY))
                front.policies.extend(v for k, v in passed
                                      if k.lower() == "content-security-policy")
                self.send_response(answer.status, answer.reason)
                for name, value in passed:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(data)

            do_GET = do_POST = do_HEAD = _pass

            def log_message(self, *args):
                pass

        self.server = _ThreadingServer(("127.0.0.1", 0), Handler)
        self.origin = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)


@pytest.fixture
def browser(tmp_path):
    chromium, driver_path, why_not = browser_parts()
    if why_not is not None:
        if os.environ.get("KESTRIN_REQUIRE_BROWSER") == "1":
            pytest.fail("the browser test cannot run: %s" % why_not)
        pytest.skip("the browser test needs %s" % why_not[3:])
    # Selenium must use the driver given here and never fetch one
    os.environ["SE_OFFLINE"] = "true"
    import selenium
    from selenium import webdriver
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                     "--disable-gpu", "--window-size=1280,900", "--hide-scrollbars",
                     "--no-first-run", "--disable-extensions", "--disable-sync",
                     "--disable-background-networking", "--disable-component-update",
                     "--user-data-dir=%s" % (tmp_path / "chromium-profile")):
        options.add_argument(argument)
    log = str(tmp_path / "chromedriver.log")
    logging = {"browser": "ALL"}
    if int(selenium.__version__.split(".")[0]) >= 4:
        from selenium.webdriver.chrome.service import Service
        options.set_capability("goog:loggingPrefs", logging)
        try:
            service = Service(executable_path=driver_path, log_output=log)
        except TypeError:  # Selenium before 4.11
            service = Service(executable_path=driver_path, log_path=log)
        driver = webdriver.Chrome(service=service, options=options)
    else:  # Selenium 3, the last for CPython 3.6
        capabilities = options.to_capabilities()
        capabilities["goog:loggingPrefs"] = logging
        driver = webdriver.Chrome(executable_path=driver_path,
                                  desired_capabilities=capabilities, service_log_path=log)
    driver.set_page_load_timeout(60)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH})
    yield driver
    driver.quit()


def start(tmp):
    """The service (two workers) on the database at tmp/served.sqlite3, and
    the front that gives its answers the policy."""
    served = Server(tmp, "--workers", "2")
    try:
        front = PolicyFront(served.port)
    except BaseException:
        served.stop()
        raise
    return served, front


@pytest.fixture
def served(tmp_path, needs_kestrin):
    served, front = start(tmp_path)
    yield served, front
    front.stop()
    served.stop()


@pytest.fixture
def served_hostile(tmp_path, needs_kestrin, monkeypatch):
    folder = tmp_path / "hostile"
    folder.mkdir()
    hostile_database(folder / "served.sqlite3", monkeypatch)
    served, front = start(folder)
    yield served, front
    front.stop()
    served.stop()


def problems(browser):
    """What the console, the policy and the page's scripts reported."""
    seen = list(browser.execute_script("return window.__problems || [];"))
    try:
        entries = browser.get_log("browser")
    except Exception:  # a driver without the log endpoint: the page's own record
        entries = []
    seen.extend("console %s: %s" % (e.get("level"), e.get("message")) for e in entries
                if e.get("level") in ("SEVERE", "WARNING"))
    return seen


def emulate(browser, width, height, ratio, mobile):
    browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": height, "deviceScaleFactor": ratio, "mobile": mobile})


def latest_day_in_view(browser, day, labels):
    """The chart's box, the latest day's marks, the row labels and the
    page's width, as the browser lays them out; fails unless every mark of
    `day` lies inside both the chart's box and the window, clear of the row
    labels, and each row has its label in view beside it (`labels`: the
    long and the short label of each model, in the rows' order)."""
    seen = browser.execute_script(
        "var box = document.getElementById('chart');"
        "var outer = box.getBoundingClientRect();"
        "function place(r) { var b = r.getBoundingClientRect();"
        "  return [b.left, b.right, b.width, b.top, b.bottom]; }"
        "function shown(t) { return t.getBoundingClientRect().width > 0; }"
        "var marks = Array.from(document.querySelectorAll("
        "  'svg.coverage-chart g.cell[data-day=\"' + arguments[0] + '\"] rect'));"
        "var texts = Array.from(document.querySelectorAll("
        "  'svg.coverage-chart > text, svg.row-labels > text')).filter(shown);"
        "var cover = document.querySelector('svg.row-labels');"
        "return {box: [outer.left, outer.right], scrolled: box.scrollLeft,"
        " overflow: box.scrollWidth - box.clientWidth,"
        " window: document.documentElement.clientWidth,"
        " page: document.documentElement.scrollWidth,"
        " cover: shown(cover) ? place(cover)[1] : outer.left,"
        " marks: marks.map(place),"
        " texts: texts.map(function (t) { return [t.lastChild.textContent].concat(place(t)); })};",
        day)
    left, right = seen["box"]
    assert len(seen["marks"]) == len(labels), seen
    for (mark_left, mark_right, width, top, bottom), names in zip(seen["marks"], labels):
        assert left - 0.5 <= mark_left and mark_right <= right + 0.5, seen
        assert 0 <= mark_left and mark_right <= seen["window"] + 0.5, seen
        assert mark_left >= seen["cover"] - 0.5, seen  # not under the row labels
        assert width >= 20, seen  # still a mark one can read and tap
        # the row's label is in view, at the row's height
        beside = [text for text, t_left, t_right, _, t_top, t_bottom in seen["texts"]
                  if t_top >= top - 0.5 and t_bottom <= bottom + 0.5
                  and t_left >= left - 0.5 and t_right <= mark_left + 0.5]
        assert any(text in names for text in beside), (names, beside, seen)
    # the page itself never scrolls sideways; the chart's box may
    assert seen["page"] <= seen["window"], seen
    return seen


def screenshot_path(tmp_path, name):
    wanted = os.environ.get("KESTRIN_SCREENSHOT")
    if not wanted:
        return str(tmp_path / ("dashboard-%s.png" % name))
    if name == "desktop":
        return wanted
    stem, extension = os.path.splitext(wanted)
    return "%s-%s%s" % (stem, name, extension or ".png")


def check_policy(front):
    assert front.policies, "no answer went through the front"
    for policy in front.policies:
        directives = dict((part.strip().split(" ", 1) + [""])[:2]
                          for part in policy.split(";") if part.strip())
        for name in ("script-src", "style-src"):
            assert directives.get(name) == "'self'", policy


def test_the_dashboard_in_chromium(browser, served, tmp_path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait

    served, front = served
    status, _, text = served.request("GET", "/daily")
    assert status == 200, text
    daily = json.loads(text)
    models, days = daily["models"], daily["days"]

    origin = front.origin
    browser.get(origin + "/")
    assert browser.title == "kestrin-app: coverage dashboard"

    # the chart: one visible mark per model and day, with that day's counts
    marks = browser.find_elements(By.CSS_SELECTOR, "svg.coverage-chart g.cell")
    assert len(marks) == len(models) * len(days) > 90
    shown = browser.execute_script(
        "return Array.from(document.querySelectorAll('svg.coverage-chart g.cell')).map("
        "function (g) { var box = g.querySelector('rect').getBoundingClientRect();"
        " return [Number(g.dataset.model), g.dataset.day, Number(g.dataset.expected),"
        " Number(g.dataset.actual), g.querySelector('title').textContent,"
        " box.width, box.height, getComputedStyle(g.querySelector('rect')).fill]; });")
    cells = {(c["model_id"], c["day"]): c for c in daily["cells"]}
    assert sorted((m, d) for m, d, *_ in shown) == sorted(cells)
    for model_id, day, expected, actual, title, width, height, fill in shown:
        cell = cells[(model_id, day)]
        assert (expected, actual) == (cell["expectedSampleNum"], cell["actualSampleNum"])
        assert "expected %d samples, actual %d" % (expected, actual) in title
        assert width > 10 and height > 10
        assert fill.startswith("rgb(")
    assert len({fill for *_, fill in shown}) > 3  # the colours tell the days apart

    # the table: a row per day, a column per model, a swatch per cell
    rows = browser.find_elements(By.CSS_SELECTOR, "#daily-table tbody tr")
    assert [row.find_element(By.TAG_NAME, "th").text for row in rows] == days
    assert len(rows[0].find_elements(By.TAG_NAME, "td")) == len(models)
    assert len(browser.find_elements(By.CSS_SELECTOR, "#daily-table svg.swatch rect")) == len(
        cells)

    # the form, for model 12 on the day before the last stored one
    last = datetime.datetime.strptime(daily["last_sample"], TIME)
    start_at = datetime.datetime(last.year, last.month, last.day) - datetime.timedelta(days=2)
    window = "%s,%s" % (start_at.strftime(TIME), (start_at + datetime.timedelta(hours=20))
                        .strftime(TIME))
    Select(browser.find_element(By.ID, "model_id")).select_by_value("12")
    Select(browser.find_element(By.ID, "version")).select_by_value("1.0")
    field = browser.find_element(By.ID, "time")
    field.clear()
    field.send_keys(window)
    condition = "[QF_D1_10CCS:MW.OUT]>120"
    browser.find_element(By.ID, "constraints").send_keys(condition)
    browser.find_element(By.ID, "evaluate").click()
    result = browser.find_element(By.ID, "result")
    WebDriverWait(browser, 30).until(lambda _: result.get_attribute("data-status"))
    record = {"model_id": 12, "version": "1.0", "time": window, "constraints": condition}
    assert result.get_attribute("data-status") == "200"
    assert json.loads(browser.find_element(By.ID, "request-json").text) == record
    assert result.text == served.direct([record])[0]
    assert json.loads(result.text)["expectedSampleNum"] > 0
    assert problems(browser) == []

    # a window the service cannot read: the error is shown as it came (and
    # the console notes the 400, as it notes every failed fetch)
    field.clear()
    field.send_keys("soon,later")
    browser.find_element(By.ID, "evaluate").click()
    WebDriverWait(browser, 30).until(lambda _: result.get_attribute("data-status") == "400")
    assert json.loads(result.text) == {
        "error": "window 1: StartingTime 'soon' is not a time (expected YYYY-MM-DD HH:MM:SS)"}
    said = problems(browser)
    assert len(said) == 1 and "/coverage" in said[0] and "400" in said[0], said

    # everything the page loaded came from the service itself, compressed
    loaded = browser.execute_script(
        "return performance.getEntriesByType('navigation').concat("
        "  performance.getEntriesByType('resource')).map(function (e) {"
        "  return [e.name, e.encodedBodySize, e.decodedBodySize]; });")
    assert loaded and all(url.startswith(origin + "/") for url, _, _ in loaded), loaded
    for url, encoded, decoded in loaded:
        if url.endswith((".js", ".css", "/")):
            assert 0 < encoded < decoded, (url, encoded, decoded)
    print("\nbytes over the wire / bytes of the page and its files: %s"
          % ", ".join("%s %d/%d" % (url[len(origin):], encoded, decoded)
                      for url, encoded, decoded in loaded))
    # the icon the page names is there
    icon = browser.find_element(By.CSS_SELECTOR, "link[rel=icon]").get_attribute("href")
    status, content_type, _ = served.request("GET", icon[len(origin):])
    assert (status, content_type) == (200, "image/svg+xml")

    # the latest day in view, on a desktop and on a phone, with the models'
    # labels beside it
    labels = [("model %s v%s" % (m["model_id"], m["version"]), "%s v%s" % (m["model_id"],
                                                                          m["version"]))
              for m in models]
    for name, width, height, ratio, mobile in WIDTHS:
        emulate(browser, width, height, ratio, mobile)
        browser.get(origin + "/")
        seen = latest_day_in_view(browser, days[-1], labels)
        if not mobile:
            assert seen["overflow"] <= 0, seen  # every day fits at 1,280 px
        # the form at this width, on the window it offers (the last full day)
        result = browser.find_element(By.ID, "result")
        browser.find_element(By.ID, "evaluate").click()
        WebDriverWait(browser, 30).until(lambda _: result.get_attribute("data-status"))
        assert result.get_attribute("data-status") == "200", result.text
        browser.execute_script("window.scrollTo(0, 0)")
        path = screenshot_path(tmp_path, name)
        assert browser.save_screenshot(path)
        print("dashboard at %d px: %s (chart scrolled %d of %d px)"
              % (width, path, seen["scrolled"], max(seen["overflow"], 0)))

    assert problems(browser) == []
    check_policy(front)


def test_hostile_database_text_in_chromium(browser, served_hostile):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait

    served, front = served_hostile
    status, _, text = served.request("GET", "/daily")
    assert status == 200, text
    daily = json.loads(text)
    browser.get(front.origin + "/")
    assert browser.title == "kestrin-app: coverage dashboard"

    # nothing of the database ran, or became an element
    state = browser.execute_script(
        "return {mark: document.documentElement.getAttribute('data-hostile'),"
        " scripts: Array.from(document.scripts).map(function (s) {"
        "   return s.id || s.getAttribute('src'); }),"
        " elements: document.querySelectorAll('img, b, textarea').length,"
        " svgs: document.querySelectorAll('svg').length,"
        " data: JSON.parse(document.getElementById('models-data').textContent),"
        " heads: Array.from(document.querySelectorAll('#daily-table thead th')).map("
        "   function (th) { return th.textContent; }),"
        " labels: Array.from(document.querySelectorAll('svg.coverage-chart > text')).map("
        "   function (t) { return [t.lastChild.textContent,"
        "     t.querySelector('title') && t.querySelector('title').textContent]; })};")
    assert state["mark"] is None
    assert state["scripts"] == ["models-data", "/static/dashboard.js"]
    assert state["elements"] == 0
    assert state["svgs"] == 2 + len(daily["models"]) * len(daily["days"])
    assert sorted((m["model_id"], m["version"], m["name"]) for m in state["data"]
                  if m["model_id"] >= 40) == sorted(
        (m["model_id"], m["version"], m["name"]) for m in HOSTILE_MODELS)

    # each text is shown as it is
    current = [m for m in HOSTILE_MODELS if m["current"]]
    for model in current:
        assert any(head.startswith("model %d v%s%s" % (model["model_id"], model["version"],
                                                       model["name"]))
                   for head in state["heads"]), (model, state["heads"])
        title = "model %d, version %s: %s" % (model["model_id"], model["version"],
                                             model["name"])
        assert any(label[1] == title for label in state["labels"]), state["labels"]

    # the form still works, for every hostile version
    last = datetime.datetime.strptime(daily["last_sample"], TIME)
    day = datetime.datetime(last.year, last.month, last.day) - datetime.timedelta(days=1)
    window = "%s,%s" % (day.strftime(TIME), (day + datetime.timedelta(hours=12)).strftime(TIME))
    field = browser.find_element(By.ID, "time")
    result = browser.find_element(By.ID, "result")
    records = []
    answers = []
    for model in HOSTILE_MODELS:
        Select(browser.find_element(By.ID, "model_id")).select_by_value(str(model["model_id"]))
        versions = Select(browser.find_element(By.ID, "version"))
        values = [o.get_attribute("value") for o in versions.options]
        assert values.count(model["version"]) == 1, values
        index = values.index(model["version"])
        assert versions.options[index].text == model["version"] + (
            " (current)" if model["current"] else "")
        versions.select_by_index(index)
        field.clear()
        field.send_keys(window)
        browser.find_element(By.ID, "evaluate").click()
        WebDriverWait(browser, 30).until(lambda _: result.get_attribute("data-status"))
        assert result.get_attribute("data-status") == "200", result.text
        record = {"model_id": model["model_id"], "version": model["version"], "time": window}
        assert json.loads(browser.find_element(By.ID, "request-json").text) == record
        records.append(record)
        answers.append(result.text)
    assert answers == served.direct(records)
    assert all(json.loads(answer)["expectedSampleNum"] > 0 for answer in answers)

    assert browser.execute_script(
        "return document.documentElement.getAttribute('data-hostile');") is None
    assert problems(browser) == []
    check_policy(front)
