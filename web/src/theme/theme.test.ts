import { afterEach, describe, expect, it, vi } from 'vitest';
import { applyStoredTheme, THEME_STORAGE_KEY, useThemeStore } from './theme';

afterEach(() => {
  window.localStorage.clear();
  document.documentElement.removeAttribute('data-theme');
});

describe('applyStoredTheme', () => {
  it.each([
    ['nothing stored', null, 'dark'],
    ['a stored light theme', '{"state":{"theme":"light"},"version":0}', 'light'],
    ['a stored dark theme', '{"state":{"theme":"dark"},"version":0}', 'dark'],
    ['another value', '{"state":{"theme":"Light"},"version":0}', 'dark'],
    ['no state', '{"version":0}', 'dark'],
    ['JSON null', 'null', 'dark'],
    ['text that is not JSON', 'light', 'dark'],
  ])('with %s sets data-theme %j', (_, stored, theme) => {
    if (stored !== null) window.localStorage.setItem(THEME_STORAGE_KEY, stored);
    document.documentElement.setAttribute('data-theme', 'unset');
    applyStoredTheme();
    expect(document.documentElement.getAttribute('data-theme')).toBe(theme);
  });

  it('falls back to dark when storage cannot be read', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    applyStoredTheme();
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
  });
});

describe('useThemeStore', () => {
  it('applies and stores each change', () => {
    useThemeStore.getState().toggleTheme();
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(JSON.parse(window.localStorage.getItem(THEME_STORAGE_KEY)!)).toEqual({
      state: { theme: 'light' },
      version: 0,
    });
    useThemeStore.getState().setTheme('dark');
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(JSON.parse(window.localStorage.getItem(THEME_STORAGE_KEY)!).state.theme).toBe('dark');
  });
});
