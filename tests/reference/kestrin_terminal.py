"""A command run with its standard error on a terminal of its own."""

import os
import pty
import subprocess


def stderr_on_terminal(command, env, cwd, timeout=240):
    """Run `command` (stdin empty, stdout a pipe, stderr a new pseudo-
    terminal) to its end; its exit status, its stdout and all it drew on
    the terminal, both as bytes."""
    leader, follower = pty.openpty()
    try:
        process = subprocess.Popen(command, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=follower)
        os.close(follower)
        follower = None
        out, _ = process.communicate(timeout=timeout)
        drawn = b""
        while True:
            try:
                piece = os.read(leader, 4096)
            except OSError:  # the terminal is gone once the child ended
                break
            if not piece:
                break
            drawn += piece
    finally:
        if follower is not None:
            os.close(follower)
        os.close(leader)
    return process.returncode, out, drawn
