import { expect, it } from 'vitest';
import { quickStep, totalText } from './habitRows';

it.each([
  ['count', null, 1],
  ['count', 40, 1],
  ['amount', 10, 3], // 2.5 rounds up
  ['amount', 6, 2], // 1.5 rounds up
  ['amount', 20, 5],
  ['amount', 2, 1],
  ['amount', 0, 1],
  ['amount', null, 1],
] as const)('one click on a %s habit with target %s adds %s', (kind, target, step) => {
  expect(quickStep({ kind, target })).toBe(step);
});

it.each([
  [0, '0'],
  [12, '12'],
  [2.5, '2.5'],
  [0.1 + 0.2, '0.3'],
])('a total of %s reads %s', (value, text) => {
  expect(totalText(value)).toBe(text);
});
