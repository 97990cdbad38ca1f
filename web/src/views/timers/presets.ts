// The stage's fixed quick-start timers, in display order.
export interface StagePreset {
  label: string;
  ms: number;
  color: string;
}

const minutes = (n: number) => n * 60_000;

export const stagePresets: readonly StagePreset[] = [
  { label: '25m Focus', ms: minutes(25), color: '#7c9cff' },
  { label: '50m Deep', ms: minutes(50), color: '#a8bdff' },
  { label: '90m Deep Work', ms: minutes(90), color: '#e8b86d' },
  { label: '5m Break', ms: minutes(5), color: '#7dd6a8' },
  { label: '8m Tea', ms: minutes(8), color: '#7dd6a8' },
];
