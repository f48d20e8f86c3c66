// A drop-down in the interface's own style: a button that shows the choice
// and opens a list of options above it. Keyboard: Enter, Space or the arrow
// keys open it; the arrows, Home and End move; Enter or Space chooses;
// Escape and Tab close it. Focus goes back to the button after a choice or
// Escape.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { IconChevron } from "./icons";

export interface MenuOption<T extends string> {
  id: T;
  label: string;
  title?: string;
  // A line under the label that says what the choice does.
  description?: string;
}

interface Props<T extends string> {
  label: string;
  value: T;
  options: MenuOption<T>[];
  onChange: (id: T) => void;
  disabled?: boolean;
  title?: string;
}

let menuSeq = 0;

export function Menu<T extends string>({ label, value, options, onChange, disabled, title }: Props<T>) {
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const [id] = useState(() => `menu-${++menuSeq}`);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const refocus = useRef(false);
  const current = options.find((o) => o.id === value);

  // Focus moves in the same commit as the render that calls for it: a move
  // left for after the paint could land on a list that is already closing.
  useLayoutEffect(() => {
    if (open) {
      list.current?.querySelector<HTMLElement>(`[data-index="${active}"]`)?.focus();
    } else if (refocus.current) {
      refocus.current = false;
      button.current?.focus();
    }
  }, [open, active]);
  useEffect(() => {
    if (!open) return;
    const away = (e: MouseEvent) => root.current && !root.current.contains(e.target as Node) && setOpen(false);
    document.addEventListener("mousedown", away);
    return () => document.removeEventListener("mousedown", away);
  }, [open]);
  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);

  const show = (index: number) => {
    if (disabled || options.length === 0) return;
    setActive(Math.min(options.length - 1, Math.max(0, index)));
    setOpen(true);
  };
  const close = (focusButton: boolean) => {
    refocus.current = focusButton;
    setOpen(false);
  };
  const choose = (o: MenuOption<T>) => {
    close(true);
    if (o.id !== value) onChange(o.id);
  };
  const selectedIndex = Math.max(0, options.findIndex((o) => o.id === value));

  const onButtonKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp" || e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      show(e.key === "ArrowUp" && !open ? options.length - 1 : selectedIndex);
    }
  };
  const onListKey = (e: KeyboardEvent) => {
    const last = options.length - 1;
    switch (e.key) {
      case "ArrowDown":
        setActive((i) => (i >= last ? 0 : i + 1));
        break;
      case "ArrowUp":
        setActive((i) => (i <= 0 ? last : i - 1));
        break;
      case "Home":
        setActive(0);
        break;
      case "End":
        setActive(last);
        break;
      case "Enter":
      case " ":
        choose(options[active]);
        break;
      case "Escape":
        // The menu takes this Escape: it must not also stop a running turn.
        e.stopPropagation();
        close(true);
        break;
      case "Tab":
        close(false);
        return;
      default:
        return;
    }
    e.preventDefault();
  };

  return (
    <div class={`menu ${open ? "open" : ""}`} ref={root}>
      <button type="button" ref={button} class="menu-button" aria-label={label} title={title ?? current?.description} aria-haspopup="listbox" aria-expanded={open}
        aria-controls={open ? id : undefined} disabled={disabled} onKeyDown={onButtonKey} onClick={() => (open ? close(false) : show(selectedIndex))}>
        <span class="menu-value">{current?.label ?? label}</span>
        <IconChevron open />
      </button>
      {open ? (
        <ul class={`menu-list ${options.some((o) => o.description) ? "described" : ""}`} role="listbox" id={id} aria-label={label} ref={list} onKeyDown={onListKey}>
          {options.map((o, i) => (
            <li key={o.id} role="option" tabIndex={-1} data-index={i} aria-selected={o.id === value} title={o.title}
              aria-labelledby={o.description ? `${id}-${i}` : undefined} aria-describedby={o.description ? `${id}-${i}-d` : undefined}
              class={`${i === active ? "active" : ""} ${o.id === value ? "chosen" : ""} ${o.description ? "described" : ""}`}
              onMouseEnter={() => setActive(i)} onMouseDown={(e) => e.preventDefault()} onClick={() => choose(o)}>
              {o.description ? (
                <>
                  <span class="menu-label" id={`${id}-${i}`}>{o.label}</span>
                  <span class="menu-desc" id={`${id}-${i}-d`}>{o.description}</span>
                </>
              ) : o.label}
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}
