"""`--explain`: what the cleaning service was handed and why it left
instants out, and the notes behind it.

The expected numbers are worked out from the seeded series
(kestrin_reference_series) with the cleaning service's rules written out
plainly here, not with the application's counting code."""

import json
import sqlite3
from contextlib import closing

import pytest

import kestrin_reference_series as ref
from kestrin_app.cleaning import counting, explain, windows
from test_reference_cli import CURRENT, MODELS, expected_result, test_spans, window_text

STEP = ref.STEP_MS
LOOSE = {"1": "[QF_D1_10CCS:MW.OUT]>100", "2": "[QF_D2_20CCS:MW.OUT]>100"}
STRICT = {
    (12, "1.0"): "[P1]>0 and [P1]<50  and ([P1]>=5)",
    (21, "1.0"): "[TE_2201]>400 and [TE_2201]<600 and [PT_2202]>5.5 and [PT_2202]<18  and "
                 "([TE_2201]>=450 and [PT_2202]<=16)",
    # no alarm condition: kestrin's fixed condition alone
    (30, "0.9"): "1==1",
}
UNIT = {12: "1", 21: "2", 30: "1"}


def reasons(spans, points, dead_zones, holds):
    """(instants, missing value, dead zone, condition false, counted)."""
    looked = dead = false = counted = 0
    for t in ref.grid_instants(spans):
        i = t // STEP
        looked += 1
        if dead_zones and any(ref.SERIES[p](i) == ref.SERIES[p](i - 1) for p in points):
            dead += 1
            continue
        if not holds({tag: series(i) for tag, series in ref.SERIES.items()}):
            false += 1
            continue
        counted += 1
    return looked, 0, dead, false, counted


def counts_line(numbers):
    return ("explain:   %d instants looked at; left out: %d missing value, %d dead zone, "
            "%d condition false; counted %d" % numbers)


def stored_span(path):
    with closing(sqlite3.connect(path)) as conn:
        meta = dict(conn.execute("SELECT key, value FROM meta"))
    return ref.utc_text(int(meta["first_sample_ms"])), ref.utc_text(int(meta["last_sample_ms"]))


@pytest.mark.parametrize("model_id, version", [(12, None), (21, "1.0"), (30, "0.9")])
def test_explain_tells_what_the_service_was_handed_and_left_out(needs_kestrin, run_app, tmp_path,
                                                                model_id, version):
    spans = test_spans()
    args = ["run", str(model_id)] + ([version] if version else []) + ["--time", window_text(spans)]
    plain = run_app(*args)
    explained = run_app(*(args + ["--explain"]))
    assert (explained.returncode, plain.returncode) == (0, 0), explained.stderr
    # stdout stays exactly the JSON, with or without --explain
    assert explained.stdout == plain.stdout
    model = (model_id, version or CURRENT[model_id])
    assert json.loads(explained.stdout) == expected_result(model, spans)

    points, loose, strict = MODELS[model]
    first, last = stored_span(str(tmp_path / "db" / "app.sqlite3"))
    if version is None:
        lookup = ("explain: model %d: version %s, its current version (the request's version "
                  "is 'v-test', so kestrin asked for the current one)" % (model_id, model[1]))
    else:
        lookup = "explain: model %d: version %s" % model
    lines = [lookup,
             "explain: the database holds samples from %s to %s" % (first, last),
             "explain: windows handed to the cleaning service (instants every 300000 ms):"]
    for number, (start, end) in enumerate(spans, 1):
        lines.append("explain:   %d: %s to %s: %d instants, all with stored samples"
                     % (number, ref.utc_text(start), ref.utc_text(end),
                        len(ref.grid_instants([(start, end)]))))
    kept = ", ".join("%s (dead zones kept)" % p for p in points)
    cleared = ", ".join("%s (dead zones cleared)" % p for p in points)
    lines += [
        "explain: pass 1, expected count (expectedSampleNum): condition %r; items %s"
        % (LOOSE[UNIT[model_id]], kept),
        counts_line(reasons(spans, points, False, loose)),
        "explain: pass 2, actual count (actualSampleNum): condition %r; items %s"
        % (STRICT[model], cleared),
        counts_line(reasons(spans, points, True, strict)),
    ]
    assert explained.stderr.splitlines() == lines


def test_explain_of_a_request_with_a_window_outside_the_stored_samples(needs_kestrin, run_app):
    spans = test_spans()[:1]
    inside = window_text(spans)
    record = {"model_id": 12, "version": "1.0", "constraints": "[P1]>=10",
              "time": "2020-02-01 00:00:00,2020-02-02 00:00:00;" + inside}
    process = run_app("request", "--explain", stdin=json.dumps(record))
    assert process.returncode == 0, process.stderr
    assert json.loads(process.stdout) == expected_result((12, "1.0"), spans,
                                                         loose=lambda v: v["P1"] >= 10)
    lines = process.stderr.splitlines()
    assert lines[3] == ("explain:   1: 2020-02-01 00:00:00 to 2020-02-02 00:00:00: "
                        "288 instants, none with stored samples")
    assert lines[5] == ("explain: pass 1, expected count (expectedSampleNum): "
                        "condition '[P1]>=10'; items P1 (dead zones kept)")
    assert lines[6] == counts_line(reasons(spans, ["P1"], False, lambda v: v["P1"] >= 10))
    # the warning about the window comes after the explanation
    assert lines[-1].startswith("kestrin-app: warning: the database holds no samples in "
                                "window 1 (2020-02-01 00:00:00 to 2020-02-02 00:00:00)")
    assert len(lines) == 10


def test_explain_shows_what_the_service_refused(needs_kestrin, run_app):
    spans = test_spans()
    process = run_app("run", "12", "--time", window_text(spans), "--constraints",
                      "[NO_SUCH_TAG]>1", "--no-check", "--explain")
    assert process.returncode == 0, process.stderr
    lines = process.stderr.splitlines()
    refused = lines.index("explain: pass 1, expected count (expectedSampleNum): "
                          "condition '[NO_SUCH_TAG]>1'; items P1 (dead zones kept)")
    assert lines[refused + 1] == ("explain:   the cleaning service refused this input, so "
                                  "kestrin counts 0: unknown tag 'NO_SUCH_TAG' in the "
                                  "condition at column 1")
    assert lines[refused + 3] == counts_line(reasons(spans, ["P1"], True, MODELS[12, "1.0"][2]))


@pytest.mark.parametrize("args, lines", [
    (["run", "12", "9.9"],
     ["explain: model 12, version '9.9': the registry has none (model 12 has no version '9.9' "
      "(it has 1.0)), so nothing was counted",
      "kestrin-app: error: model 12 has no version '9.9' (it has 1.0)"]),
    (["run", "12", "--time", "2020-02-01"],
     ["explain: kestrin asked nothing of the application (the request was refused before it "
      "got that far)",
      "kestrin-app: error: window 1 ('2020-02-01') has no ',' between its start and its end"]),
])
def test_explain_of_a_failed_evaluation(needs_kestrin, run_app, args, lines):
    process = run_app(*(args + ["--explain"]))
    assert (process.returncode, process.stdout) == (1, "")
    assert process.stderr.splitlines() == lines


def test_explain_of_many_windows_stays_short(needs_kestrin, run_app):
    base = test_spans()[0][0]
    spans = [(base + k * 4 * STEP, base + (k * 4 + 2) * STEP) for k in range(25)]
    process = run_app("run", "12", "--time", window_text(spans), "--explain")
    assert process.returncode == 0, process.stderr
    lines = process.stderr.splitlines()
    window_lines = [line for line in lines if line.startswith("explain:   ")][:21]
    assert window_lines[19].startswith("explain:   20: ")
    assert window_lines[20] == "explain:   ... 5 more windows"
    assert lines[-1] == counts_line(reasons(spans, ["P1"], True, MODELS[12, "1.0"][2]))
    assert len(lines) == 3 + 21 + 4


# -- in the process: the notes --------------------------------------------------

def test_notes_are_taken_only_inside_a_watching_block_of_the_same_thread(use_store):
    import threading
    spans = test_spans()
    records = [{"StartingTime": ref.local_text(a), "TerminalTime": ref.local_text(b)}
               for a, b in spans]
    items = [{"ItemName": "P1", "ClearDeadZone": "true"}]
    counting.count_samples(items, records, "1==1", STEP)  # nobody watching: no error
    other = []
    with explain.watching() as seen:
        worker = threading.Thread(target=lambda: other.append(
            counting.count_samples(items, records, "1==1", STEP)))
        worker.start()
        worker.join()
        with explain.watching() as inner:
            counting.count_samples(items, records, "[P1]>=5", STEP)
        result = counting.count_samples(items, records, "1==1", STEP)
    assert [event.condition for event in inner] == ["[P1]>=5"]
    assert len(seen) == 1 and len(other) == 1
    noted = seen[0]
    assert (noted.instants, noted.count, noted.excluded) == result
    assert noted.items == [("P1", True)]
    assert [w[:2] for w in noted.windows] == [(r["StartingTime"], r["TerminalTime"])
                                               for r in records]
    assert noted.error is None


def test_a_refused_count_is_noted_with_its_error(use_store):
    with explain.watching() as seen:
        with pytest.raises(counting.CleanError) as caught:
            counting.count_samples([{"ItemName": "P1", "ClearDeadZone": "x"}], [], "1==1", STEP)
    assert seen[0].error is caught.value
    assert seen[0].items is None and seen[0].instants is None


@pytest.mark.parametrize("start, end", [
    (0, 10), (3, 10), (-20, 5), (-20, -5), (-20, 0), (-1, 1), (25, 40), (30, 40), (29, 31),
    (0, 0), (7, 7), (-9, 50), (14, 16),
])
@pytest.mark.parametrize("offset", [0, 1, STEP // 2, STEP - 1])
def test_window_instants_and_those_with_stored_samples(start, end, offset):
    # stored samples at steps 0..29 (first 0, last 29 * STEP)
    first, last = 0, 29 * STEP
    a, b = start * STEP + offset, end * STEP + offset
    grid = list(range(a, b, STEP))
    with_samples = [t for t in grid if first <= t < last + STEP]
    assert windows.window_instants(a, b, STEP, first, last) == (len(grid), len(with_samples))
    assert len(windows.instants([(a, b)], STEP, first, last + STEP - 1)) == len(with_samples)
