import { render } from "preact";
import "./styles.css";
import "./menu.css";
import "./account.css";
import { startup, startupDefaults } from "./actions";
import { App } from "./components/App";
import { warmMarkdown } from "./markdown";
import { store } from "./store";
import { initTheme } from "./theme";

initTheme();
store.set({ demo: new URLSearchParams(window.location.search).get("demo") === "1" });
startupDefaults();
render(<App />, document.getElementById("app")!);
void startup();
// Before any answer arrives, so that the first one streams smoothly.
if (typeof window.requestIdleCallback === "function") window.requestIdleCallback(warmMarkdown, { timeout: 2000 });
else setTimeout(warmMarkdown, 500);
