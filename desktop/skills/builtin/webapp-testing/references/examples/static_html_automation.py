# Driving a local HTML file without a server.
#
# usage: python3 static_html_automation.py path/to/index.html
#
# Opens the file through a file:// URL, fills a form, submits it and checks
# the visible result. Suitable for static prototypes, generated reports and
# single-file demos. Pages that fetch from relative URLs usually need a
# server instead (see scripts/with_server.py).
import sys
from pathlib import Path

from playwright.sync_api import expect, sync_playwright


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: static_html_automation.py FILE.html")
    page_file = Path(sys.argv[1]).resolve()
    if not page_file.is_file():
        sys.exit(f"no such file: {page_file}")

    with sync_playwright() as p:
        browser = p.chromium.launch(headless=True)
        try:
            page = browser.new_page()
            errors = []
            page.on("pageerror", lambda err: errors.append(str(err)))

            page.goto(page_file.as_uri())

            # Adjust the selectors to what element_discovery.py reported.
            page.get_by_label("Name").fill("Test User")
            page.get_by_label("Email").fill("test.user@example.com")
            page.get_by_role("button", name="Submit").click()

            expect(page.get_by_text("Thank you")).to_be_visible(timeout=5000)
            page.screenshot(path="static-result.png")
            print("form submitted and confirmation shown")

            if errors:
                print("page errors:")
                for e in errors:
                    print(f"  {e}")
                sys.exit(1)
        finally:
            browser.close()


if __name__ == "__main__":
    main()
