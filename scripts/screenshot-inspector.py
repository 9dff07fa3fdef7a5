#!/usr/bin/python3
"""Makes docs/inspector.png, the request inspector as the README shows it.

Usage: scripts/screenshot-inspector.py [BUILD_DIR] [OUTPUT]   (defaults: build, docs/inspector.png)

Runs the development tunnel service, a small sample shop app and an agent (`init` and `expose`
against the service) in a network namespace of its own, sends a few requests through the public URL,
replays one, opens http://127.0.0.1:4317/ in headless Chromium (Debian's chromium, chromium-driver
and python3-selenium), starts a slow request, filters the list, selects a form sent with a file
(its fields shown as a table; each row has its timing bar) and saves the window as a PNG. Needs a built tree
(cmake --build BUILD_DIR --target ravesk-dorl ravesk-dorl-devserver).
"""

import json
import os
import sys
import threading
import time
import urllib.request

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
import inspector_system  # noqa: E402
from browser_setup import built_executables, prepare, wait_for  # noqa: E402


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build"))
    out = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "docs", "inspector.png"))
    binary, devserver = built_executables(build)
    prepare(binary, devserver)
    from selenium.webdriver.common.by import By

    with inspector_system.System(binary, devserver) as system:
        system.visit("/")
        system.visit("/logo.png")
        system.visit("/api/orders?status=open", headers={"Accept": "application/json", "Accept-Encoding": "gzip",
                                                         "Authorization": "Bearer 8c1f0e4b27d94a6e"})
        webhook = json.dumps({"id": "evt_3Qx81", "type": "payment.succeeded",
                              "data": {"order": 1041, "amount": 2350, "currency": "eur"}}).encode()
        system.visit("/webhooks/payment", "POST", webhook,
                     {"Content-Type": "application/json", "X-Signature": "t=1765899000,v1=5f2c0a9e81d4"})
        system.visit("/favicon.ico")
        signup = inspector_system.multipart("----form7MA4YWxk", [
            ("name", "Ada Lovelace"), ("email", "ada@example.test"), ("plan", "team"),
            ("avatar", "ada.png", "image/png", inspector_system.tiny_png())])
        system.visit("/forms/signup", "POST", signup, {"Content-Type": "multipart/form-data; boundary=----form7MA4YWxk"})
        # One replay, as the page's Replay button makes it.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        opener.open(urllib.request.Request(inspector_system.INSPECTOR + "local/requests/4/replay", data=b"",
                                           method="POST"), timeout=30).read()

        browser = system.open_browser(1280, 800)
        wait_for("the inspector to list the requests", lambda: len(browser.find_elements(By.CSS_SELECTOR, "tr.ex")) >= 7)
        # A slow report in progress while the list is filtered to what did not fail.
        threading.Thread(target=lambda: system.visit("/api/reports/slow?month=2026-11"), daemon=True).start()
        browser.find_element(By.ID, "filter").send_keys("-status:4xx")
        wait_for("the inspector to show the request in progress",
                 lambda: browser.find_elements(By.CSS_SELECTOR, "tr.inflight"))
        for tr in browser.find_elements(By.CSS_SELECTOR, "tr.ex"):
            if "/forms/signup" in tr.text:
                tr.click()
        wait_for("the inspector to show the request", lambda: browser.find_elements(By.CSS_SELECTOR, "#detail h2"))
        time.sleep(0.3)
        os.makedirs(os.path.dirname(out), exist_ok=True)
        browser.save_screenshot(out)
    print(out)


if __name__ == "__main__":
    main()
