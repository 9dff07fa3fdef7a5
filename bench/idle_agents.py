#!/usr/bin/env python3
"""What idle agents cost the development service: starts the service on a loopback port, connects
COUNT agents that say hello and then send nothing, and prints the service's resident memory before
and after, and the cost of one agent.

    python3 bench/idle_agents.py PATH/TO/ravesk-dorl-devserver [COUNT]   (COUNT: 2000)

Every connection, and the service, ends with the script. Takes a few seconds."""

import base64
import json
import os
import re
import resource
import socket
import subprocess
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def text_frame(payload):
    """A masked WebSocket text frame, as a client sends it."""
    data = payload.encode()
    mask = os.urandom(4)
    head = bytes([0x81])
    if len(data) < 126:
        head += bytes([0x80 | len(data)])
    else:
        head += bytes([0x80 | 126]) + len(data).to_bytes(2, "big")
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


def open_agent(port, machine, token):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(
        (
            f"GET /v1/agent HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
        ).encode()
    )
    got = b""
    while b"\r\n\r\n" not in got:
        more = s.recv(4096)
        if not more:
            raise RuntimeError("the service closed the connection during the opening")
        got += more
    if not got.startswith(b"HTTP/1.1 101"):
        raise RuntimeError("opening refused: " + got.split(b"\r\n", 1)[0].decode(errors="replace"))
    hello = {"type": "agent_hello", "agent_hello": {"machine_id": machine, "token": token, "hosts": []}}
    s.sendall(text_frame(json.dumps(hello)))
    return s


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    binary, count = sys.argv[1], int(sys.argv[2]) if len(sys.argv) == 3 else 2000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < count + 64:
        print(f"the open-file limit ({hard}) is below {count} connections", file=sys.stderr)
        return 1
    service = subprocess.Popen(
        [binary, "--listen", "127.0.0.1:0", "--machine", "bench:bench-token", "--quiet"],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    agents = []
    try:
        port = None
        for line in service.stdout:
            m = re.match(r"listening on .*:(\d+)$", line.strip())
            if m:
                port = int(m.group(1))
                break
        if port is None:
            print("the service printed no address", file=sys.stderr)
            return 1
        time.sleep(1)
        base = rss_kib(service.pid)
        for _ in range(count):
            agents.append(open_agent(port, "bench", "bench-token"))
        time.sleep(2)  # every hello handled
        for s in agents[:: max(1, count // 20)]:
            s.setblocking(False)
            try:
                if s.recv(1, socket.MSG_PEEK) == b"":
                    print("an agent was disconnected", file=sys.stderr)
                    return 1
            except BlockingIOError:
                pass
        after = rss_kib(service.pid)
        grown = after - base
        print(f"{count} idle agents: service VmRSS {base / 1024:.1f} -> {after / 1024:.1f} MiB, "
              f"+{grown / 1024:.1f} MiB, {grown / count:.1f} KiB per agent")
        return 0
    finally:
        for s in agents:
            s.close()
        service.terminate()
        service.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
