import { useEffect, useRef, useState } from 'react';
import { api } from '../../api';
import { updater } from '../../host';
import { errorText } from '../../host/transport';
import { confirmDialog } from '../../lib/dialog';
import { getConsent, setConsent } from '../consent/usage';
import { ToggleSwitch } from './fields';
import { Glyph } from '../../lib/icons';

export type UpdateCheckState =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'up-to-date' }
  | { kind: 'available'; version: string }
  | { kind: 'installing' }
  | { kind: 'error'; message: string };

// Where the project lives. Like the update feed and the usage service, these stay under the
// reserved .invalid domain until the project's public pages exist.
const WEBSITE = 'https://orvix.invalid';
const REPOSITORY = 'https://code.orvix.invalid/orvix/orvix';
export const aboutLinks = {
  sponsor: `${REPOSITORY}/sponsor`,
  donate: `${WEBSITE}/donate`,
  website: WEBSITE,
  repository: REPOSITORY,
  license: `${REPOSITORY}/blob/main/LICENSE`,
  releases: `${REPOSITORY}/releases`,
};

const heading = 'text-[11px] font-medium uppercase tracking-wider text-ink-300';
const linkProps = { target: '_blank', rel: 'noopener noreferrer' } as const;

// Runs the manual check: asks before installing, and awaits the install so that a failed one
// shows as an error rather than a lasting "Installing…".
export async function runUpdateCheck(
  shownVersion: string,
  onState: (state: UpdateCheckState) => void,
  confirm: (message: string) => Promise<boolean> = (m) => confirmDialog(m, { confirmLabel: 'Install' }),
): Promise<void> {
  onState({ kind: 'checking' });
  try {
    const update = await updater.check();
    if (!update) {
      onState({ kind: 'up-to-date' });
      return;
    }
    onState({ kind: 'available', version: update.version });
    const agreed = await confirm(
      `Orvix ${update.version} is available (you're on ${shownVersion}). Download and install now? Orvix will relaunch automatically.`,
    );
    if (!agreed) {
      onState({ kind: 'idle' });
      return;
    }
    onState({ kind: 'installing' });
    await updater.downloadAndInstall();
  } catch (e) {
    onState({ kind: 'error', message: errorText(e) });
  }
}

export function AboutSection() {
  const [version, setVersion] = useState('dev');
  const [consent, setConsentShown] = useState(() => getConsent() === 'granted');
  const [check, setCheck] = useState<UpdateCheckState>({ kind: 'idle' });
  const setCheckSafe = useRef<(state: UpdateCheckState) => void>(() => {});

  useEffect(() => {
    let live = true;
    api
      .runtime()
      .then((info) => {
        if (live && info.version) setVersion(info.version);
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  // The section's state goes with it: a check still running when it goes reports to nothing.
  useEffect(() => {
    let live = true;
    setCheckSafe.current = (s) => {
      if (live) setCheck(s);
    };
    return () => {
      live = false;
    };
  }, []);

  const busy = check.kind === 'checking' || check.kind === 'installing';
  const buttonText =
    check.kind === 'checking' ? 'Checking…' : check.kind === 'installing' ? 'Installing…' : 'Check for updates';

  return (
    <div className="space-y-4 text-xs">
      <div className="space-y-1.5">
        <div className="text-sm font-medium text-ink-100">Orvix</div>
        <p className="leading-relaxed text-ink-400">
          The focus workspace that never forgets. Native, offline-first. Apache-2.0. Usage stats are
          opt-in, anonymous, and never include your content.
        </p>
        <div className="tnum text-ink-500">v{version} · © 2026 The Orvix authors</div>
      </div>

      <div className="space-y-1.5">
        <div className={heading}>Privacy</div>
        <ToggleSwitch
          label="Share anonymous usage stats (weekly)"
          checked={consent}
          onChange={(next) => {
            setConsent(next);
            setConsentShown(next);
          }}
        />
        <p className="text-[10px] leading-snug text-ink-500">
          When on, Orvix sends one anonymous ping per week: app version, OS, locale, and feature
          counts (e.g. “12 notes, 3 timers”). Never the contents of notes, tasks, or anything you
          type. Off = zero outbound calls except update checks.
        </p>
      </div>

      <div className="space-y-1.5">
        <div className={heading}>Updates</div>
        <div className="flex min-w-0 items-center gap-3">
          <button
            type="button"
            disabled={busy}
            onClick={() => void runUpdateCheck(version, (s) => setCheckSafe.current(s))}
            className="hairline shrink-0 rounded-md px-2.5 py-1 text-xs text-ink-200 hover:bg-ink-800 hover:text-ink-100 disabled:cursor-default disabled:opacity-50 disabled:hover:bg-transparent"
          >
            {buttonText}
          </button>
          {check.kind === 'up-to-date' && (
            <span className="text-ink-500">You're on the latest version.</span>
          )}
          {check.kind === 'available' && (
            <span className="text-accent-glow">{check.version} available.</span>
          )}
          {check.kind === 'error' && (
            <span className="min-w-0 truncate text-red-400" title={check.message}>
              Check failed — see Diagnostics.
            </span>
          )}
        </div>
        <p className="text-[10px] leading-snug text-ink-500">
          Updates are signed and verified locally. Snap and Microsoft Store builds update through
          their respective channels.
        </p>
      </div>

      <div className="space-y-1.5">
        <div className={heading}>Support development</div>
        <p className="leading-relaxed text-ink-400">
          Orvix is free and open-source and will stay that way. If it earns a place in your
          workflow, a sponsorship keeps it that way — it funds the Windows code-signing cert, CI
          minutes, and the cross-device sync infra on the roadmap.
        </p>
        <div className="flex gap-2 pt-0.5">
          <a
            href={aboutLinks.sponsor}
            {...linkProps}
            className="rounded-md bg-accent px-2.5 py-1 text-xs font-semibold text-ink-950 hover:bg-accent-glow"
          >
            <Glyph glyph="♥" /> Sponsor Orvix on its code host
          </a>
          <a
            href={aboutLinks.donate}
            {...linkProps}
            className="hairline rounded-md px-2.5 py-1 text-xs text-ink-200 hover:bg-ink-800 hover:text-ink-100"
          >
            One-time donation
          </a>
        </div>
      </div>

      <div className="space-y-1.5">
        <div className={heading}>Project</div>
        <ul className="space-y-1 text-ink-400">
          <li>
            <a href={aboutLinks.website} {...linkProps} className="hover:text-ink-100 hover:underline">
              {new URL(aboutLinks.website).host}
            </a>
            <span className="text-ink-500"> — website</span>
          </li>
          <li>
            <a href={aboutLinks.repository} {...linkProps} className="hover:text-ink-100 hover:underline">
              {aboutLinks.repository.replace(/^https?:\/\//, '')}
            </a>
            <span className="text-ink-500"> — source, issues, contributions welcome</span>
          </li>
          <li>
            <a href={aboutLinks.license} {...linkProps} className="hover:text-ink-100 hover:underline">
              Apache-2.0 license
            </a>
          </li>
          <li>
            <a href={aboutLinks.releases} {...linkProps} className="hover:text-ink-100 hover:underline">
              Release notes
            </a>
          </li>
        </ul>
      </div>

      <div className="border-t border-ink-700/60 pt-3 text-[10px] text-ink-500">
        Built with a WebKitGTK host, native C++20 and React. No analytics, no accounts, no cloud.
      </div>
    </div>
  );
}
