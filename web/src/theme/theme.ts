import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';

export type Theme = 'dark' | 'light';

export const THEME_STORAGE_KEY = 'orvix-theme';

export function applyTheme(theme: Theme): void {
  document.documentElement.setAttribute('data-theme', theme);
}

// What the stored theme state says: "light" only when it says exactly that, "dark" otherwise
// (nothing stored, storage unreadable, text that is not JSON).
export function readStoredTheme(): Theme {
  try {
    const text = window.localStorage.getItem(THEME_STORAGE_KEY);
    if (text === null) return 'dark';
    const parsed = JSON.parse(text) as { state?: { theme?: unknown } } | null;
    return parsed?.state?.theme === 'light' ? 'light' : 'dark';
  } catch {
    return 'dark';
  }
}

// First step of every page's start, so that the first frame already has the stored theme.
export function applyStoredTheme(): void {
  applyTheme(readStoredTheme());
}

interface ThemeState {
  theme: Theme;
  setTheme(theme: Theme): void;
  toggleTheme(): void;
}

export const useThemeStore = create<ThemeState>()(
  persist(
    (set, get) => ({
      theme: 'dark',
      setTheme(theme) {
        applyTheme(theme);
        set({ theme });
      },
      toggleTheme() {
        const next: Theme = get().theme === 'dark' ? 'light' : 'dark';
        applyTheme(next);
        set({ theme: next });
      },
    }),
    {
      name: THEME_STORAGE_KEY,
      version: 0,
      storage: createJSONStorage(() => window.localStorage),
      partialize: (state) => ({ theme: state.theme }),
      onRehydrateStorage: () => (state) => {
        if (state) applyTheme(state.theme === 'light' ? 'light' : 'dark');
      },
    },
  ),
);
