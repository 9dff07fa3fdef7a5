#!/usr/bin/python3
"""Makes docs/dashboard.png, the service's dashboard as the README shows it.

Usage: scripts/screenshot-dashboard.py [BUILD_DIR] [OUTPUT]   (defaults: build, docs/dashboard.png)

Runs the development tunnel service with three machines and its admin address, one machine's agent
with a tunnel to a small sample app (`init` and `expose`), in a network namespace of its own; has
an address behind the trusted proxy refused for failed logins; sends requests through the tunnel while headless Chromium (Debian's chromium, chromium-driver and
python3-selenium) shows the admin address's page, and saves the window as a PNG. Needs a built tree
(cmake --build BUILD_DIR --target ravesk-dorl ravesk-dorl-devserver).
"""

import os
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
import inspector_system  # noqa: E402
from browser_setup import built_executables, free_port, prepare, wait_for  # noqa: E402
from dashboard_browser_test import login  # noqa: E402


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build"))
    out = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "docs", "dashboard.png"))
    binary, devserver = built_executables(build)
    prepare(binary, devserver)
    from selenium.webdriver.common.by import By

    admin = f"127.0.0.1:{free_port()}"
    token_dir = tempfile.TemporaryDirectory()
    token_file = os.path.join(token_dir.name, "admin-token")
    with open(os.open(token_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write("admin-token-0123456789\n")
    args = ["--machine", "alice-laptop:alice-token-0123456789", "--machine", "bob-desktop:bob-token-0123456789",
            "--machine", "ci-runner:ci-token-0123456789", "--admin-listen", admin, "--admin-token-file", token_file,
            "--trusted-proxy", "127.0.0.1"]
    with token_dir, inspector_system.System(binary, devserver, dev_args=args) as system:
        system.run("expose", str(system.app.port), "--subdomain", "shop")
        # An address behind the proxy that guessed tokens until it was refused.
        for n in range(10):
            login(system.dev_port, f"guess-{n}", "203.0.113.7")
        browser = system.open_browser(1280, 1000, f"http://{admin}/")
        field = wait_for("the token's field", lambda: (t := browser.find_element(By.ID, "token")).is_displayed() and t)
        field.send_keys("admin-token-0123456789")
        field.submit()
        wait_for("the dashboard to load", lambda: browser.find_element(By.ID, "status").text.startswith("live"), 20)
        # Traffic across a few refreshes of the page, so that its rates show.
        busy = time.time() + 5
        while time.time() < busy:
            for path in ("/", "/api/orders", "/logo.png"):
                system.visit(path)
            time.sleep(0.1)
        os.makedirs(os.path.dirname(out), exist_ok=True)
        browser.save_screenshot(out)
    print(out)


if __name__ == "__main__":
    main()
