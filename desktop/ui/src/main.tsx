import { render } from "preact";
import "./styles.css";
import "./menu.css";
import "./account.css";
import { startup, startupDefaults } from "./actions";
import { App } from "./components/App";
import { markdownWarmup } from "./markdown";
import { watchScheduledRuns } from "./scheduled";
import { store } from "./store";
import { initTheme } from "./theme";

initTheme();
store.set({ demo: new URLSearchParams(window.location.search).get("demo") === "1" });
startupDefaults();
render(<App />, document.getElementById("app")!);
void startup().then(() => watchScheduledRuns());
// Before any answer arrives, so that the first one streams smoothly: a step
// at a time, while the page has nothing else to do.
const warmup = markdownWarmup();
function warm(deadline?: IdleDeadline): void {
  do {
    if (warmup.next().done) return;
  } while (deadline && !deadline.didTimeout && deadline.timeRemaining() > 5);
  warmLater();
}
function warmLater(): void {
  if (typeof window.requestIdleCallback === "function") window.requestIdleCallback(warm, { timeout: 2000 });
  else setTimeout(warm, 100);
}
warmLater();
