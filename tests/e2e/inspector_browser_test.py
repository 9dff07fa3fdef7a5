#!/usr/bin/python3
"""A real browser against the request inspector: headless Chromium opens http://127.0.0.1:4317/,
sees a request made through the tunnel appear without reloading, opens it, presses Replay and sees
the replay appear, which the local app receives as the same request; also compressed answers
(gzip, brotli) decoded, a form shown as its fields, and a request in progress opened before its
answer came.

Usage: inspector_browser_test.py RAVESK_BIN DEVSERVER_BIN   (exit 77: skipped)
"""

import json
import os
import sys
import threading
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import inspector_system  # noqa: E402
from browser_setup import prepare, wait_for  # noqa: E402


def main():
    binary, devserver = sys.argv[1], sys.argv[2]
    prepare(binary, devserver)
    from selenium.webdriver.common.by import By

    with inspector_system.System(binary, devserver) as system:
        try:
            browser = system.open_browser()
            wait_for("the empty list", lambda: browser.find_element(By.ID, "status").text.startswith("live"))
            # Set on the page once: a reload would lose it.
            browser.execute_script("window.sameDocument = true;")

            payload = json.dumps({"event": "payment.succeeded", "amount": 1250}).encode()
            status, body = system.visit("/webhooks/payment?attempt=1", "POST", payload,
                                        {"Content-Type": "application/json", "X-Signature": "t=1,v1=abc"})
            assert status == 200, (status, body)

            def row(text):
                for tr in browser.find_elements(By.CSS_SELECTOR, "tr.ex"):
                    if text in tr.text:
                        return tr
                return None

            first = wait_for("the relayed request in the list", lambda: row("/webhooks/payment?attempt=1"))
            assert "POST" in first.text and "200" in first.text, first.text
            first.click()
            heading = wait_for("the detail view", lambda: browser.find_element(By.CSS_SELECTOR, "#detail h2"))
            assert heading.text == "POST /webhooks/payment?attempt=1", heading.text
            detail = browser.find_element(By.ID, "detail").text
            assert "X-Signature" in detail and "t=1,v1=abc" in detail, detail
            assert '"amount": 1250' in detail, detail  # the JSON body, pretty-printed
            assert '"received": true' in detail, detail

            browser.find_element(By.ID, "replay").click()
            replay = wait_for("the replay in the list", lambda: row("replay of #1"))
            assert "/webhooks/payment?attempt=1" in replay.text, replay.text
            wait_for("the replay's detail view",
                     lambda: "replay of #1" in browser.find_element(By.CSS_SELECTOR, "#detail .meta").text)
            assert browser.execute_script("return window.sameDocument === true;"), "the page was reloaded"

            posts = [r for r in system.app.received if r[0] == "POST"]
            assert len(posts) == 2, posts
            (m1, p1, h1, b1), (m2, p2, h2, b2) = posts
            assert (m2, p2, b2) == (m1, p1, b1) == ("POST", "/webhooks/payment?attempt=1", payload), posts
            assert h2.get("X-Signature") == "t=1,v1=abc", h2

            # Edit & replay: the request as text (its line and a changed header) and a new body reach the app.
            browser.find_element(By.ID, "edit").click()
            form = wait_for("the edit form", lambda: browser.find_element(By.ID, "editForm"))
            head = form.find_element(By.NAME, "head")
            text = head.get_attribute("value")
            assert text.startswith("POST /webhooks/payment?attempt=1 HTTP/1.1\n"), text
            assert "\nX-Signature: t=1,v1=abc" in text, text
            text = text.replace("POST /webhooks/payment?attempt=1", "PUT /webhooks/edited?x=1", 1)
            text = text.replace("X-Signature: t=1,v1=abc", "X-Signature: t=2,v1=def")
            browser.execute_script("arguments[0].value = arguments[1];", head, text)
            field = form.find_element(By.NAME, "body")
            field.clear()
            field.send_keys("caf\u00e9")
            form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
            wait_for("the edited replay in the list", lambda: row("/webhooks/edited"))
            method, path, headers, body = system.app.received[-1]
            assert (method, path, body) == ("PUT", "/webhooks/edited?x=1", "caf\u00e9".encode()), system.app.received[-1]
            assert headers.get("X-Signature") == "t=2,v1=def", headers

            # Copy as curl names the public URL and the headers.
            wait_for("the edited replay's detail", lambda: browser.find_element(By.ID, "curl")).click()
            curl = wait_for("the curl command", lambda: browser.find_element(By.ID, "curlText").text)
            assert curl.startswith("curl") and "-X 'PUT'" in curl, curl
            assert "'" + system.url + "/webhooks/edited?x=1'" in curl, curl
            assert "-H 'X-Signature: t=2,v1=def'" in curl and "--data-raw 'caf\u00e9'" in curl, curl

            def open_row(text):
                wait_for("the row " + text, lambda: row(text)).click()
                return wait_for("its detail", lambda: text in browser.find_element(By.CSS_SELECTOR, "#detail h2").text
                                and browser.find_element(By.ID, "detail"))

            # A compressed answer is shown decoded, with its encoding and a switch to the raw bytes.
            status, _ = system.visit("/gz", headers={"Accept-Encoding": "gzip"})
            assert status == 200, status
            detail = open_row("/gz")
            assert '"compressed": "hello from gzip"' in detail.text, detail.text
            assert "Content-Encoding gzip" in detail.text, detail.text
            # So is a brotli one.
            status, _ = system.visit("/br", headers={"Accept-Encoding": "br"})
            assert status == 200, status
            detail = open_row("/br")
            assert '"compressed": "hello from brotli"' in detail.text, detail.text
            assert "Content-Encoding br" in detail.text, detail.text

            # A form is shown as its fields: a file as its name, type and size, its bytes behind a switch.
            form = inspector_system.multipart("b0undary", [("email", "ada@example.test"),
                                                           ("avatar", "ada.png", "image/png", inspector_system.tiny_png())])
            system.visit("/forms/signup", "POST", form, {"Content-Type": "multipart/form-data; boundary=b0undary"})
            detail = open_row("/forms/signup")
            fields = detail.find_element(By.CSS_SELECTOR, "table.form").text
            assert "email ada@example.test" in fields, fields
            assert "file ada.png \u00b7 image/png" in fields, fields
            assert "\x89PNG" not in detail.text and "Form, 2 fields" in detail.text, detail.text

            # An escaped "?" in the path stays escaped when the request is replayed (here with r).
            status, _ = system.visit("/echo%3Fx=1")
            assert status == 404 and system.app.received[-1][1] == "/echo%3Fx=1", system.app.received[-1]
            open_row("/echo%3Fx=1")
            seen = len(system.app.received)
            browser.find_element(By.TAG_NAME, "body").send_keys("r")
            wait_for("the keyed replay", lambda: len(system.app.received) > seen)
            assert system.app.received[-1][1] == "/echo%3Fx=1", system.app.received[-1]

            # Credentials are hidden by default in the page and in the HAR; the switch shows them.
            system.visit("/me", headers={"Authorization": "Bearer s3cret-token", "Cookie": "sid=c00kie-value"})
            detail = open_row("/me")
            assert "Bearer [redacted]" in detail.text and "sid=[redacted]" in detail.text, detail.text
            assert "s3cret-token" not in detail.text and "c00kie-value" not in detail.text, detail.text
            # What the app received, beside what the visitor sent: the local Host, the credentials
            # still hidden.
            browser.find_element(By.ID, "sentToApp").click()
            sent = wait_for("the headers as sent to the app",
                            lambda: browser.find_element(By.CSS_SELECTOR, "table.sent")).text
            assert "Host 127.0.0.1:" in sent and "Bearer [redacted]" in sent, sent
            assert "s3cret-token" not in sent and "As sent to the app" in browser.find_element(By.ID, "detail").text
            har = browser.execute_async_script(
                "const done = arguments[0];"
                "fetch(document.getElementById('har').href).then((r) => r.text()).then(done);")
            assert "s3cret-token" not in har and "c00kie-value" not in har, har
            entry = [e for e in json.loads(har)["log"]["entries"] if e["request"]["url"].endswith("/me")][0]
            assert entry["request"]["cookies"] == [{"name": "sid", "value": "[redacted]"}], entry["request"]["cookies"]
            gz = [e for e in json.loads(har)["log"]["entries"] if e["request"]["url"].endswith("/gz")][0]
            assert "hello from gzip" in gz["response"]["content"]["text"], gz["response"]["content"]
            browser.find_element(By.ID, "reveal").click()
            wait_for("the credentials shown", lambda: "s3cret-token" in browser.find_element(By.ID, "detail").text)
            browser.find_element(By.ID, "reveal").click()

            # A request in progress is listed before its answer, with a running time.
            slow = threading.Thread(target=lambda: system.visit("/slow"))
            slow.start()
            pending = wait_for("the request in progress", lambda: [tr for tr in browser.find_elements(
                By.CSS_SELECTOR, "tr.inflight") if "/slow" in tr.text and "waiting" in tr.text])
            assert slow.is_alive(), "the answer came before the row was seen"
            assert "GET" in pending[0].text, pending[0].text
            slow.join()
            done = wait_for("the finished slow request", lambda: row("/slow"))
            assert "200" in done.text, done.text

            # A request in progress opens with its headers and body, and becomes its exchange when answered.
            slow = threading.Thread(target=lambda: system.visit("/hooks/slow", "POST", b'{"hung": "webhook"}', {
                "Content-Type": "application/json", "X-Hook-Id": "hook-77"}))
            slow.start()
            wait_for("the webhook in progress", lambda: [tr for tr in browser.find_elements(
                By.CSS_SELECTOR, "tr.inflight") if "/hooks/slow" in tr.text])[0].click()
            opened = wait_for("the open request in progress", lambda: browser.find_elements(By.ID, "inProgress")
                              and browser.find_element(By.ID, "detail"))
            assert slow.is_alive(), "the answer came before the request was opened"
            assert "hook-77" in opened.text and '"hung": "webhook"' in opened.text, opened.text
            slow.join()
            wait_for("the answered webhook in the open view",
                     lambda: not browser.find_elements(By.ID, "inProgress")
                     and "response 200" in browser.find_element(By.ID, "detail").text.lower())

            # The filter narrows the list to the matching exchanges.
            browser.find_element(By.ID, "filter").send_keys("gzip")
            wait_for("the narrowed list", lambda: [tr.text for tr in browser.find_elements(By.CSS_SELECTOR, "tr.ex")
                                                   if tr.is_displayed()] and all(
                "/gz" in tr.text for tr in browser.find_elements(By.CSS_SELECTOR, "tr.ex") if tr.is_displayed()))
            shown = [tr for tr in browser.find_elements(By.CSS_SELECTOR, "tr.ex") if tr.is_displayed()]
            assert len(shown) == 1 and len(browser.find_elements(By.CSS_SELECTOR, "tr.ex")) > 5, [t.text for t in shown]
        except BaseException:
            print("agent log:\n" + system.agent_log(), file=sys.stderr)
            if system.browser is not None:
                print("page text:\n" + system.browser.find_element(By.TAG_NAME, "body").text, file=sys.stderr)
            raise

    # Started with recording off, the agent relays and keeps nothing.
    with inspector_system.System(binary, devserver, env={"RAVESK_INSPECTOR": "off"}) as system:
        status, _ = system.visit("/", headers={"Authorization": "Bearer not-kept"})
        assert status == 200, status
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(inspector_system.INSPECTOR + "local/requests", timeout=10) as r:
            listed = json.loads(r.read())
        assert listed["recording"] == "off" and listed["requests"] == [], listed
    print("ok: the inspector showed the request live, opened it and replayed it")


if __name__ == "__main__":
    main()
