"""Two service hosts behind one front: two `kestrin-app serve` instances on
one shared store, nginx (configured by `kestrin-app front-config
--upstream X --upstream Y`) in front of both, and clients sending POST
/coverage through nginx all along.

- Every answer is kestrin.main's own answer, computed beforehand, for the
  data set it came from: 0 lost or mismatched answers; and both instances
  answer a share of them (their access logs count the requests).
- The data set is replaced during the load (`kestrin-app import` of a
  prepared data set that answers differently): each answer is from the
  old data set or the new one, none from before the replacement is new,
  none sent after it is old, and once one client has had a new answer no
  request sent later gets an old one.
- One instance is killed during the load (SIGKILL to its master and
  workers): the only requests that fail are those nginx had already sent
  to it, which a POST may not be sent again; nginx's error log names each.
  They fail with nginx's 502, or cut short where the instance had sent
  its answer's header and died before its body.

On a PostgreSQL server (Debian's postgresql, started by the tests) and on
one SQLite file, which two instances on one machine can share as well.
Where nginx, gunicorn, kestrin or PostgreSQL is missing the tests skip,
saying so; KESTRIN_REQUIRE_FRONT=1 and KESTRIN_REQUIRE_POSTGRES=1 make that
a failure instead.  The replacement's load runs 6 s, the kill's 13.5 s.
"""

import json
import os
import time

import pytest

from kestrin_front import Front, StartError, nginx_program
from kestrin_serving import child_environment
from kestrin_twohosts import (DataSets, Expected, HarnessError, Instance, Load, check_kill,
                              check_replacement, direct, env_for, tally)

try:
    import gunicorn  # noqa: F401
    HAVE_GUNICORN = True
except ImportError:
    HAVE_GUNICORN = False

REQUIRE_FRONT = os.environ.get("KESTRIN_REQUIRE_FRONT") == "1"
REQUIRE_POSTGRES = os.environ.get("KESTRIN_REQUIRE_POSTGRES") == "1"
CLIENTS = 6
# bounds of one load: it stops at whichever comes first
REQUESTS = 60000
SECONDS = 6.0
# when, in a load, the replacement starts and the instance is killed
EVENT_AT = 2.0
# nginx leaves a failed instance out for 10 s (fail_timeout), then tries it
# again: the load after a kill lasts longer, so that nginx meets the dead
# instance's refused connection and passes the request on
AFTER_KILL = 11.5
POOL = 96


def missing(reason, required):
    if required:
        pytest.fail("required, but " + reason)
    pytest.skip(reason)


class Hosts(object):
    def __init__(self, data, expected, instances, front):
        self.data = data
        self.expected = expected
        self.instances = instances
        self.front = front


def application_has_server_store():
    from kestrin_app.store import settings
    return hasattr(settings, "is_server")


@pytest.fixture(params=["postgresql", "sqlite"])
def hosts(request, tmp_path, kestrin_importable):
    if nginx_program() is None:
        missing("nginx is not installed (Debian: apt-get install nginx)", REQUIRE_FRONT)
    if not HAVE_GUNICORN:
        missing("gunicorn is not installed (the serve extra)", REQUIRE_FRONT)
    if not kestrin_importable:
        missing("the kestrin extension is not installed in this interpreter", REQUIRE_FRONT)
    cleanup = []
    if request.param == "postgresql":
        if not application_has_server_store():
            missing("this application has no PostgreSQL store", REQUIRE_POSTGRES)
        server = request.getfixturevalue("postgres_server")
        names = ["hosts_live_%d" % os.getpid(), "hosts_scratch_%d" % os.getpid()]
        live, scratch = [server.create_database(name) for name in names]
        cleanup += [lambda name=name: server.drop_database(name) for name in names]
    else:
        live, scratch = str(tmp_path / "live.sqlite3"), str(tmp_path / "scratch.sqlite3")
    base = child_environment(tmp_path, live)
    started = []

    def stop_all():
        for part in reversed(started):
            part.stop()
        for step in cleanup:
            step()
    try:
        data = DataSets(tmp_path, base, env_for(base, scratch))
        expected = Expected(data, POOL)
        for name in ("x", "y"):
            started.append(Instance(tmp_path, base, name))
        instances = list(started)
        started.append(Front([instance.address for instance in instances], base,
                             ["--workers", "2"]))
    except BaseException as error:
        stop_all()
        if isinstance(error, (HarnessError, StartError)):
            pytest.fail(str(error))
        raise
    try:
        yield Hosts(data, expected, instances, started[-1])
    finally:
        stop_all()


def test_a_replacement_during_the_load_gives_whole_data_sets(hosts):
    expected = hosts.expected
    # the data sets tell themselves apart: A's and B's answers differ for
    # every record kept, which are most of those drawn, and B's are counts
    assert hosts.data.importing, "the application has no import command"
    assert len(expected.records) >= expected.candidates * 3 // 4
    assert all(a != b for a, b in zip(expected.a, expected.b))
    for text in expected.b:
        assert set(json.loads(text.decode("utf-8"))) == {
            "expectedSampleNum", "actualSampleNum", "load_coverage"}
    load = Load(hosts.front.port, expected.bodies, CLIENTS, REQUESTS, SECONDS).start()
    time.sleep(EVENT_AT)
    began, finished = hosts.data.replace()
    answers = load.wait()
    counts, broken = check_replacement(answers, expected, began, finished)
    # each instance logs a request just after it has answered it
    deadline = time.time() + 5
    served = [instance.served() for instance in hosts.instances]
    while sum(served) < len(answers) and time.time() < deadline:
        time.sleep(0.05)
        served = [instance.served() for instance in hosts.instances]
    print("\nreplacement during the load: %r, replacement %.2f s, served by each instance %r"
          % (counts, finished - began, served))
    # the front spread the load over both instances
    assert sum(served) == len(answers) and min(served) > len(answers) // 4, served
    assert {name: len(found) for name, found in broken.items()} == {
        "wrong": 0, "failed": 0, "old_after": 0, "new_before": 0, "back_to_old": 0}, \
        dict((name, found[:3]) for name, found in broken.items() if found)
    # the replacement fell inside the load: old answers before it, new after
    assert counts["before"] > 0 and counts["after"] > 0, counts
    assert counts["A"] >= counts["before"] and counts["B"] >= counts["after"], counts
    # the store answers from B from now on, directly too
    now = direct(hosts.data.live_env, expected.records[:8])
    assert [text.encode("utf-8") for text in now] == expected.b[:8]


def test_killing_an_instance_loses_no_request_the_front_could_retry(hosts):
    expected = hosts.expected
    killed = hosts.instances[1]
    load = Load(hosts.front.port, expected.bodies, CLIENTS, REQUESTS,
                EVENT_AT + AFTER_KILL).start()
    time.sleep(EVENT_AT)
    killed_at = time.monotonic()
    killed.kill()
    answers = load.wait()
    counts, broken = check_kill(answers, expected, hosts.front.errors(), killed.address,
                                killed_at)
    print("\nkill during the load: %r" % counts)
    assert {name: len(found) for name, found in broken.items()} == {"lost": 0, "wrong": 0}, \
        dict((name, found[:3]) for name, found in broken.items() if found)
    # nginx passes on what the dead instance had received, too: the only
    # failure left is an answer whose header the instance had already sent
    assert counts["failed_502"] == 0 and counts["failed_cut"] == counts["failed"], counts
    # the survivor went on answering: most of the load came after the kill
    assert counts["after_kill"] > 0 and counts["failed"] <= CLIENTS, counts
    # and nginx did pass on requests that met the dead instance's refusal
    assert counts["retried_elsewhere"] >= 1, counts
    # a request sent once the instance is gone is never handed to it: it
    # reaches the survivor, directly or after a refused connection
    later = [answer for answer in answers if answer.started > killed_at + 0.5]
    assert later and tally(later, expected) == {"A": len(later), "B": 0, "failed": 0,
                                                "wrong": 0}
