"""What the browser checks and the screenshot scripts share: the checks that a run can take place
(Selenium, Chromium and the executables present, a private network namespace entered), headless
Chromium started, the built executables found, free ports, and waiting for a page to show something.
"""

import ctypes
import fcntl
import os
import socket
import struct
import sys
import tempfile
import time


def enter_private_network():
    """Moves this process into a network namespace with only loopback, up. Call before any thread
    starts. Returns "" on success, else why it could not."""
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newnet, clone_newuser = 0x40000000, 0x10000000
    if libc.unshare(clone_newnet) != 0:
        # Not privileged: a user namespace of our own grants the right to make a network namespace.
        uid, gid = os.getuid(), os.getgid()
        if libc.unshare(clone_newuser | clone_newnet) != 0:
            return "unshare: " + os.strerror(ctypes.get_errno())
        for path, text in (("/proc/self/setgroups", "deny"),
                           ("/proc/self/uid_map", f"{uid} {uid} 1"),
                           ("/proc/self/gid_map", f"{gid} {gid} 1")):
            try:
                with open(path, "w") as f:
                    f.write(text)
            except OSError:
                pass
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            flags = struct.unpack("16sh", fcntl.ioctl(s, siocgifflags, struct.pack("16sh", b"lo", 0)))[1]
            fcntl.ioctl(s, siocsifflags, struct.pack("16sh", b"lo", flags | iff_up))
        except OSError as e:
            return "set lo up: " + str(e)
    return ""


def prepare(argv_bin, argv_devserver):
    """Checks what the run needs and enters the private network; exits 77 (skipped) when the
    machine cannot give them."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        print("skipped: python3-selenium is not installed", file=sys.stderr)
        sys.exit(77)
    for path in ("/usr/bin/chromium", "/usr/bin/chromedriver", argv_bin, argv_devserver):
        if not os.access(path, os.X_OK):
            print(f"skipped: {path} is missing", file=sys.stderr)
            sys.exit(77)
    if problem := enter_private_network():
        print("skipped: no private network namespace: " + problem, file=sys.stderr)
        sys.exit(77)


def start_chromium(url, width, height, scratch):
    """Headless Chromium (Debian's chromium and chromium-driver) at `url` in a window of
    `width`x`height`, with a profile of its own in a folder under `scratch`."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", f"--window-size={width},{height}",
                 "--user-data-dir=" + tempfile.mkdtemp(prefix="chromium-", dir=scratch)):
        opts.add_argument(flag)
    browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    browser.set_page_load_timeout(30)
    browser.get(url)
    return browser


def wait_for(what, check, limit=15):
    """The first true value of `check()` within `limit` seconds; exceptions while the page is still
    changing count as not yet. Raises AssertionError naming `what` past the limit."""
    deadline = time.time() + limit
    while True:
        try:
            value = check()
            if value:
                return value
        except Exception:  # the page is still changing under us: look again
            pass
        if time.time() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


def free_port():
    """A loopback port that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def built_executables(build):
    """The command line tool and the development service in the build folder `build`."""
    return (os.path.join(build, "src", "cli", "ravesk-dorl"),
            os.path.join(build, "devserver", "ravesk-dorl-devserver"))
