// The program's icons, drawn as inline SVG in the current text colour, so that none depends on
// the fonts a machine has installed (emoji and symbol glyphs show as empty boxes where no font
// holds them). Each icon is one shape on a 16 × 16 grid; by default it is as large as the text
// around it (1em), as the glyph it stands for was.
//
// The views name an icon either by its name (`<Icon name="bell" />`) or by the glyph it stands
// for (`<Glyph glyph="🔔" />`), which keeps the glyph as the icon's text alternative, so that a
// control whose name held the glyph ("✓ Done") keeps that name. A glyph without a drawing here
// ("+", "?") is shown as text.
import { Fragment, type ReactNode } from 'react';

const FILL = { fill: 'currentColor', stroke: 'none' } as const;

const shapes = {
  sparkle: <path {...FILL} d="M8 1.2c.55 3.9 2.9 6.25 6.8 6.8-3.9.55-6.25 2.9-6.8 6.8-.55-3.9-2.9-6.25-6.8-6.8 3.9-.55 6.25-2.9 6.8-6.8z" />,
  check: <path d="M3 8.6l3.1 3.1L13 4.6" />,
  cross: <path d="M4 4l8 8M12 4l-8 8" />,
  sun: (
    <>
      <circle cx="8" cy="8" r="2.9" />
      <path d="M8 1.3v1.6M8 13.1v1.6M1.3 8h1.6M13.1 8h1.6M3.26 3.26l1.13 1.13M11.61 11.61l1.13 1.13M3.26 12.74l1.13-1.13M11.61 4.39l1.13-1.13" />
    </>
  ),
  moon: <path d="M13.6 9.6A5.9 5.9 0 1 1 6.4 2.4a4.6 4.6 0 0 0 7.2 7.2z" />,
  gear: (
    <>
      <path
        strokeWidth={1.3}
        d="M13.06 6.79L14.92 6.96L14.92 9.04L13.06 9.21L12.43 10.72L13.63 12.16L12.16 13.63L10.72 12.43L9.21 13.06L9.04 14.92L6.96 14.92L6.79 13.06L5.28 12.43L3.84 13.63L2.37 12.16L3.57 10.72L2.94 9.21L1.08 9.04L1.08 6.96L2.94 6.79L3.57 5.28L2.37 3.84L3.84 2.37L5.28 3.57L6.79 2.94L6.96 1.08L9.04 1.08L9.21 2.94L10.72 3.57L12.16 2.37L13.63 3.84L12.43 5.28Z"
      />
      <circle cx="8" cy="8" r="2.1" strokeWidth={1.3} />
    </>
  ),
  bell: (
    <>
      <path d="M4 11.2V7.4a4 4 0 0 1 8 0v3.8l1.3 1.4H2.7z" />
      <path d="M6.6 14.2a1.5 1.5 0 0 0 2.8 0" />
      <path d="M8 1.6v1.4" />
    </>
  ),
  'speaker-muted': (
    <>
      <path d="M2.2 6h2.6l3.6-3.2v10.4L4.8 10H2.2z" />
      <path d="M11 6.2l3.6 3.6M14.6 6.2L11 9.8" />
    </>
  ),
  // A pushpin stuck in, leaning (the pinned state) ...
  pushpin: (
    <g transform="rotate(40 8 8)">
      <path d="M5.2 1.8h5.6" />
      <path d="M6.4 1.8l-.3 4.6-2.3 2.4h8.4l-2.3-2.4-.3-4.6" />
      <path d="M8 8.8v5.6" />
    </g>
  ),
  // ... and a round map pin standing up (the unpinned one).
  'round-pin': (
    <>
      <path d="M8 14.6s4.6-4.4 4.6-8.1a4.6 4.6 0 0 0-9.2 0c0 3.7 4.6 8.1 4.6 8.1z" />
      <circle cx="8" cy="6.4" r="1.7" {...FILL} />
    </>
  ),
  pause: (
    <>
      <rect x="3.6" y="2.8" width="2.9" height="10.4" rx=".6" {...FILL} />
      <rect x="9.5" y="2.8" width="2.9" height="10.4" rx=".6" {...FILL} />
    </>
  ),
  play: <path {...FILL} d="M4.6 2.6v10.8a.6.6 0 0 0 .9.5l8.4-5.4a.6.6 0 0 0 0-1L5.5 2.1a.6.6 0 0 0-.9.5z" />,
  // A circular arrow turning left (anticlockwise) and its mirror image.
  'rotate-left': (
    <>
      <path d="M3 8a5 5 0 1 0 1.6-3.7" />
      <path d="M3 2.5v2.8h2.8" />
    </>
  ),
  'rotate-right': (
    <>
      <path d="M13 8a5 5 0 1 1-1.6-3.7" />
      <path d="M13 2.5v2.8h-2.8" />
    </>
  ),
  stopwatch: (
    <>
      <circle cx="8" cy="9.2" r="5.2" />
      <path d="M6.4 1.6h3.2M8 1.6V4M8 9.2V6.6M12.2 4.6l.9-.9" />
    </>
  ),
  circle: <circle cx="8" cy="8" r="5" />,
  'circle-slash': (
    <>
      <circle cx="8" cy="8" r="5.6" />
      <path d="M4.05 11.95l7.9-7.9" />
    </>
  ),
  pencil: (
    <>
      <path d="M10.8 2.4l2.8 2.8-8 8H2.8v-2.8z" />
      <path d="M9.2 4l2.8 2.8" />
    </>
  ),
  diamond: <path {...FILL} d="M8 1.8l6.2 6.2L8 14.2 1.8 8z" />,
  // A window with a shadow: the floating widgets.
  'shadowed-square': (
    <>
      <rect x="2.2" y="2.2" width="9.4" height="9.4" rx="1" />
      <path d="M13.8 4.6v9.2H4.6" />
    </>
  ),
  waves: <path d="M1.8 6.2c1.55-1.6 2.65-1.6 4.2 0s2.65 1.6 4.2 0 2.65-1.6 4.2 0M1.8 10.6c1.55-1.6 2.65-1.6 4.2 0s2.65 1.6 4.2 0 2.65-1.6 4.2 0" />,
  'square-in-square': (
    <>
      <rect x="2" y="2" width="12" height="12" rx="1.4" />
      <rect x="5.2" y="5.2" width="5.6" height="5.6" rx=".5" {...FILL} />
    </>
  ),
  note: (
    <>
      <ellipse cx="5.6" cy="12" rx="2.5" ry="1.9" transform="rotate(-20 5.6 12)" {...FILL} />
      <path d="M7.9 11.6V2.2c.6 1.9 2.3 2.6 3.6 3.4 1 .7 1.3 1.8.9 3" />
    </>
  ),
  // An upward arrow over a bar (caps lock): the update check.
  'arrow-up-bar': (
    <>
      <path d="M8 1.8l5.2 5.4h-2.8v3.2H5.6V7.2H2.8z" />
      <path d="M5.6 13.6h4.8" />
    </>
  ),
  // Erase to the left (the backspace key): the data reset.
  erase: (
    <>
      <path d="M5.6 3.2h8.2v9.6H5.6L1.6 8z" />
      <path d="M8 6l3.4 4M11.4 6L8 10" />
    </>
  ),
  warning: (
    <>
      <path d="M8 1.9l6.6 11.6H1.4z" />
      <path d="M8 6.3v3.3" />
      <circle cx="8" cy="11.7" r=".85" {...FILL} />
    </>
  ),
  heart: <path {...FILL} d="M8 14s-6.2-3.7-6.2-8.3A3.3 3.3 0 0 1 8 4.2a3.3 3.3 0 0 1 6.2 1.5C14.2 10.3 8 14 8 14z" />,
  command: (
    <path
      strokeWidth={1.3}
      d="M6 6V4.3a1.7 1.7 0 1 0-1.7 1.7H6zm0 0h4m-4 0v4m4-4V4.3a1.7 1.7 0 1 1 1.7 1.7H10zm0 0v4m0 0h1.7a1.7 1.7 0 1 1-1.7 1.7V10zm0 0H6m0 0v1.7A1.7 1.7 0 1 1 4.3 10H6z"
    />
  ),
  trash: (
    <>
      <path d="M2.5 4h11" />
      <path d="M6 4V2.6h4V4" />
      <path d="M3.8 4l.7 9.2a1 1 0 0 0 1 .9h5a1 1 0 0 0 1-.9l.7-9.2" />
      <path d="M6.7 6.8v4.6M9.3 6.8v4.6" />
    </>
  ),
  chevron: <path d="M4 6l4 4 4-4" />,
} satisfies Record<string, ReactNode>;

export type IconName = keyof typeof shapes;

export const iconNames = Object.keys(shapes) as IconName[];

// The glyphs the views name and the icon drawn for each.
export const glyphIcons: Readonly<Record<string, IconName>> = {
  '✦': 'sparkle',
  '✓': 'check',
  '✕': 'cross',
  '✗': 'cross',
  '☼': 'sun',
  '☾': 'moon',
  '⚙': 'gear',
  '🔔': 'bell',
  '🔇': 'speaker-muted',
  '📌': 'pushpin',
  '📍': 'round-pin',
  '⏸': 'pause',
  '▶': 'play',
  '↺': 'rotate-left',
  '↻': 'rotate-right',
  '⟳': 'rotate-right',
  '⏱': 'stopwatch',
  '○': 'circle',
  '⊘': 'circle-slash',
  '✎': 'pencil',
  '◆': 'diamond',
  '❑': 'shadowed-square',
  '♒': 'waves',
  '▣': 'square-in-square',
  '♪': 'note',
  '⇪': 'arrow-up-bar',
  '⌫': 'erase',
  '⚠': 'warning',
  '♥': 'heart',
  '⌘': 'command',
};

export interface IconProps {
  name: IconName;
  // Width and height in pixels; the size of the surrounding text when not given.
  size?: number;
  // The text alternative; without one the icon is hidden from assistive technology (the control
  // around it carries the name).
  label?: string;
  className?: string;
}

export function Icon({ name, size, label, className = '' }: IconProps) {
  const extent = size ?? '1em';
  return (
    <svg
      data-icon={name}
      width={extent}
      height={extent}
      viewBox="0 0 16 16"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.6}
      strokeLinecap="round"
      strokeLinejoin="round"
      focusable="false"
      {...(label === undefined ? { 'aria-hidden': true } : { role: 'img', 'aria-label': label })}
      className={`inline-block shrink-0 ${className}`}
      style={{ verticalAlign: '-0.125em' }}
    >
      {shapes[name]}
    </svg>
  );
}

// The icon drawn for `glyph`, labelled with the glyph; the glyph itself as text when none is.
export function Glyph({ glyph, className }: { glyph: string; className?: string }) {
  const name = glyphIcons[glyph];
  if (name === undefined) return <>{glyph}</>;
  return <Icon name={name} label={glyph} className={className} />;
}

const anyGlyph = new RegExp(`(${Object.keys(glyphIcons).join('|')})`, 'u');

// A text with each glyph that has an icon drawn in its place (for prose that names a control by
// its glyph, like the quick tour's "Toggle the ☼ / ☾ button").
export function withGlyphs(text: string): ReactNode {
  const parts = text.split(anyGlyph);
  if (parts.length === 1) return text;
  return parts.map((part, i) => (i % 2 === 1 ? <Glyph key={i} glyph={part} /> : <Fragment key={i}>{part}</Fragment>));
}
