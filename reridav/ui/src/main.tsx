import { render } from "preact";
import "./styles.css";
import "./menu.css";
import "./account.css";
import { startup, startupDefaults } from "./actions";
import { App } from "./components/App";
import { store } from "./store";
import { initTheme } from "./theme";

initTheme();
store.set({ demo: new URLSearchParams(window.location.search).get("demo") === "1" });
startupDefaults();
render(<App />, document.getElementById("app")!);
void startup();
