// Small stores that only open and close the main window's overlays.
import { create } from 'zustand';

export type SettingsTab = 'ai' | 'timers' | 'audio' | 'focus' | 'diag' | 'about';

interface PaletteState {
  open: boolean;
  // The Ask pane is open while this is not null.
  askPrompt: string | null;
  askShowHistory: boolean;
  set(open: boolean): void;
  toggle(): void;
  ask(prompt: string): void;
  askHistory(): void;
  closeAsk(): void;
}

export const usePaletteStore = create<PaletteState>()((set) => ({
  open: false,
  askPrompt: null,
  askShowHistory: false,
  set: (open) => set({ open }),
  toggle: () => set((s) => ({ open: !s.open })),
  ask: (prompt) => set({ open: false, askPrompt: prompt, askShowHistory: false }),
  askHistory: () => set({ open: false, askPrompt: '', askShowHistory: true }),
  closeAsk: () => set({ askPrompt: null, askShowHistory: false }),
}));

interface SettingsState {
  open: boolean;
  pendingTab: SettingsTab | null;
  setOpen(open: boolean): void;
  openOn(tab: SettingsTab): void;
  consumePendingTab(): SettingsTab | null;
  toggle(): void;
}

export const useSettingsStore = create<SettingsState>()((set, get) => ({
  open: false,
  pendingTab: null,
  setOpen: (open) => set({ open }),
  openOn: (tab) => set({ open: true, pendingTab: tab }),
  consumePendingTab() {
    const tab = get().pendingTab;
    if (tab !== null) set({ pendingTab: null });
    return tab;
  },
  toggle: () => set((s) => ({ open: !s.open })),
}));

interface HabitsPaneState {
  open: boolean;
  show(): void;
  hide(): void;
  toggle(): void;
}

export const useHabitsPaneStore = create<HabitsPaneState>()((set) => ({
  open: false,
  show: () => set({ open: true }),
  hide: () => set({ open: false }),
  toggle: () => set((s) => ({ open: !s.open })),
}));

interface TourState {
  open: boolean;
  show(): void;
  hide(): void;
}

export const useTourStore = create<TourState>()((set) => ({
  open: false,
  show: () => set({ open: true }),
  hide: () => set({ open: false }),
}));
