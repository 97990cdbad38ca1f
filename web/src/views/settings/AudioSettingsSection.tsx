import { useShallow } from 'zustand/react/shallow';
import { logRejection } from '../../api';
import { useAppStore } from '../../store/app';
import { ambientOptions, completionSoundOptions } from './options';
import { SettingField, ToggleSwitch, buttonClass, choiceClass } from './fields';

const warn = logRejection('[settings]');

export function AudioSettingsSection() {
  const { audio, setSound, testAudio, setVolume, setMuted, setAmbient, setAmbientVolume } =
    useAppStore(
      useShallow((s) => ({
        audio: s.audio,
        setSound: s.setSound,
        testAudio: s.testAudio,
        setVolume: s.setVolume,
        setMuted: s.setMuted,
        setAmbient: s.setAmbient,
        setAmbientVolume: s.setAmbientVolume,
      })),
    );

  if (!audio) return <div className="text-xs text-ink-400">audio engine unavailable</div>;

  const shownVolume = audio.muted ? 0 : audio.volume;
  return (
    <div className="space-y-5">
      <SettingField
        label="Completion sound"
        help="Pick the ding that plays when a timer reaches zero. Selecting one plays a preview."
      >
        <div className="flex flex-wrap gap-1.5">
          {completionSoundOptions.map((o) => (
            <button
              key={o.id}
              type="button"
              title={o.hint}
              aria-pressed={audio.sound === o.id}
              className={choiceClass(audio.sound === o.id)}
              onClick={() => {
                setSound(o.id)
                  .then(() => testAudio())
                  .catch(() => {});
              }}
            >
              {o.label}
            </button>
          ))}
        </div>
      </SettingField>

      <SettingField label="Completion ding volume" help="Plays when a timer reaches zero.">
        <div className="flex items-center gap-3">
          <input
            type="range"
            aria-label="Completion ding volume"
            min={0}
            max={1}
            step={0.05}
            value={shownVolume}
            disabled={audio.muted}
            onChange={(e) => setVolume(Number(e.target.value)).catch(() => {})}
            className="h-1 flex-1 cursor-pointer accent-[rgb(var(--accent))] disabled:cursor-default disabled:opacity-40"
          />
          <span className="tnum w-10 text-right font-mono text-[11px] text-ink-300">
            {Math.round(shownVolume * 100)}%
          </span>
        </div>
      </SettingField>

      <div className="flex items-center justify-between">
        <ToggleSwitch
          label="Muted"
          checked={audio.muted}
          onChange={(next) => setMuted(next).catch(() => {})}
        />
        <button type="button" className={buttonClass} onClick={() => testAudio().catch(warn)}>
          Play test ding
        </button>
      </div>

      <SettingField
        label="Ambient noise"
        help="Procedurally generated background hiss. Survives app restart only if you press Play again — Orvix doesn't auto-resume on boot."
      >
        <div className="flex flex-wrap gap-1.5">
          <button
            type="button"
            aria-pressed={audio.ambient === null}
            className={choiceClass(audio.ambient === null)}
            onClick={() => setAmbient(null).catch(() => {})}
          >
            Off
          </button>
          {ambientOptions.map((o) => (
            <button
              key={o.id}
              type="button"
              title={o.hint}
              aria-pressed={audio.ambient === o.id}
              className={choiceClass(audio.ambient === o.id)}
              onClick={() => setAmbient(o.id).catch(() => {})}
            >
              {o.label}
            </button>
          ))}
        </div>
        <div className="flex items-center gap-3 pt-1">
          <span className="text-[11px] text-ink-400">volume</span>
          <input
            type="range"
            aria-label="Ambient volume"
            min={0}
            max={1}
            step={0.02}
            value={audio.ambient_volume}
            onChange={(e) => setAmbientVolume(Number(e.target.value)).catch(() => {})}
            className="h-1 flex-1 cursor-pointer accent-[rgb(var(--accent))]"
          />
          <span className="tnum w-10 text-right font-mono text-[11px] text-ink-300">
            {Math.round(audio.ambient_volume * 100)}%
          </span>
        </div>
      </SettingField>

      {!audio.available && (
        <div className="text-[11px] text-amber-400">
          Host audio device not detected. Ambient + ding will be no-ops until audio is available.
        </div>
      )}
    </div>
  );
}
