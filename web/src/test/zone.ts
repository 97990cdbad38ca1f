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
