// How a rendered note draws its task-list boxes and table cells, as the page's style sheet makes
// them: read in the page, in the theme given.
import type { Page } from 'playwright-core';
import { expect } from 'vitest';

export const TASKS_AND_TABLE = '- [ ] open\n- [x] done\n\n| a | b |\n|---|---|\n| 1 | 2 |';

export interface Looks {
  open: { appearance: string; background: string; tick: boolean; border: number; bullet: string };
  done: { tick: boolean; bullet: string };
  cell: { border: number; padding: number };
}

export function renderedLooks(page: Page, selector: string, theme: 'dark' | 'light'): Promise<Looks> {
  return page.evaluate(
    ([box, name]) => {
      document.documentElement.setAttribute('data-theme', name);
      const root = document.querySelector(box);
      const at = (css: string) => {
        const found = root?.querySelector(css);
        if (!found) throw new Error(`no ${css} in ${box}`);
        return found;
      };
      const style = (css: string) => getComputedStyle(at(css));
      const open = style('input[type="checkbox"]:not(:checked)');
      const done = style('input[type="checkbox"]:checked');
      const bullet = (css: string) => getComputedStyle(at(css).closest('li') as Element).listStyleType;
      const cell = style('td');
      return {
        open: {
          appearance: open.appearance,
          background: open.backgroundColor,
          tick: open.backgroundImage.includes('svg'),
          border: parseFloat(open.borderTopWidth),
          bullet: bullet('input:not(:checked)'),
        },
        done: { tick: done.backgroundImage.includes('svg'), bullet: bullet('input:checked') },
        cell: { border: parseFloat(cell.borderTopWidth), padding: parseFloat(cell.paddingLeft) },
      };
    },
    [selector, theme] as const,
  );
}

// What both windows show: an empty box for an open task, a ticked one for a finished task, no
// bullet beside either, and table cells with a border and room around their text.
export function expectReadableLooks(looks: Looks): void {
  expect(looks.open).toEqual({ appearance: 'none', background: 'rgba(0, 0, 0, 0)', tick: false, border: expect.any(Number), bullet: 'none' });
  expect(looks.open.border).toBeGreaterThanOrEqual(1);
  expect(looks.done).toEqual({ tick: true, bullet: 'none' });
  expect(looks.cell.border).toBeGreaterThanOrEqual(1);
  expect(looks.cell.padding).toBeGreaterThanOrEqual(6);
}
