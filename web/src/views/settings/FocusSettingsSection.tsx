import { useShallow } from 'zustand/react/shallow';
import { useAppStore } from '../../store/app';
import { ToggleSwitch } from './fields';

export function FocusSettingsSection() {
  const { focus, setDnd } = useAppStore(useShallow((s) => ({ focus: s.focus, setDnd: s.setDnd })));
  if (!focus) return <div className="text-xs text-ink-400">focus state unavailable</div>;
  if (!focus.supported) {
    return (
      <p className="text-xs leading-relaxed text-ink-300">
        Do Not Disturb integration isn't available on this platform yet. On Linux this requires a
        desktop portal that exposes the focus state; Orvix will pick it up automatically once
        present.
      </p>
    );
  }
  return (
    <div className="space-y-1.5">
      <ToggleSwitch
        label="Do Not Disturb"
        checked={focus.dnd === true}
        onChange={(next) => setDnd(next).catch(() => {})}
      />
      <p className="text-[10px] text-ink-500">
        Toggles your system focus state. Orvix also flips this automatically when a focus timer
        starts (if configured).
      </p>
    </div>
  );
}
