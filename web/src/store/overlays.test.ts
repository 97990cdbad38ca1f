import { beforeEach, describe, expect, it } from 'vitest';
import { usePaletteStore, useSettingsStore } from './overlays';

beforeEach(() => {
  usePaletteStore.setState(usePaletteStore.getInitialState(), true);
  useSettingsStore.setState(useSettingsStore.getInitialState(), true);
});

describe('overlay stores', () => {
  it('hands a pending settings tab out once', () => {
    useSettingsStore.getState().openOn('audio');
    expect(useSettingsStore.getState().open).toBe(true);
    expect(useSettingsStore.getState().consumePendingTab()).toBe('audio');
    expect(useSettingsStore.getState().consumePendingTab()).toBeNull();
  });

  it('moves from the palette to the Ask pane', () => {
    const palette = usePaletteStore.getState();
    palette.toggle();
    palette.ask('what next?');
    expect(usePaletteStore.getState()).toMatchObject({ open: false, askPrompt: 'what next?', askShowHistory: false });

    palette.toggle();
    palette.askHistory();
    expect(usePaletteStore.getState()).toMatchObject({ open: false, askPrompt: '', askShowHistory: true });
    palette.closeAsk();
    expect(usePaletteStore.getState()).toMatchObject({ askPrompt: null, askShowHistory: false });
  });
});
