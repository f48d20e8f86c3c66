// Small line icons drawn for the interface (24-unit grid, currentColor).
import type { JSX } from "preact";

function Icon(props: { d: string; size?: number; title?: string } & JSX.SVGAttributes<SVGSVGElement>) {
  const { d, size = 16, title, ...rest } = props;
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8"
      stroke-linecap="round" stroke-linejoin="round" aria-hidden={title ? undefined : "true"} role={title ? "img" : undefined} {...rest}>
      {title ? <title>{title}</title> : null}
      <path d={d} />
    </svg>
  );
}

export const IconPlus = () => <Icon d="M12 5v14M5 12h14" />;
export const IconFolder = () => <Icon d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" />;
export const IconChevron = ({ open }: { open: boolean }) => (
  <Icon d={open ? "M6 9l6 6 6-6" : "M9 6l6 6-6 6"} size={14} />
);
export const IconPin = () => <Icon d="M9 4h6l-1 6 3 3H7l3-3zM12 13v7" size={14} />;
export const IconSidebar = () => <Icon d="M4 5h16v14H4zM9 5v14" />;
export const IconSun = () => <Icon d="M12 4V2M12 22v-2M4 12H2M22 12h-2M5.6 5.6 4.2 4.2M19.8 19.8l-1.4-1.4M5.6 18.4l-1.4 1.4M19.8 4.2l-1.4 1.4M12 8a4 4 0 1 0 0 8 4 4 0 0 0 0-8z" />;
export const IconMoon = () => <Icon d="M20 14.5A8 8 0 0 1 9.5 4a8 8 0 1 0 10.5 10.5z" />;
export const IconSend = () => <Icon d="M5 12h14M13 6l6 6-6 6" />;
export const IconStop = () => <Icon d="M7 7h10v10H7z" />;
export const IconCopy = () => <Icon d="M9 9h10v10H9zM5 15V5h10" size={14} />;
export const IconFile = () => <Icon d="M6 3h8l4 4v14H6zM14 3v4h4" size={14} />;
export const IconSearch = () => <Icon d="M11 4a7 7 0 1 0 0 14 7 7 0 0 0 0-14zM20 20l-4-4" />;
export const IconClose = () => <Icon d="M6 6l12 12M18 6 6 18" />;
export const IconAgents = () => <Icon d="M8 11a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM16 11a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM3 20a5 5 0 0 1 10 0M11 20a5 5 0 0 1 10 0" />;
export const IconSkill = () => <Icon d="M12 3l2.5 5.5L20 9l-4 4 1 6-5-3-5 3 1-6-4-4 5.5-.5z" size={14} />;
export const IconGear = () => (
  <Icon d="M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6zM19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z" />
);
export const IconCloud = () => <Icon d="M7 18a4 4 0 0 1-.5-7.97A6 6 0 0 1 18 9a4.5 4.5 0 0 1-.5 9z" />;
