import { expect, it } from 'vitest';
import { formatDuration } from './format';

it.each([
  [0, '00:00'],
  [1, '00:01'],
  [59_001, '01:00'],
  [1_500_000, '25:00'],
  [3_599_001, '1:00:00'],
  [5_400_000, '1:30:00'],
  [3_909_000, '1:05:09'],
  [43_200_000, '12:00:00'],
  [-5, '00:00'],
  [Number.NaN, '00:00'],
])('formatDuration(%d) is %s', (ms, text) => {
  expect(formatDuration(ms)).toBe(text);
});
