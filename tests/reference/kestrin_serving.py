"""Running `kestrin-app serve` for the tests: a server in a subprocess on a
free loopback port, a client for it, and direct kestrin.main calls on the
same database in a fresh interpreter to compare its answers with."""

import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

import pytest


def child_environment(tmp, database):
    env = dict(os.environ)
    for name in ("XDG_DATA_HOME", "PYTHONHOME", "PYTHONSTARTUP"):
        env.pop(name, None)
    import kestrin_app
    root = os.path.dirname(os.path.dirname(os.path.abspath(kestrin_app.__file__)))
    env.update(TZ="UTC", HOME=str(tmp), KESTRIN_APP_DB=database, PYTHONDONTWRITEBYTECODE="1",
               PYTHONPATH=os.pathsep.join([root] + [p for p in env.get("PYTHONPATH", "")
                                                    .split(os.pathsep) if p]))
    return env


class Server:
    """`python -m kestrin_app serve --port 0 ARGS` until stopped, on the
    database `database` (default: a new file in tmp)."""

    def __init__(self, tmp, *args, database=None):
        self.tmp = tmp
        self.database = database or str(tmp / "served.sqlite3")
        self.env = child_environment(tmp, self.database)
        self.log_path = str(tmp / "serve.log")
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            [sys.executable, "-m", "kestrin_app", "serve", "--port", "0"] + list(args),
            cwd=str(tmp), env=self.env, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.time() + 120
        self.port = None
        while self.port is None:
            found = re.search(r"kestrin-app: serving on http://127\.0\.0\.1:(\d+)/", self.text())
            if found:
                self.port = int(found.group(1))
            elif self.process.poll() is not None or time.time() > deadline:
                self.stop()
                pytest.fail("the server did not start:\n" + self.text())
            else:
                time.sleep(0.05)

    def text(self):
        with open(self.log_path) as handle:
            return handle.read()

    def request(self, method, path, body=None, headers=None, chunked=False):
        """(status, content type, body text)."""
        status, answer_headers, text = self.exchange(method, path, body, headers, chunked)
        return status, answer_headers.get("Content-Type"), text

    def exchange(self, method, path, body=None, headers=None, chunked=False):
        """(status, headers as a dict, body text)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            if isinstance(body, str):
                body = body.encode("utf-8")
            if chunked:
                conn.request(method, path, body=iter([body]), headers=headers or {},
                             encode_chunked=True)
            else:
                conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            data = response.read()
            return response.status, dict(response.getheaders()), data.decode("utf-8")
        finally:
            conn.close()

    def raw(self, data):
        """(status, headers as a dict, body text) of the answer to the bytes
        `data` sent as they are, the sending side then shut."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=60) as conn:
            conn.sendall(data)
            conn.shutdown(socket.SHUT_WR)
            pieces = []
            while True:
                piece = conn.recv(65536)
                if not piece:
                    break
                pieces.append(piece)
        head, _, body = b"".join(pieces).partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = dict(line.split(": ", 1) for line in lines[1:])
        return int(lines[0].split()[1]), headers, body.decode("utf-8")

    def post(self, record):
        return self.request("POST", "/coverage", json.dumps(record),
                            {"Content-Type": "application/json"})

    def direct(self, records):
        """What kestrin.main returns for each record, in a fresh interpreter
        on the same database."""
        code = ("import json, sys\n"
                "from kestrin_app.service import evaluation\n"
                "main = evaluation.load_kestrin().main\n"
                "print(json.dumps([main(r) for r in json.load(sys.stdin)]))\n")
        process = subprocess.run([sys.executable, "-c", code], input=json.dumps(records),
                                 env=self.env, cwd=str(self.tmp), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, universal_newlines=True, timeout=240)
        assert process.returncode == 0, process.stderr
        return json.loads(process.stdout)

    def command_errors(self, bodies):
        """The error text that `kestrin-app request BODY` prints for each
        body, on the same database."""
        code = ("import io, json, sys\n"
                "from kestrin_app.faces import cli\n"
                "said = []\n"
                "for body in json.load(sys.stdin):\n"
                "    sys.stderr = io.StringIO()\n"
                "    status = cli.main(['request', body])\n"
                "    line = sys.stderr.getvalue()\n"
                "    sys.stderr = sys.__stderr__\n"
                "    assert status != 0 and line.startswith('kestrin-app: error: '), line\n"
                "    said.append(line[len('kestrin-app: error: '):].rstrip('\\n'))\n"
                "print(json.dumps(said))\n")
        process = subprocess.run([sys.executable, "-c", code], input=json.dumps(bodies),
                                 env=self.env, cwd=str(self.tmp), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, universal_newlines=True, timeout=240)
        assert process.returncode == 0, process.stderr
        return json.loads(process.stdout)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
