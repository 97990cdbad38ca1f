// Pins the time zone of the test process for one test (Node reads TZ again whenever it changes);
// the zone in force before is put back after each test.
import { afterEach } from 'vitest';

const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } })
  .process.env;

export function useTimeZone(): (zone: string) => void {
  const before = env.TZ;
  afterEach(() => {
    if (before === undefined) delete env.TZ;
    else env.TZ = before;
  });
  return (zone) => {
    env.TZ = zone;
  };
}

// A local time (month from 1) of any year, in milliseconds: the Date constructor alone reads the
// years 0 to 99 as 1900 to 1999.
export function localTime(y: number, m: number, d: number, h: number, mi: number): number {
  const t = new Date(2000, m - 1, d, h, mi);
  t.setFullYear(y, m - 1, d);
  return t.getTime();
}
