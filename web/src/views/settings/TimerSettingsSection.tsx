import { useEffect, useState } from 'react';
import { settingsApi } from '../../api';
import { errorText } from '../../host/transport';
import type { SectionProps } from './AiSettingsSection';
import { parsePresets } from './options';
import { SaveStatus, SettingField, blurOnEnter, monoInputClass } from './fields';

export function TimerSettingsSection({ settings, onSettings }: SectionProps) {
  const joined = settings.timer_presets_min.join(', ');
  const [text, setText] = useState(joined);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => setText(joined), [joined]);

  const save = async () => {
    const presets = parsePresets(text);
    if (presets.length === 0) {
      setError('at least one positive number required');
      return;
    }
    setSaving(true);
    setError(null);
    try {
      const stored = await settingsApi.setTimerPresets(presets);
      onSettings({ ...settings, timer_presets_min: stored });
      setText(stored.join(', '));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="space-y-3">
      <SettingField
        label="Default timer durations (minutes)"
        help="Comma-separated list, shown as quick presets when creating a timer. Auto-sorted + deduped on save."
      >
        <input
          aria-label="Default timer durations (minutes)"
          className={monoInputClass}
          spellCheck={false}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onBlur={() => void save()}
          onKeyDown={blurOnEnter}
        />
        <SaveStatus saving={saving} error={error} />
      </SettingField>
      <div className="flex flex-wrap gap-1.5" aria-label="Stored presets">
        {settings.timer_presets_min.map((m) => (
          <span
            key={m}
            className="tnum rounded-md border border-ink-700 bg-ink-800/70 px-2 py-0.5 font-mono text-[11px] text-ink-200"
          >
            {m}m
          </span>
        ))}
      </div>
    </div>
  );
}
