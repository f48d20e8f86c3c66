# Reconnaissance: what does the rendered page actually offer?
#
# usage: python3 element_discovery.py http://localhost:5173/ [output-folder]
#
# Loads the page, waits until the network is idle, saves a full-page
# screenshot, and prints the buttons, links and form fields a user can reach,
# with the selectors Playwright would use for them.
import sys
from pathlib import Path

from playwright.sync_api import sync_playwright


def describe_inputs(page):
    rows = []
    for field in page.locator("input, textarea, select").all():
        if not field.is_visible():
            continue
        kind = field.get_attribute("type") or field.evaluate("e => e.tagName.toLowerCase()")
        name = field.get_attribute("name") or ""
        field_id = field.get_attribute("id") or ""
        label = ""
        if field_id:
            label_el = page.locator(f"label[for='{field_id}']")
            if label_el.count():
                label = label_el.first.inner_text().strip()
        placeholder = field.get_attribute("placeholder") or ""
        rows.append((kind, label, name, placeholder))
    return rows


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: element_discovery.py URL [output-folder]")
    url = sys.argv[1]
    out = Path(sys.argv[2] if len(sys.argv) > 2 else "test-output")
    out.mkdir(parents=True, exist_ok=True)

    with sync_playwright() as p:
        browser = p.chromium.launch(headless=True)
        try:
            page = browser.new_page()
            page.goto(url)
            page.wait_for_load_state("networkidle")

            shot = out / "discovery.png"
            page.screenshot(path=str(shot), full_page=True)
            print(f"title: {page.title()}")
            print(f"screenshot: {shot}")

            print("\nbuttons (get_by_role('button', name=...)):")
            for text in page.get_by_role("button").all_inner_texts():
                if text.strip():
                    print(f"  {text.strip()!r}")

            print("\nlinks (get_by_role('link', name=...)):")
            for link in page.get_by_role("link").all()[:50]:
                text = link.inner_text().strip()
                href = link.get_attribute("href") or ""
                if text:
                    print(f"  {text!r} -> {href.split('?')[0]}")

            print("\nform fields (type, label, name, placeholder):")
            for row in describe_inputs(page):
                print(f"  {row}")

            test_ids = page.locator("[data-testid]").evaluate_all(
                "els => els.map(e => e.getAttribute('data-testid'))"
            )
            if test_ids:
                print("\ndata-testid values:")
                for tid in sorted(set(test_ids)):
                    print(f"  {tid}")
        finally:
            browser.close()


if __name__ == "__main__":
    main()
