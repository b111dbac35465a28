"""The same requests on both stores give the same answers.

A file and a database on the tests' PostgreSQL server are filled with the
same data set at the same moment (the seed's, and one of random samples and
limits of every stored kind), then one interpreter per store answers the
same random requests (models, versions, windows, constraints) through
kestrin.main; every JSON text, and every error, must be the same."""

import json
import random
import subprocess
import sys
import time

import pytest

import kestrin_reference_series as ref
from kestrin_stores import new_location
from kestrin_app import store
from kestrin_app.store import seed

REQUESTS = 120
TAGS = sorted(seed.TAGS)
MODEL_VERSIONS = [(12, "1.0"), (21, "1.0"), (21, "1.1"), (30, "0.9"), (30, "1.0"),
                  (12, "v-test"), (21, "v-test"), (99, "1.0"), (12, "9.9"), ("21", "1.1")]
OPERATORS = [">", ">=", "<", "<=", "==", "!="]

# Evaluate each request of the JSON on stdin against its location; print
# what each gave, an answer or an error.
EVALUATE = r"""
import json, sys
from kestrin_app.service import evaluation
from kestrin_app.store import settings
job = json.load(sys.stdin)
settings.use_database(job["location"])
outcomes = []
for request in job["requests"]:
    try:
        outcomes.append({"answer": evaluation.evaluate(request)})
    except Exception as error:
        outcomes.append({"error": "%s: %s" % (type(error).__name__, error)})
json.dump(outcomes, sys.stdout)
"""


def random_fill(rng):
    """A filler of random content: every tag of the seed with values on
    and off the five-minute grid, repeats, gaps and a duplicate; models
    whose limits are of every kind the store keeps."""
    def fill(writer):
        last = int(writer.now_seconds) // 300 * ref.STEP_MS
        first = last - 31 * 86400000
        for name in TAGS:
            tag = writer.add_tag(name, "random " + name, "-")
            rows = []
            moment = first
            value = rng.uniform(-50, 700)
            while moment <= last:
                if rng.random() < 0.7:
                    value = rng.choice([value, round(rng.uniform(-50, 700), 1), 0.0, -0.0,
                                        float(rng.randint(0, 600)), rng.uniform(0, 1e-300)])
                if rng.random() < 0.97:
                    rows.append((tag, moment, value))
                moment += rng.choice([ref.STEP_MS] * 8 + [60000, 2 * ref.STEP_MS])
            rows.append(rows[len(rows) // 2])  # a duplicate, left out
            writer.add_samples(rows)
        limits = [0, 5, 50.0, 5.5, -0.0, "450", "x", None, 600, 1e3, True]
        for model_id, version in MODEL_VERSIONS[:5]:
            points = [(name, rng.choice(limits), rng.choice(limits))
                      for name in rng.sample(TAGS, rng.randint(1, 3))]
            alarm = rng.choice([None, "[%s]>=%d" % (points[0][0], rng.randint(0, 400)),
                                "[%s]<%d or [P1]>=5" % (rng.choice(TAGS), rng.randint(0, 400))])
            writer.add_model(model_id, version, "random %d" % model_id, rng.choice("12"),
                              alarm, version in ("1.0", "1.1") and
                              (model_id, version) != (21, "1.0"), points)
        writer.finish(first, last)
    return fill


def window(rng, last_ms):
    """A window text around the stored month: mostly inside it, some across
    its ends or outside, some off the five-minute grid."""
    start = last_ms - rng.randint(-2, 33) * 86400000 + rng.choice(
        [0, 0, 150000, rng.randint(0, 299999)])
    end = start + rng.choice([ref.STEP_MS, 3600000, 86400000, rng.randint(1, 5 * 86400000)])
    return "%s,%s" % (ref.utc_text(start), ref.utc_text(end))


def random_request(rng, last_ms):
    model_id, version = rng.choice(MODEL_VERSIONS)
    # always with windows: the default one ends at the moment of evaluating,
    # which differs between the two interpreters
    request = {"model_id": model_id, "version": version,
               "time": ";".join(window(rng, last_ms) for _ in range(rng.randint(1, 3)))}
    if rng.random() < 0.5:
        parts = ["[%s]%s%s" % (rng.choice(TAGS + ["NOT_STORED"] * (rng.random() < 0.05)),
                               rng.choice(OPERATORS), rng.choice([0, 5, 100, 150, 450.5]))
                 for _ in range(rng.randint(1, 3))]
        request["constraints"] = rng.choice([" and ", " or "]).join(parts)
    return request


def answers(location, requests, env):
    done = subprocess.run([sys.executable, "-c", EVALUATE], env=env,
                          input=json.dumps({"location": location, "requests": requests}),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("content", ["seed", "random"])
def test_both_stores_answer_alike(needs_kestrin, postgres_server, tmp_path, python_env, content):
    number = random.SystemRandom().randrange(1 << 30)
    rng = random.Random(number)
    now = time.time() - rng.randint(0, 86400)
    locations = [new_location("sqlite", tmp_path, None, "differential"),
                 new_location("postgresql", tmp_path, postgres_server, "differential_" + content)]
    fill = seed.fill
    for location in locations:
        if content == "random":
            # each store gets the same content: a generator of the same seed
            fill = random_fill(random.Random(number))
        database = store.Database(location)
        try:
            database.rebuild(fill=fill, now_seconds=now)
        finally:
            database.close()
            store.backend_for(location).close_all(location)
    last_ms = int(now) // 300 * ref.STEP_MS
    requests = [random_request(rng, last_ms) for _ in range(REQUESTS)]
    on_file, on_server = (answers(location, requests, python_env) for location in locations)
    differing = [(request, a, b) for request, a, b in zip(requests, on_file, on_server)
                 if a != b]
    assert differing == [], "random seed %d" % number
    assert len(on_file) == len(on_server) == REQUESTS
    # the requests reach the counting: most answers are counts, and not all alike
    counted = [json.loads(o["answer"]) for o in on_file if "answer" in o]
    assert len(counted) > REQUESTS // 2, "random seed %d" % number
    assert len({o["answer"] for o in on_file if "answer" in o}) > 10, "random seed %d" % number
