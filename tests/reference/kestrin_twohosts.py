"""Two service hosts behind one front, for the tests and the benchmark.

Two `kestrin-app serve` instances on one shared store (a PostgreSQL
server's database, or one SQLite file), nginx in front of them as the load
balancer (the configuration `kestrin-app front-config --upstream A
--upstream B` prints), two data sets that give different answers, clients
that record every answer they get, and the checks of what they got:

- data set A is the store's own seeded month; data set B is A's export with
  every sample moved SHIFT_MS earlier, written as files for `kestrin-app
  import` and imported beforehand into a scratch store of the same kind, so
  that kestrin.main's answers for both are known before the load starts;
- every request is `POST /coverage?n=SEQ` with a sequence number of its
  own (the service ignores the query), so that nginx's error log, which
  names the request, tells for each request whether nginx had handed it to
  an instance or only tried to connect to one;
- an answer is from A, from B, failed (no 200), or wrong (a 200 that is
  neither A's nor B's answer to its record).

Everything talks to 127.0.0.1 only; every load is bounded in requests and
in seconds, and stops by itself.
"""

import collections
import datetime
import http.client
import json
import math
import multiprocessing
import os
import re
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
if TESTS not in sys.path:
    sys.path.insert(0, TESTS)

HOST = "127.0.0.1"
TIME = "%Y-%m-%d %H:%M:%S"
# data set B holds A's samples this much earlier: counts over the same
# windows differ, and neither data set's answers can pass for the other's
SHIFT_MS = 35 * 60 * 1000
START_SECONDS = 120
# the models and versions the records ask for ("v-test": the current one)
MODELS = [(12, "1.0"), (21, "1.0"), (21, "1.1"), (30, "0.9"), (30, "1.0"), (12, "v-test"),
          (21, "v-test"), (30, "v-test")]

Answer = collections.namedtuple("Answer", "seq index started ended status body")


class HarnessError(RuntimeError):
    """A part of the set-up did not start or a command failed; the message
    says which and holds its output."""


# -- commands of the application --------------------------------------------------------

def app(env, *args, **options):
    """`python -m kestrin_app ARGS` in a fresh interpreter; the finished
    process.  HarnessError when it fails, unless `check=False`."""
    done = subprocess.run([sys.executable, "-m", "kestrin_app"] + list(args), env=env,
                          cwd=options.get("cwd"), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=options.get("timeout", 240))
    if options.get("check", True) and done.returncode != 0:
        raise HarnessError("kestrin-app %s failed (exit %d):\n%s"
                           % (" ".join(args[:1]), done.returncode, done.stderr[-2000:]))
    return done


def has_command(env, name):
    """Whether the installed application has the command `name`."""
    return app(env, name, "--help", check=False).returncode == 0


def env_for(base, location):
    """`base` with the store at `location` (a file or a URL)."""
    env = dict(base)
    env["KESTRIN_APP_DB"] = str(location)
    return env


def direct(env, records):
    """kestrin.main's answer for each record, in a fresh interpreter on the
    store of `env`."""
    code = ("import json, sys\n"
            "from kestrin_app.service import evaluation\n"
            "main = evaluation.load_kestrin().main\n"
            "print(json.dumps([main(r) for r in json.load(sys.stdin)]))\n")
    done = subprocess.run([sys.executable, "-c", code], input=json.dumps(records), env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=240)
    if done.returncode != 0:
        raise HarnessError("the direct evaluation failed:\n" + done.stderr[-2000:])
    return json.loads(done.stdout)


def stored_span(env):
    """(first, last) stored sample of the store, as datetimes."""
    info = json.loads(app(env, "info").stdout)
    return tuple(datetime.datetime.strptime(info[key], TIME)
                 for key in ("first_sample", "last_sample"))


# -- the two data sets ----------------------------------------------------------------

def _epoch_ms(text):
    """Epoch ms of an exported timestamp: `2026-01-02T10:15:00Z`, with
    `.fff` when it has milliseconds, or epoch ms already."""
    if text.lstrip("-").isdigit():
        return int(text)
    if not text.endswith("Z"):
        raise HarnessError("an exported timestamp not in UTC: %r" % text)
    whole, _, fraction = text[:-1].partition(".")
    moment = datetime.datetime.strptime(whole, "%Y-%m-%dT%H:%M:%S")
    seconds = (moment - datetime.datetime(1970, 1, 1)).total_seconds()
    return int(seconds) * 1000 + (int(fraction.ljust(3, "0")[:3]) if fraction else 0)


def shifted_samples(source, target, shift_ms):
    """Copy the samples CSV `source` to `target` with every timestamp
    `shift_ms` earlier, written as epoch milliseconds; the rows copied."""
    rows = 0
    with open(source, encoding="utf-8") as read, open(target, "w", encoding="utf-8") as out:
        header = read.readline()
        if header.strip().lstrip("\ufeff") != "tag,timestamp,value":
            raise HarnessError("unexpected samples header %r" % header)
        out.write("tag,timestamp,value\n")
        for line in read:
            if not line.strip():
                continue
            # a tag with a comma would be quoted; the split keeps the tag whole
            tag, stamp, value = line.rstrip("\n").rsplit(",", 2)
            out.write("%s,%d,%s\n" % (tag, _epoch_ms(stamp) - shift_ms, value))
            rows += 1
    return rows


class DataSets(object):
    """A (the live store's seeded data) and B (A shifted), as files in
    `folder`, B also imported into the scratch store; `replace_command`
    is what puts B in place of A on the live store."""

    def __init__(self, folder, live_env, scratch_env):
        self.folder = str(folder)
        self.live_env = live_env
        app(live_env, "info")  # made and seeded here, before any instance starts
        self.importing = has_command(live_env, "import")
        if not self.importing:
            # an application without import: the replacement is a reseed,
            # whose data set gives the same answers over windows both hold
            self.files = None
            self.rows = 0
            self.replace_command = ["reseed"]
            self.scratch_env = live_env
            return
        for name in ("a", "b"):
            os.mkdir(os.path.join(self.folder, name))
        names = {"models": "models.json", "samples": "samples.csv", "tags": "tags.csv"}
        exported = {key: os.path.join(self.folder, "a", value) for key, value in names.items()}
        app(live_env, "export", "--models", exported["models"], "--samples",
            exported["samples"], "--tags", exported["tags"])
        self.files = {key: os.path.join(self.folder, "b", value) for key, value in names.items()}
        for key in ("models", "tags"):
            with open(exported[key], "rb") as read, open(self.files[key], "wb") as out:
                out.write(read.read())
        self.rows = shifted_samples(exported["samples"], self.files["samples"], SHIFT_MS)
        self.replace_command = ["import", "--models", self.files["models"], "--samples",
                                self.files["samples"], "--tags", self.files["tags"]]
        self.scratch_env = scratch_env
        app(scratch_env, *self.replace_command)

    def replace(self):
        """Put B in place on the live store; (began, finished) monotonic."""
        began = time.monotonic()
        app(self.live_env, *self.replace_command)
        return began, time.monotonic()


def request_pool(first, last, size):
    """`size` distinct request records with windows of one to five hours
    well inside the span that A and B both hold, some with a loose
    condition of their own."""
    start = datetime.datetime(first.year, first.month, first.day) + datetime.timedelta(days=2)
    hours = max(24, int((last - start).total_seconds() // 3600) - 48)
    pool = []
    for n in range(size):
        model_id, version = MODELS[n % len(MODELS)]
        begin = start + datetime.timedelta(hours=(7 * n) % hours, minutes=5 * (n % 11))
        end = begin + datetime.timedelta(hours=1 + n % 5)
        record = {"model_id": model_id, "version": version,
                  "time": "%s,%s" % (begin.strftime(TIME), end.strftime(TIME))}
        if n % 4 == 3:
            unit = 2 if model_id == 21 else 1
            record["constraints"] = "[QF_D%d_%d0CCS:MW.OUT]>%d" % (unit, unit, 90 + n % 50)
        pool.append(record)
    return pool


class Expected(object):
    """The records and kestrin.main's answers for them on A and on B (as
    bytes); only records whose two answers differ are kept, so every
    answer tells its data set, unless the replacement is a reseed."""

    def __init__(self, data, size):
        first, last = stored_span(data.live_env)
        candidates = request_pool(first, last, size)
        on_a = direct(data.live_env, candidates)
        on_b = direct(data.scratch_env, candidates)
        keep = [n for n in range(len(candidates))
                if on_a[n] != on_b[n] or not data.importing]
        self.records = [candidates[n] for n in keep]
        self.a = [on_a[n].encode("utf-8") for n in keep]
        self.b = [on_b[n].encode("utf-8") for n in keep]
        self.candidates = len(candidates)
        # whether an answer tells its data set (not after a reseed)
        self.distinct = data.importing
        self.bodies = [json.dumps(record).encode("utf-8") for record in self.records]


# -- the instances ----------------------------------------------------------------------

class Instance(object):
    """`kestrin-app serve --port 0` in a session of its own, so that the
    whole instance, master and workers, can be killed at once as a host
    that goes down."""

    def __init__(self, folder, env, name, workers=2):
        self.name = name
        self.log_path = os.path.join(str(folder), "serve-%s.log" % name)
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            [sys.executable, "-m", "kestrin_app", "serve", "--port", "0",
             "--workers", str(workers)],
            cwd=str(folder), env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=self.log, start_new_session=True)
        self.port = None
        deadline = time.time() + START_SECONDS
        while self.port is None:
            found = re.search(r"kestrin-app: serving on http://127\.0\.0\.1:(\d+)/", self.text())
            if found:
                self.port = int(found.group(1))
            elif self.process.poll() is not None or time.time() > deadline:
                self.stop()
                raise HarnessError("instance %s did not start:\n%s" % (name, self.text()))
            else:
                time.sleep(0.05)

    @property
    def address(self):
        return "%s:%d" % (HOST, self.port)

    def text(self):
        with open(self.log_path) as handle:
            return handle.read()

    def served(self):
        """How many POST /coverage requests the instance has answered so
        far, by its access log (on stderr)."""
        return len(re.findall(r'\[access\] \S+ "POST /coverage" ', self.text()))

    def _signal_group(self, number):
        try:
            os.killpg(self.process.pid, number)
        except (ProcessLookupError, PermissionError):
            pass

    def kill(self):
        """SIGKILL to the master and its workers, with no warning."""
        self._signal_group(signal.SIGKILL)
        self.process.wait()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self._signal_group(signal.SIGKILL)
                self.process.wait()
        if not self.log.closed:
            self.log.close()


# -- clients --------------------------------------------------------------------------

def post(port, seq, body, timeout):
    conn = http.client.HTTPConnection(HOST, port, timeout=timeout)
    try:
        conn.request("POST", "/coverage?n=%d" % seq, body=body,
                     headers={"Content-Type": "application/json"})
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def client(port, bodies, first_seq, step, count, stopping, deadline, timeout):
    """One client: up to `count` requests one after the other, each on a
    new connection, until `stopping` is set or `deadline` (monotonic)
    passes.  Request k has the sequence number first_seq + k * step and
    the record (first_seq + k * step) * 7919 % len(bodies)."""
    answers = []
    for k in range(count):
        if stopping.is_set() or time.monotonic() >= deadline:
            break
        seq = first_seq + k * step
        index = (seq * 7919) % len(bodies)
        started = time.monotonic()
        try:
            status, body = post(port, seq, bodies[index], timeout)
        except (OSError, http.client.HTTPException) as error:
            status, body = 0, repr(error).encode("utf-8")
        answers.append(Answer(seq, index, started, time.monotonic(), status, body))
    return answers


def _client_process(queue, *args):
    queue.put(client(*args))


class Load(object):
    """`clients` concurrent clients through `port`, at most `requests` in
    all and `seconds` long; threads in this process, or forked processes
    (`processes=True`) where the clients must not share one interpreter.
    `start()`, then `finish()` (which stops them) or `wait()` (until they
    are done by themselves); `answers` after either."""

    def __init__(self, port, bodies, clients, requests, seconds, processes=False,
                 timeout=30.0):
        self.port = port
        self.bodies = bodies
        self.clients = clients
        self.requests = requests
        self.seconds = seconds
        self.timeout = timeout
        self.processes = processes
        self.answers = []
        self.started = self.ended = None

    def start(self):
        share = int(math.ceil(self.requests / float(self.clients)))
        self.started = time.monotonic()
        deadline = self.started + self.seconds
        if self.processes:
            context = multiprocessing.get_context("fork")
            self._stopping = context.Event()
            self._queue = context.Queue()
            self._workers = [context.Process(
                target=_client_process,
                args=(self._queue, self.port, self.bodies, k, self.clients, share,
                      self._stopping, deadline, self.timeout), daemon=True)
                for k in range(self.clients)]
        else:
            self._stopping = threading.Event()
            results = self._results = [None] * self.clients

            def run(k):
                results[k] = client(self.port, self.bodies, k, self.clients, share,
                                    self._stopping, deadline, self.timeout)
            self._workers = [threading.Thread(target=run, args=(k,), daemon=True)
                             for k in range(self.clients)]
        for worker in self._workers:
            worker.start()
        return self

    def finish(self):
        self._stopping.set()
        return self.wait()

    def wait(self):
        if self.processes:
            gathered = [self._queue.get(timeout=self.seconds + self.timeout + 60)
                        for _ in self._workers]
        for worker in self._workers:
            worker.join(timeout=self.seconds + self.timeout + 60)
        if not self.processes:
            gathered = self._results
            if any(part is None for part in gathered):
                raise HarnessError("a client did not finish")
        self.ended = time.monotonic()
        self.answers = sorted((answer for part in gathered for answer in part),
                              key=lambda answer: answer.seq)
        return self.answers


def percentile(values, share):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    rank = max(1, int(math.ceil(share * len(ordered))))
    return ordered[min(rank, len(ordered)) - 1]


def rate(answers):
    """(requests per second, p50 ms, p99 ms) of a load's answers."""
    if not answers:
        return float("nan"), float("nan"), float("nan")
    span = max(a.ended for a in answers) - min(a.started for a in answers)
    latencies = [a.ended - a.started for a in answers]
    return (len(answers) / span if span > 0 else float("nan"),
            1000 * percentile(latencies, 0.5), 1000 * percentile(latencies, 0.99))


# -- the checks -------------------------------------------------------------------------

def verdict(answer, expected):
    """"A", "B", "failed" (no 200) or "wrong" (a 200 that is neither)."""
    if answer.status != 200:
        return "failed"
    if answer.body == expected.a[answer.index]:
        return "A"
    if answer.body == expected.b[answer.index]:
        return "B"
    return "wrong"


def tally(answers, expected):
    counts = collections.Counter(verdict(answer, expected) for answer in answers)
    return dict((name, counts.get(name, 0)) for name in ("A", "B", "failed", "wrong"))


def check_replacement(answers, expected, began, finished):
    """What the clients got while B replaced A between `began` and
    `finished`: the counts of each verdict, and the answers that break
    "every answer comes from one whole data set, old or new":

    - wrong: neither A's nor B's answer (as an evaluation that read both
      data sets would give), failed: no answer;
    - old_after: A's answer to a request sent after the replacement ended;
    - new_before: B's answer received before the replacement began;
    - back_to_old: A's answer to a request sent after some client had
      already received an answer from B (the switch is one step for all).

    When the data sets give the same answers (a reseed), an answer cannot
    tell its data set, and only wrong and failed answers count."""
    judged = [(answer, verdict(answer, expected)) for answer in answers]
    first_new = min([answer.ended for answer, said in judged if said == "B"] or [float("inf")])
    broken = {"wrong": [], "failed": [], "old_after": [], "new_before": [], "back_to_old": []}
    for answer, said in judged:
        if said in ("wrong", "failed"):
            broken[said].append(answer)
        elif not expected.distinct:
            continue
        elif said == "A" and answer.started > finished:
            broken["old_after"].append(answer)
        elif said == "B" and answer.ended < began:
            broken["new_before"].append(answer)
        if said == "A" and answer.started > first_new:
            broken["back_to_old"].append(answer)
    counts = tally(answers, expected)
    counts["before"] = sum(1 for answer in answers if answer.ended < began)
    counts["after"] = sum(1 for answer in answers if answer.started > finished)
    return counts, broken


_ERROR_LINE = re.compile(r"\[(?:error|warn)\] \d+#\d+: \*\d+ (?P<what>.*?), client: .*?"
                         r"request: \"POST /coverage\?n=(?P<seq>\d+) HTTP/1\.[01]\", "
                         r"upstream: \"http://(?P<upstream>[^/\"]+)/")


def handed_over(error_log, upstream):
    """From nginx's error log: (sequence numbers of the requests nginx had
    sent to `upstream` when it failed them, of those it only tried to
    connect it with).  Both kinds are passed on to the next instance (every
    route only reads); only an answer whose header the instance had sent
    before it died cannot be."""
    sent, connecting = set(), set()
    for found in _ERROR_LINE.finditer(error_log):
        if found.group("upstream") != upstream:
            continue
        seq = int(found.group("seq"))
        if "while connecting to upstream" in found.group("what"):
            connecting.add(seq)
        else:
            sent.add(seq)
    return sent, connecting - sent


def check_kill(answers, expected, error_log, killed, killed_at, data_set="A"):
    """What the clients got when the instance at `killed` ("host:port")
    was killed at `killed_at` (monotonic): the counts, and the requests
    that break "no request the front could retry is lost":

    - lost: a failed request that nginx had not sent to the killed instance;
    - wrong: a 200 that is not the data set's answer to its record.

    A request the instance had received fails with nginx's 502, or, when
    the instance had sent its answer's header but not yet its body (nginx
    passes the header on first), with the answer cut short ("cut")."""
    sent, connecting = handed_over(error_log, killed)
    want = expected.a if data_set == "A" else expected.b
    broken = {"lost": [], "wrong": []}
    failed = []
    for answer in answers:
        if answer.status != 200:
            failed.append(answer)
            if answer.seq not in sent:
                broken["lost"].append(answer)
        elif answer.body != want[answer.index]:
            broken["wrong"].append(answer)
    counts = {"requests": len(answers), "failed": len(failed),
              "failed_502": len([a for a in failed if a.status == 502]),
              "failed_cut": len([a for a in failed if a.status == 0]),
              "sent_to_killed_and_failed": len([a for a in failed if a.seq in sent]),
              "retried_elsewhere": len([a for a in answers if a.seq in connecting
                                        and a.status == 200]),
              "after_kill": sum(1 for answer in answers if answer.started > killed_at)}
    return counts, broken
