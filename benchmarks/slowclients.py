"""Slow clients against the service, with and without its front.

    python benchmarks/slowclients.py [--connections 200] [--probes 200]
                                     [--probe-timeout 2] [--phase-seconds 12]

Starts `kestrin-app serve` (gunicorn, two sync workers) on a free port of
127.0.0.1 with a database of its own, and nginx in front of it with the
configuration `kestrin-app front-config` prints (nginx must be installed:
Debian's nginx).  Then, for the front and, for contrast, for
gunicorn directly, it times GET /health probes, one after the other on new
connections:

- idle: nothing else is connected;
- slow header: `--connections` clients send their request header one byte
  a second (and open anew whatever the server closes);
- slow body: as many send a complete header announcing a 60,000-byte body,
  then the body one byte a second.

A probe not answered within `--probe-timeout` counts as failed; a phase
ends after `--probes` probes or `--phase-seconds`, whichever comes first.
It prints p50 and p99 latency of each (a failed probe counts as its
timeout, shown as ">"), and how many probes failed.  Only the loopback
address is used; connections, probes and time are bounded, and everything
started is stopped at the end.
"""

import argparse
import os
import pathlib
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
for folder in (REPO, os.path.join(REPO, "tests", "reference")):
    if folder not in sys.path:
        sys.path.insert(0, folder)

from kestrin_front import Front, SlowClients, nginx_program, percentile, probe  # noqa: E402
from kestrin_serving import Server, child_environment  # noqa: E402

MAX_CONNECTIONS = 500
MAX_PHASE_SECONDS = 60


def bounded_int(low, high):
    def parse(text):
        value = int(text)
        if not low <= value <= high:
            raise argparse.ArgumentTypeError("%d is not from %d to %d" % (value, low, high))
        return value
    return parse


def wait_until_answering(port, seconds):
    """Probe until one probe is answered (gunicorn replaces workers it
    killed), at most `seconds`."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        answered, _ = probe(port, 1, timeout=2.0)
        if answered:
            return True
    return False


def measure(port, args):
    """(latencies with failed probes at the timeout, failed, probes sent)."""
    deadline = time.time() + args.phase_seconds
    answered, failed = probe(port, args.probes, timeout=args.probe_timeout, deadline=deadline)
    return answered + [args.probe_timeout] * failed, failed, len(answered) + failed


def shown(values, share, timeout):
    value = percentile(values, share)
    if value >= timeout:
        return "%8s" % (">%.0f" % (1000 * timeout))
    return "%8.1f" % (1000 * value)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--connections", type=bounded_int(1, MAX_CONNECTIONS), default=200)
    parser.add_argument("--probes", type=bounded_int(10, 2000), default=200)
    parser.add_argument("--probe-timeout", type=float, default=2.0)
    parser.add_argument("--phase-seconds", type=bounded_int(1, MAX_PHASE_SECONDS), default=12)
    parser.add_argument("--targets", default="front,gunicorn",
                        help="front, gunicorn or both (default both)")
    args = parser.parse_args(argv)
    targets = [name.strip() for name in args.targets.split(",") if name.strip()]
    if not targets or set(targets) - {"front", "gunicorn"}:
        parser.error("--targets takes front and/or gunicorn")
    if "front" in targets and nginx_program() is None:
        parser.error("nginx is not installed (Debian: apt-get install nginx)")

    work = pathlib.Path(tempfile.mkdtemp(prefix="kestrin-slowclients-"))
    server = Server(work, "--workers", "2")
    proxy = None
    rows = []
    try:
        ports = {"gunicorn": server.port}
        if "front" in targets:
            proxy = Front(["127.0.0.1:%d" % server.port],
                          child_environment(work, server.database))
            ports["front"] = proxy.port
        for target in targets:
            port = ports[target]
            probe(port, 20, timeout=args.probe_timeout)  # warm-up
            rows.append((target, "idle") + measure(port, args))
            for kind in ("header", "body"):
                with SlowClients(port, args.connections, kind) as slow:
                    time.sleep(1.5)
                    result = measure(port, args)
                    held = slow.open_now()
                rows.append((target, "%d slow %s, %d held" % (args.connections, kind, held))
                            + result)
                if not wait_until_answering(port, 40):
                    print("%s does not answer 40 s after the slow clients left" % target)
            sys.stdout.flush()
    finally:
        if proxy is not None:
            proxy.stop()
        server.stop()
        shutil.rmtree(str(work), ignore_errors=True)

    print("GET /health probe latency, ms (%d probes a phase at most, %.0f s timeout; "
          "gunicorn with 2 sync workers)" % (args.probes, args.probe_timeout))
    print("%-9s %-32s %8s %8s %8s" % ("target", "phase", "p50", "p99", "failed"))
    for target, phase, values, failed, sent in rows:
        print("%-9s %-32s %s %s %4d/%-4d" % (target, phase,
                                             shown(values, 0.5, args.probe_timeout),
                                             shown(values, 0.99, args.probe_timeout),
                                             failed, sent))
    return 0


if __name__ == "__main__":
    sys.exit(main())
