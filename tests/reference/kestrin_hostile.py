"""A database whose model names and versions are markup, for the tests of
what the dashboard makes of database text.

`hostile_database(path, monkeypatch)` builds it through the store's own
rebuild, with the seed's models and these beside them: the store seeds
whatever `seed.MODELS` holds when it builds, so the test lends it a longer
tuple for the one build and the shipped seed stays as it is.

Every text that would do something if the page took it for markup leaves
a mark a test can look for: a script that ran sets the `data-hostile`
attribute of the root element, or the page's title."""

from kestrin_app import store
from kestrin_app.store import seed

MARK = "document.documentElement.setAttribute('data-hostile', '1')"

ENDS_SCRIPT = "</script><script>%s</script>" % MARK
OPENS_COMMENT = "<!--<script>"
IMAGE = "<img src=x onerror=\"%s\">" % MARK
ENDS_SVG = "</svg><svg onload=\"%s\"></svg>" % MARK

# Each kind of text as a current version and as a name, one non-current
# version too; every model uses model 12's point so that its days have
# figures.
HOSTILE_MODELS = tuple(
    {"model_id": model_id, "version": version, "current": current, "unit": "1",
     "name": name, "points": (("P1", 0, 50),), "alarm": "[P1]>=5"}
    for model_id, version, current, name in (
        (40, ENDS_SCRIPT, True, OPENS_COMMENT + " " + ENDS_SVG),
        (40, OPENS_COMMENT, False, IMAGE),
        (41, OPENS_COMMENT + "</script>", True, ENDS_SCRIPT),
        (42, IMAGE, True, "<b>bold</b> & \u2028 \"quoted\""),
        (43, ENDS_SVG, True, IMAGE + " </textarea></title>"),
    ))

HOSTILE_TEXTS = (ENDS_SCRIPT, OPENS_COMMENT, IMAGE, ENDS_SVG)


def hostile_database(path, monkeypatch):
    """Build a seeded database with the hostile models at `path`."""
    with monkeypatch.context() as patch:
        patch.setattr(seed, "MODELS", seed.MODELS + HOSTILE_MODELS)
        store.Database(str(path)).prepare()
    return str(path)
