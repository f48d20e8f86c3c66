# Capturing browser diagnostics for one scenario, with redaction.
#
# usage: python3 console_logging.py http://localhost:5173/
#
# Records console messages, uncaught page errors, failed requests and
# responses with status >= 400 while the scenario runs, then prints them.
# Query strings and fragments are removed from URLs and a few sensitive
# patterns are masked, so the output can go into a report.
import re
import sys
from urllib.parse import urlsplit, urlunsplit

from playwright.sync_api import sync_playwright

SENSITIVE = [
    (re.compile(r"(?i)(bearer\s+)[A-Za-z0-9._~+/=-]+"), r"\1[redacted]"),
    (re.compile(r"(?i)((?:api[_-]?key|token|secret|password)[\"']?\s*[:=]\s*[\"']?)[^\s\"',;]+"), r"\1[redacted]"),
    (re.compile(r"[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}"), "[email]"),
]


def redact(text):
    for pattern, replacement in SENSITIVE:
        text = pattern.sub(replacement, text)
    return text


def bare_url(url):
    parts = urlsplit(url)
    return urlunsplit((parts.scheme, parts.netloc, parts.path, "", ""))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: console_logging.py URL")
    url = sys.argv[1]
    events = []

    with sync_playwright() as p:
        browser = p.chromium.launch(headless=True)
        try:
            page = browser.new_page()
            page.on("console", lambda m: events.append(("console." + m.type, redact(m.text))))
            page.on("pageerror", lambda e: events.append(("pageerror", redact(str(e)))))
            page.on("requestfailed", lambda r: events.append(
                ("requestfailed", f"{r.method} {bare_url(r.url)}: {r.failure}")))
            page.on("response", lambda r: r.status >= 400 and events.append(
                ("http", f"{r.status} {r.request.method} {bare_url(r.url)}")))

            page.goto(url)
            page.wait_for_load_state("networkidle")
            # The scenario under test goes here, for example:
            # page.get_by_role("button", name="Load orders").click()
            # page.wait_for_load_state("networkidle")
        finally:
            browser.close()

    if not events:
        print("no console output, page errors or failed requests")
        return
    for kind, text in events:
        print(f"[{kind}] {text}")
    if any(kind in ("pageerror", "requestfailed") or kind == "console.error" for kind, _ in events):
        sys.exit(1)


if __name__ == "__main__":
    main()
