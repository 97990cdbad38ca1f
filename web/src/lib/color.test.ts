import { expect, it } from 'vitest';
import { hexToRgba } from './color';

it.each([
  ['#7c9cff', 0.5, 'rgba(124,156,255,0.5)'],
  ['E8B86D', 1, 'rgba(232,184,109,1)'],
  ['##7c9cff', 0.25, 'rgba(124,156,255,0.25)'],
  ['#abc', 0.3, 'rgba(124,156,255,0.3)'],
  ['#ff00zz', 0.9, 'rgba(124,156,255,0.9)'],
  ['#ff0000', 0, 'rgba(255,0,0,0)'],
])('hexToRgba(%j, %s) is %s', (color, alpha, text) => {
  expect(hexToRgba(color, alpha)).toBe(text);
});
