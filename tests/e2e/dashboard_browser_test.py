#!/usr/bin/python3
"""A real browser against the service's dashboard: headless Chromium opens the admin address's
page, which lists two machines (one online with its agent, one that never connected) and, without
reloading, shows a tunnel's request count and rate rise as visitors use it, and an address refused
for failed logins, which its button unblocks.

Usage: dashboard_browser_test.py RAVESK_BIN DEVSERVER_BIN   (exit 77: skipped)
"""

import os
import sys
import tempfile
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import inspector_system  # noqa: E402
from browser_setup import free_port, prepare, wait_for  # noqa: E402


def login(port, token, client):
    """A control-plane login with a wrong `token` that the trusted proxy says comes from `client`;
    returns the status."""
    req = urllib.request.Request(f"http://127.0.0.1:{port}/v1/tunnels", method="GET",
                                 headers={"Authorization": "Bearer " + token, "X-Forwarded-For": client})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(req, timeout=30) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def main():
    binary, devserver = sys.argv[1], sys.argv[2]
    prepare(binary, devserver)
    from selenium.webdriver.common.by import By

    admin = f"127.0.0.1:{free_port()}"
    token_dir = tempfile.TemporaryDirectory()
    token_file = os.path.join(token_dir.name, "admin-token")
    with open(os.open(token_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write("admin-token-0123456789\n")
    machines = ["--machine", "alice-laptop:alice-token-0123456789", "--machine", "bob-desktop:bob-token-0123456789",
                "--admin-listen", admin, "--admin-token-file", token_file, "--trusted-proxy", "127.0.0.1"]
    with token_dir, inspector_system.System(binary, devserver, dev_args=machines) as system:
        try:
            browser = system.open_browser(url=f"http://{admin}/")
            # The page asks for the admin token once, then reads the API with it.
            field = wait_for("the token's field", lambda: (t := browser.find_element(By.ID, "token")).is_displayed() and t)
            field.send_keys("admin-token-0123456789")
            field.submit()
            wait_for("a live page", lambda: browser.find_element(By.ID, "status").text.startswith("live"))
            browser.execute_script("window.sameDocument = true;")

            # The page redraws its tables every two seconds: a row is read in one script, so that it
            # never goes stale between finding it and reading its cells.
            def cells(selector):
                return browser.execute_script(
                    "const r = document.querySelector(arguments[0]);"
                    "return r ? Array.from(r.cells, td => td.innerText) : [];", selector)

            def text(selector):
                return browser.execute_script(
                    "const e = document.querySelector(arguments[0]); return e ? e.innerText : '';", selector)

            alice = wait_for("alice online", lambda: (c := cells("tr[data-machine='alice-laptop']"))[1:2] == ["online"] and c)
            assert alice[3] == "1", alice  # one tunnel
            bob = cells("tr[data-machine='bob-desktop']")
            assert bob[1] == "offline" and bob[3] == "0", bob
            online = text("#machinesOnline")
            assert online.lower() == "(1 of 2 online)", online  # the heading is shown in capitals

            tunnel = "tr[data-tunnel] td.requests"
            first = int(wait_for("the tunnel's row", lambda: text(tunnel)))
            for _ in range(5):
                status, _body = system.visit("/api/orders")
                assert status == 200, status
            wait_for("the request count risen by five",
                     lambda: int(text(tunnel) or 0) >= first + 5)
            wait_for("a request rate above zero",
                     lambda: float(text("tr[data-tunnel] td.rate") or 0) > 0)
            row = text("tr[data-tunnel]")
            assert system.url in row and "alice-laptop" in row and "online" in row, row

            # An address behind the trusted proxy guesses tokens until it is refused; the page lists
            # it, and its button lifts the refusal.
            guesser = "203.0.113.7"
            codes = [login(system.dev_port, f"guess-{n}", guesser) for n in range(11)]
            assert codes == [401] * 10 + [429], codes
            refused = wait_for("the refused address", lambda: (c := cells(f"tr[data-address='{guesser}']")) and c)
            assert refused[0] == guesser and refused[1].endswith(" s") and 0 < int(refused[1][:-2]) <= 60, refused
            failed = text("#failed")
            assert failed.count(guesser) == 10, failed
            browser.execute_script("document.querySelector(arguments[0]).click();",
                                   f"tr[data-address='{guesser}'] button")
            wait_for("the address unblocked", lambda: not cells(f"tr[data-address='{guesser}']")
                     and browser.find_element(By.ID, "noRefused").is_displayed())
            assert login(system.dev_port, "guess-again", guesser) == 401  # checked again, not refused
            assert browser.execute_script("return window.sameDocument === true;"), "the page was reloaded"
        except BaseException:
            if system.browser is not None:
                print("page text:\n" + system.browser.find_element(By.TAG_NAME, "body").text, file=sys.stderr)
            raise
    print("ok: the dashboard listed both machines, showed the tunnel's requests rise, and unblocked an address")


if __name__ == "__main__":
    main()
