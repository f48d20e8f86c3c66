// Benchmark: a scripted turn stream of 20,000 deltas rendered by the
// interface in Chromium. Reports the time from sending to the final render
// of the streamed answer, and from the last delta to it; the time until the
// transcript loaded again at the end of the turn shows the same answer; and
// the longest main-thread task (Long Tasks API) from sending until then.
//
//   node bench-stream.mjs --server <ui_test_server> [--deltas 20000] [--chunk 50] [--every 2] [--trace]
//
// --trace also records the browser's timeline and reports the longest
// main-thread tasks by the processor time they took: on a loaded machine a
// task's wall time includes the time its thread waited for a processor.
//
// The stream is produced inside the page (a scripted response to
// POST /api/turns, `chunk` deltas every `every` milliseconds), so the figure
// measures the interface alone: framing, store updates and rendering.
import { args, launch, requireBrowser, startServer } from "./harness.mjs";

const opt = args();
const pw = requireBrowser();
const deltas = Number(opt.deltas ?? 20000);
const chunk = Number(opt.chunk ?? 50);
const every = Number(opt.every ?? 2);

const server = await startServer(opt.server);
const browser = await launch(pw);
const page = await browser.newPage({ viewport: { width: 1240, height: 820 } });

await page.addInitScript(
  ({ deltas, chunk, every, workspace }) => {
    window.__bench = { longest: 0, tasks: 0, total: 0 };
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        window.__bench.tasks++;
        window.__bench.total += e.duration;
        window.__bench.longest = Math.max(window.__bench.longest, e.duration);
      }
    }).observe({ type: "longtask", buffered: true });
    const realFetch = window.fetch.bind(window);
    const words = ["alpha ", "beta ", "gamma ", "delta ", "`code` ", "**bold** ", "word\n\n", "item, "];
    // What the server would hold once the turn ended.
    let answer = "";
    window.fetch = async (input, init) => {
      const url = typeof input === "string" ? input : input.url;
      if (url === "/api/turns" && init?.method === "POST") {
        const enc = new TextEncoder();
        let i = 0;
        const stream = new ReadableStream({
          start(controller) {
            controller.enqueue(enc.encode('event: started\ndata: {"sessionId":"session-bench","turnId":"turn-BENCH"}\n\n'));
            const tick = () => {
              window.__bench.firstDelta ??= performance.now();
              let out = "";
              for (let n = 0; n < chunk && i < deltas; n++, i++) {
                out += `event: delta\ndata: ${JSON.stringify({ text: words[i % words.length] })}\n\n`;
                answer += words[i % words.length];
              }
              if (i >= deltas) {
                out += 'event: delta\ndata: {"text":"END-OF-STREAM"}\n\n';
                answer += "END-OF-STREAM";
                out += 'event: done\ndata: {"text":"","steps":1,"toolCalls":0,"cacheHit":0,"stopped":false}\n\n';
                controller.enqueue(enc.encode(out));
                controller.close();
                window.__bench.lastDelta = performance.now();
                return;
              }
              controller.enqueue(enc.encode(out));
              setTimeout(tick, every);
            };
            setTimeout(tick, every);
          },
        });
        return new Response(stream, { status: 200, headers: { "Content-Type": "text/event-stream" } });
      }
      if (url.startsWith("/api/sessions/session-bench")) {
        const text = (t) => [{ kind: "text", text: t }];
        const messages = [
          { seq: 1, role: "user", text: "Benchmark", blocks: text("Benchmark") },
          { seq: 2, role: "assistant", text: answer, blocks: text(answer), review: { status: "completed" } },
        ];
        return new Response(JSON.stringify({ messages }), { status: 200, headers: { "Content-Type": "application/json" } });
      }
      return realFetch(input, init);
    };
    localStorage.setItem("brevon-last-workspace", workspace);
  },
  { deltas, chunk, every, workspace: server.workspace },
);

await page.goto(server.url + "/");
await page.waitForSelector(".app");
await page.getByRole("button", { name: "Type a folder path" }).click();
await page.fill("#typed-path", server.workspace);
await page.getByRole("button", { name: "Open", exact: true }).click();
await page.waitForFunction(() => !!document.querySelector(".workspace-path"));
await page.fill("textarea", "Benchmark");
const trace = opt.trace === "1" ? await startTrace(page) : null;
const result = await page.evaluate(
  () =>
    new Promise((resolve) => {
      const t0 = performance.now();
      window.__bench.longest = 0;
      window.__bench.tasks = 0;
      window.__bench.total = 0;
      let t1 = 0;
      const obs = new MutationObserver(() => {
        const last = [...document.querySelectorAll(".msg.assistant")].pop();
        if (!last || !last.classList.contains("status-completed")) return;
        if (!(last.querySelector(".md > .md-chunk:last-child > .md-run:last-child")?.textContent ?? "").includes("END-OF-STREAM")) return;
        if (!t1) t1 = performance.now();
        if (last.dataset.messageId !== "m-2-assistant") return;
        obs.disconnect();
        const t2 = performance.now();
        // Let the observer report the last tasks.
        const streamed = window.__bench.lastDelta - window.__bench.firstDelta;
        setTimeout(() => resolve({ ms: t1 - t0, tail: t1 - window.__bench.lastDelta, reload: t2 - t0, streamed, ...window.__bench, chars: last.textContent.length }), 300);
      });
      obs.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["class", "data-message-id"] });
      const ta = document.querySelector("textarea");
      ta.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    }),
);
console.log(
  `deltas=${deltas} chunk=${chunk} every=${every}ms: deltas sent over ${result.streamed.toFixed(0)} ms; ` +
    `final render after ${result.ms.toFixed(0)} ms, ${result.tail.toFixed(0)} ms after the last delta; ` +
    `reloaded transcript shown after ${result.reload.toFixed(0)} ms; ` +
    `longest main-thread task ${result.longest.toFixed(0)} ms; ${result.tasks} long tasks (${result.total.toFixed(0)} ms in all); ` +
    `${result.chars} characters rendered`,
);
if (trace) {
  const tasks = await trace.stop();
  const top = (key) => tasks.map((t) => t[key]).sort((a, b) => b - a);
  const [wall, cpu] = [top("wall"), top("cpu")];
  console.log(
    `main-thread tasks: ${tasks.length}; over 50 ms: ${wall.filter((x) => x > 50).length} by wall time, ${cpu.filter((x) => x > 50).length} by processor time; ` +
      `longest by processor time ${cpu.slice(0, 5).map((x) => x.toFixed(0)).join(", ")} ms`,
  );
}
await browser.close();
server.stop();

// The renderer's main-thread tasks from now until stop(): wall and thread
// (processor) milliseconds of each.
async function startTrace(page) {
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on("Tracing.dataCollected", (e) => events.push(...e.value));
  await cdp.send("Tracing.start", { categories: "devtools.timeline,disabled-by-default-devtools.timeline", transferMode: "ReportEvents" });
  return {
    async stop() {
      const done = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
      await cdp.send("Tracing.end");
      await done;
      const tasks = events.filter((e) => e.name === "RunTask" && e.ph === "X" && e.dur);
      // The page's main thread is the busiest.
      const busy = new Map();
      for (const t of tasks) busy.set(`${t.pid}:${t.tid}`, (busy.get(`${t.pid}:${t.tid}`) ?? 0) + t.dur);
      const main = [...busy].sort((a, b) => b[1] - a[1])[0]?.[0];
      return tasks.filter((t) => `${t.pid}:${t.tid}` === main).map((t) => ({ wall: t.dur / 1000, cpu: (t.tdur ?? 0) / 1000 }));
    },
  };
}
