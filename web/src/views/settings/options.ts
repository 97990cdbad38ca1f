import type { AmbientKind, CompletionSound } from '../../api';
import type { SettingsTab } from '../../store/overlays';

export const settingsTabs: { id: SettingsTab; label: string }[] = [
  { id: 'ai', label: 'Orvix AI' },
  { id: 'timers', label: 'Timers' },
  { id: 'audio', label: 'Audio' },
  { id: 'focus', label: 'Focus' },
  { id: 'diag', label: 'Diagnostics' },
  { id: 'about', label: 'About' },
];

export function isSettingsTab(tab: unknown): tab is SettingsTab {
  return settingsTabs.some((t) => t.id === tab);
}

export const completionSoundOptions: { id: CompletionSound; label: string; hint: string }[] = [
  { id: 'classic', label: 'Classic', hint: 'two-note ding — the original' },
  { id: 'chime', label: 'Chime', hint: 'ascending triad — bright, celebratory' },
  { id: 'bell', label: 'Bell', hint: 'struck bell with a long decay' },
  { id: 'beep', label: 'Beep', hint: 'crisp double-beep — cuts through noise' },
  { id: 'soft', label: 'Soft', hint: 'single mellow tone — unobtrusive' },
];

export const ambientOptions: { id: AmbientKind; label: string; hint: string }[] = [
  { id: 'pink', label: 'Pink', hint: 'balanced, warm — best for focus' },
  { id: 'brown', label: 'Brown', hint: 'deeper, rumbling — masks low freq noise' },
  { id: 'white', label: 'White', hint: 'flat spectrum — harsher, calibration only' },
];

export const DEFAULT_ENDPOINT = 'http://127.0.0.1:11434';

// The durations field: comma-separated pieces, each read for its leading base-10 integer
// ("25m" → 25, "2.5" → 2, "abc" → nothing); values above 0 are kept in the typed order.
export function parsePresets(text: string): number[] {
  const out: number[] = [];
  for (const piece of text.split(',')) {
    const value = Number.parseInt(piece.trim(), 10);
    if (Number.isFinite(value) && value > 0) out.push(value);
  }
  return out;
}
