#!/usr/bin/env python3
"""Runs the README's "Quick start by hand" as a reader would and checks every output it shows.

The section's ```console blocks are read in order. A line starting with "$ " is a command; the
lines after it, up to the next command or the end of the block, are what it prints (standard
output and error together). In a block whose fence reads "```console background", the commands
before the last one run to completion and the last one keeps running (a service in its own
terminal); the lines after it are the first lines it prints. Every other command must end with
status 0 and print exactly its lines.

Parts that differ on every run are compared by their form: tunnel IDs, process IDs with the
executable's path, and log times. A tunnel ID or process ID that the README shows in one output and
uses in a later command (such as `kill 48213`) is replaced there by the value this run printed.

It all runs in a private network and PID namespace (the service and the agent use fixed loopback
ports), with HOME in a temporary folder, so nothing outside is touched, and everything started
ends with the namespace. Exits 77 (skipped) when the namespaces cannot be made.

Usage: quickstart_test.py README BIN_DIR...   (the folders holding the two executables)
"""

import fcntl
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SKIPPED = 77
SECTION = "## Quick start by hand"
INSIDE = "RAVESK_QUICKSTART_INSIDE"
COMMAND_TIMEOUT = 30  # seconds; expose alone may wait 5 s for the agent
START_TIMEOUT = 10  # seconds for a background command to print its first lines

# (pattern, placeholder, whether a value seen in an output stands for the same value in commands)
VARIABLE = [
    (re.compile(r"\btun_[0-9a-f]{16}\b"), "<tunnel-id>", True),
    (re.compile(r"^\d+(?= \S*ravesk-dorl agent$)"), "<pid>", True),
    (re.compile(r"(?<= )\S*/(?=ravesk-dorl agent$)"), "", False),
    (re.compile(r"\b\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\b"), "<time>", False),
]


class Failure(Exception):
    pass


def parse(readme_text):
    """The section's blocks as [(background, [(command, [expected lines])])]."""
    lines = readme_text.splitlines()
    try:
        start = lines.index(SECTION) + 1
    except ValueError:
        raise Failure(f"README has no line '{SECTION}'")
    end = next((i for i in range(start, len(lines)) if lines[i].startswith("## ")), len(lines))
    blocks, block = [], None
    for number, line in enumerate(lines[start:end], start + 1):
        if block is None:
            if line.startswith("```"):
                words = line[3:].split()
                if not words or words[0] != "console" or words[1:] not in ([], ["background"]):
                    raise Failure(f"README line {number}: only ```console blocks belong here: {line}")
                block = (words[1:] == ["background"], [])
            continue
        if line.startswith("```"):
            if not block[1]:
                raise Failure(f"README line {number}: a block without a command")
            blocks.append(block)
            block = None
        elif line.startswith("$ "):
            block[1].append((line[2:], []))
        elif not block[1]:
            raise Failure(f"README line {number}: output before any command: {line}")
        else:
            block[1][-1][1].append(line)
    if block is not None:
        raise Failure("README: a block of the section is not closed")
    if not blocks:
        raise Failure("README: the section has no ```console block")
    return blocks


class Values:
    """What the README's variable parts stand for in this run."""

    def __init__(self):
        self.seen = {}

    def learn_and_normalise(self, expected, actual):
        for pattern, placeholder, carried in VARIABLE:
            if carried:
                shown, got = pattern.findall(expected), pattern.findall(actual)
                if len(shown) == len(got):
                    self.seen.update(zip(shown, got))
            expected = pattern.sub(placeholder, expected)
            actual = pattern.sub(placeholder, actual)
        return expected, actual

    def apply(self, command):
        for shown, got in self.seen.items():
            command = re.sub(rf"\b{re.escape(shown)}\b", got, command)
        return command


def compare(command, expected, actual, values):
    if len(expected) != len(actual):
        raise Failure(f"$ {command}\nexpected {len(expected)} lines:\n" + "\n".join(expected) +
                      f"\ngot {len(actual)} lines:\n" + "\n".join(actual))
    for want, got in zip(expected, actual):
        norm_want, norm_got = values.learn_and_normalise(want, got)
        if norm_want != norm_got:
            raise Failure(f"$ {command}\nexpected: {want}\ngot:      {got}")


class Background:
    """A command that keeps running; its output is collected line by line."""

    def __init__(self, command, env, cwd):
        self.proc = subprocess.Popen(["bash", "-c", "exec " + command], env=env, cwd=cwd,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)  # end of output
            self.cond.notify_all()

    def first_lines(self, count, timeout):
        with self.cond:
            self.cond.wait_for(lambda: len(self.lines) >= count or None in self.lines, timeout)
            return [line for line in self.lines[:count] if line is not None]

    def end(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()


def agents():
    """PIDs of running relay agents (this namespace's processes only), zombies left out."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            with open(f"/proc/{entry}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z" and len(argv) >= 2 and argv[0].endswith(b"ravesk-dorl") and argv[1] == b"agent":
            found.append(int(entry))
    return found


def walk(blocks, env, cwd):
    values = Values()
    background = []
    try:
        for is_background, steps in blocks:
            for index, (command, expected) in enumerate(steps):
                command = values.apply(command)
                if is_background and index == len(steps) - 1:
                    service = Background(command, env, cwd)
                    background.append(service)
                    got = service.first_lines(len(expected), START_TIMEOUT)
                    compare(command, expected, got, values)
                    print(f"ok  $ {command}  (keeps running)")
                    continue
                try:
                    run = subprocess.run(["bash", "-c", command], env=env, cwd=cwd,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, text=True, timeout=COMMAND_TIMEOUT)
                except subprocess.TimeoutExpired:
                    raise Failure(f"$ {command}\ndid not end within {COMMAND_TIMEOUT} s")
                got = run.stdout.splitlines()
                if run.returncode != 0:
                    raise Failure(f"$ {command}\nended with status {run.returncode}:\n{run.stdout}")
                compare(command, expected, got, values)
                print(f"ok  $ {command}")
        # The section ends the agent the way it tells the reader to.
        deadline = time.monotonic() + 5
        while agents() and time.monotonic() < deadline:
            time.sleep(0.1)
        if agents():
            raise Failure("the relay agent still runs after the section's last command")
        for service in background:
            if service.proc.poll() is not None:
                raise Failure(f"{service.proc.args[-1]} ended before the walkthrough did")
    finally:
        for service in background:
            service.end()


def loopback_up():
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        ifreq = fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack("16sH22x", b"lo", 0))
        flags = struct.unpack("16sH22x", ifreq)[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", flags | IFF_UP))


def inside(readme, bin_dirs):
    loopback_up()
    blocks = parse(open(readme, encoding="utf-8").read())
    with tempfile.TemporaryDirectory(prefix="ravesk-quickstart.") as work:
        env = {k: v for k, v in os.environ.items()
               if k != "RAVESK_CONFIG_PATH" and not k.lower().endswith("_proxy") and k != INSIDE}
        env["HOME"] = os.path.join(work, "home")
        env["PATH"] = os.pathsep.join([*bin_dirs, env.get("PATH", "/usr/bin:/bin")])
        env["PYTHONUNBUFFERED"] = "1"  # a Python server's first line arrives through a pipe
        os.mkdir(env["HOME"])
        cwd = os.path.join(work, "cwd")
        os.mkdir(cwd)
        try:
            walk(blocks, env, cwd)
        except Failure as e:
            print(f"FAIL\n{e}")
            log = os.path.join(env["HOME"], ".config", "ravesk-dorl", "agent.log")
            if os.path.exists(log):
                print("agent.log:\n" + open(log).read())
            return 1
    print("the quick start runs as written")
    return 0


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip().splitlines()[-1])
        return 2
    readme, bin_dirs = sys.argv[1], [os.path.abspath(d) for d in sys.argv[2:]]
    if os.environ.get(INSIDE) == "1":
        return inside(readme, bin_dirs)
    if shutil.which("unshare") is None:
        print("SKIP: no unshare(1) to make a private network")
        return SKIPPED
    namespaces = ["--net", "--pid", "--fork", "--mount-proc"]
    ways = ([["unshare", *namespaces]] if os.geteuid() == 0 else []) + \
        [["unshare", "--map-root-user", *namespaces]]
    for way in ways:
        if subprocess.run([*way, "true"], stderr=subprocess.DEVNULL).returncode == 0:
            env = dict(os.environ, **{INSIDE: "1"})
            return subprocess.run([*way, sys.executable, os.path.abspath(__file__), *sys.argv[1:]],
                                  env=env).returncode
    print("SKIP: cannot make a private network and PID namespace here")
    return SKIPPED


if __name__ == "__main__":
    sys.exit(main())
