"""The dashboard in a real browser: headless Chromium driven by Selenium.

It loads the page from `kestrin-app serve`, checks that the chart has one
mark per model and day with that day's counts, submits the form for model
12 and compares the JSON shown with a direct kestrin.main call, and saves a
screenshot (to $KESTRIN_SCREENSHOT, else into the test's temporary folder).

Needs Debian's chromium and chromium-driver and the selenium package; the
test is skipped without them, unless KESTRIN_REQUIRE_BROWSER=1 (the
browser stage of CI), where their absence fails it.  Nothing here downloads
a browser or a driver."""

import datetime
import json
import os
import shutil

import pytest

from kestrin_serving import Server

TIME = "%Y-%m-%d %H:%M:%S"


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
                     "--disable-gpu", "--window-size=1440,1350", "--hide-scrollbars",
                     "--no-first-run", "--disable-extensions", "--disable-sync",
                     "--disable-background-networking", "--disable-component-update",
                     "--user-data-dir=%s" % (tmp_path / "chromium-profile")):
        options.add_argument(argument)
    log = str(tmp_path / "chromedriver.log")
    if int(selenium.__version__.split(".")[0]) >= 4:
        from selenium.webdriver.chrome.service import Service
        try:
            service = Service(executable_path=driver_path, log_output=log)
        except TypeError:  # Selenium before 4.11
            service = Service(executable_path=driver_path, log_path=log)
        driver = webdriver.Chrome(service=service, options=options)
    else:  # Selenium 3, the last for CPython 3.6
        driver = webdriver.Chrome(executable_path=driver_path, options=options,
                                  service_log_path=log)
    driver.set_page_load_timeout(60)
    yield driver
    driver.quit()


@pytest.fixture
def served(tmp_path, needs_kestrin):
    running = Server(tmp_path, "--workers", "2")
    yield running
    running.stop()


def test_the_dashboard_in_chromium(browser, served, tmp_path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait

    status, _, text = served.request("GET", "/daily")
    assert status == 200, text
    daily = json.loads(text)
    models, days = daily["models"], daily["days"]

    origin = "http://127.0.0.1:%d" % served.port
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

    # the table: a row per day, a column per model
    rows = browser.find_elements(By.CSS_SELECTOR, "#daily-table tbody tr")
    assert [row.find_element(By.TAG_NAME, "th").text for row in rows] == days
    assert len(rows[0].find_elements(By.TAG_NAME, "td")) == len(models)

    # the form, for model 12 on the day before the last stored one
    last = datetime.datetime.strptime(daily["last_sample"], TIME)
    start = datetime.datetime(last.year, last.month, last.day) - datetime.timedelta(days=2)
    window = "%s,%s" % (start.strftime(TIME), (start + datetime.timedelta(hours=20))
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

    browser.execute_script("window.scrollTo(0, 0)")
    path = os.environ.get("KESTRIN_SCREENSHOT") or str(tmp_path / "dashboard.png")
    assert browser.save_screenshot(path)
    print("dashboard screenshot: %s" % path)

    # a window the service cannot read: the error is shown as it came
    field.clear()
    field.send_keys("soon,later")
    browser.find_element(By.ID, "evaluate").click()
    WebDriverWait(browser, 30).until(lambda _: result.get_attribute("data-status") == "400")
    assert json.loads(result.text) == {
        "error": "window 1: StartingTime 'soon' is not a time (expected YYYY-MM-DD HH:MM:SS)"}

    # everything the page loaded came from the service itself
    loaded = browser.execute_script(
        "return performance.getEntriesByType('resource').map(function (e) { return e.name; });")
    assert loaded and all(url.startswith(origin + "/") for url in loaded), loaded
