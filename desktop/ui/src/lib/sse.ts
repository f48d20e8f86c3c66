// Server-sent event framing as the turn stream uses it: frames end at a blank
// line; "event: " names the frame (default "message"); the texts of every
// "data: " line are joined with nothing between them. A frame without data,
// or whose data is not JSON, is skipped.
import type { StreamEvent } from "./types";

export function parseFrame(frame: string): StreamEvent | null {
  let name = "message";
  let data = "";
  let sawData = false;
  for (const line of frame.split("\n")) {
    if (line.startsWith("event:")) {
      name = stripOneSpace(line.slice(6));
    } else if (line.startsWith("data:")) {
      data += stripOneSpace(line.slice(5));
      sawData = true;
    }
  }
  if (!sawData || data === "") return null;
  try {
    return { event: name, data: JSON.parse(data) };
  } catch {
    return null;
  }
}

function stripOneSpace(s: string): string {
  return s.startsWith(" ") ? s.slice(1) : s;
}

// Incremental reader: feed decoded text as it arrives, take whole events out.
export class FrameReader {
  private buf = "";
  // A carriage return at the end of a read may be the first half of CRLF.
  private heldCR = false;

  push(text: string): StreamEvent[] {
    if (this.heldCR) {
      text = "\r" + text;
      this.heldCR = false;
    }
    if (text.endsWith("\r")) {
      this.heldCR = true;
      text = text.slice(0, -1);
    }
    this.buf += text.includes("\r") ? text.replace(/\r\n?/g, "\n") : text;
    const out: StreamEvent[] = [];
    let start = 0;
    for (;;) {
      const end = this.buf.indexOf("\n\n", start);
      if (end < 0) break;
      const ev = parseFrame(this.buf.slice(start, end));
      if (ev) out.push(ev);
      start = end + 2;
    }
    if (start > 0) this.buf = this.buf.slice(start);
    return out;
  }

  // A last frame that the stream ended without a blank line after.
  end(): StreamEvent[] {
    const rest = this.buf;
    this.buf = "";
    this.heldCR = false;
    const ev = rest.trim() === "" ? null : parseFrame(rest);
    return ev ? [ev] : [];
  }
}
