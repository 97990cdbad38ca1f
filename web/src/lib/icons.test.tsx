import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { shownText } from '../test/icons';
import { Glyph, Icon, iconNames, withGlyphs } from './icons';

afterEach(cleanup);

describe('Icon', () => {
  it.each(iconNames)('%s is a shape in the text colour, as large as the text, hidden without a label', (name) => {
    const { container } = render(<Icon name={name} />);
    const svg = container.querySelector('svg')!;
    expect(svg.getAttribute('data-icon')).toBe(name);
    expect([svg.getAttribute('viewBox'), svg.getAttribute('width'), svg.getAttribute('height')]).toEqual(['0 0 16 16', '1em', '1em']);
    expect(svg.getAttribute('stroke')).toBe('currentColor');
    expect(svg.getAttribute('aria-hidden')).toBe('true');
    expect(svg.querySelectorAll('path, circle, rect, ellipse').length).toBeGreaterThan(0);
    // A filled part takes the text colour as well.
    for (const part of svg.querySelectorAll('[fill]')) expect(['currentColor', 'none']).toContain(part.getAttribute('fill'));
    expect(svg.textContent).toBe('');
  });

  it('takes a size in pixels and a text alternative', () => {
    render(<Icon name="trash" size={13} label="Delete" />);
    const svg = screen.getByRole('img', { name: 'Delete' });
    expect([svg.getAttribute('width'), svg.getAttribute('height'), svg.getAttribute('aria-hidden')]).toEqual(['13', '13', null]);
  });
});

describe('Glyph', () => {
  it.each<[string, string]>([
    ['🔔', '[bell]'],
    ['📌', '[pushpin]'],
    ['⏸', '[pause]'],
    ['✕', '[cross]'],
    ['✗', '[cross]'],
    ['+', '+'],
    ['?', '?'],
  ])('%s shows as %s', (glyph, shown) => {
    const { container } = render(<Glyph glyph={glyph} />);
    expect(shownText(container)).toBe(shown);
  });

  it('keeps the glyph in the name of the control it stands in', () => {
    render(
      <button type="button">
        <Glyph glyph="✓" /> Done
      </button>,
    );
    expect(screen.getByRole('button', { name: '✓ Done' })).toBeTruthy();
  });
});

describe('withGlyphs', () => {
  it.each<[string, string]>([
    ['Toggle the ☼ / ☾ button in the top bar.', 'Toggle the [sun] / [moon] button in the top bar.'],
    ['Drag the ⋮⋮ handle → done', 'Drag the ⋮⋮ handle → done'],
    ['🔔🔇', '[bell][speaker-muted]'],
    ['', ''],
  ])('%j', (text, shown) => {
    const { container } = render(<p>{withGlyphs(text)}</p>);
    expect(shownText(container)).toBe(shown);
  });
});
