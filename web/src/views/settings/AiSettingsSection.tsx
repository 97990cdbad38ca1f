import { useEffect, useState } from 'react';
import { aiApi, settingsApi } from '../../api';
import type { SettingsView } from '../../api';
import { errorText } from '../../host/transport';
import { DEFAULT_ENDPOINT } from './options';
import { SaveStatus, SettingField, blurOnEnter, monoInputClass } from './fields';

export interface SectionProps {
  settings: SettingsView;
  onSettings: (next: SettingsView) => void;
}

export function AiSettingsSection({ settings, onSettings }: SectionProps) {
  const [endpoint, setEndpoint] = useState(settings.ai_endpoint);
  const [endpointSaving, setEndpointSaving] = useState(false);
  const [endpointError, setEndpointError] = useState<string | null>(null);
  const [model, setModel] = useState(settings.ai_model);
  const [modelSaving, setModelSaving] = useState(false);

  useEffect(() => setEndpoint(settings.ai_endpoint), [settings.ai_endpoint]);
  useEffect(() => setModel(settings.ai_model), [settings.ai_model]);

  const saveEndpoint = async () => {
    if (endpoint === settings.ai_endpoint) return;
    setEndpointSaving(true);
    setEndpointError(null);
    try {
      const stored = await aiApi.setEndpoint(endpoint);
      const fresh = await settingsApi.get();
      onSettings({ ...fresh, ai_endpoint: stored.endpoint });
      setEndpoint(stored.endpoint);
    } catch (e) {
      setEndpointError(errorText(e));
      setEndpoint(settings.ai_endpoint);
    } finally {
      setEndpointSaving(false);
    }
  };

  const saveModel = async (name: string) => {
    const trimmed = name.trim();
    if (trimmed === '' || trimmed === settings.ai_model) return;
    setModelSaving(true);
    try {
      const stored = await aiApi.setModel(trimmed);
      onSettings({ ...settings, ai_model: stored.model });
    } catch {
      // The typed name stays; nothing is shown.
    } finally {
      setModelSaving(false);
    }
  };

  const installed = settings.installed_models;
  return (
    <div className="space-y-5">
      <SettingField
        label="Ollama endpoint"
        help={`Base URL of your local LLM sidecar. Default ${DEFAULT_ENDPOINT}.`}
      >
        <input
          aria-label="Ollama endpoint"
          className={monoInputClass}
          spellCheck={false}
          value={endpoint}
          onChange={(e) => setEndpoint(e.target.value)}
          onBlur={() => void saveEndpoint()}
          onKeyDown={blurOnEnter}
        />
        <SaveStatus saving={endpointSaving} error={endpointError} />
      </SettingField>
      <SettingField
        label="Model"
        help={
          installed.length > 0
            ? `${installed.length} installed`
            : 'Sidecar offline — type a model name manually'
        }
      >
        {installed.length > 0 ? (
          <select
            aria-label="Model"
            className={monoInputClass}
            value={model}
            onChange={(e) => {
              setModel(e.target.value);
              void saveModel(e.target.value);
            }}
          >
            {!installed.includes(model) && <option value={model}>{`${model} (not installed)`}</option>}
            {installed.map((name) => (
              <option key={name} value={name}>
                {name}
              </option>
            ))}
          </select>
        ) : (
          <input
            aria-label="Model"
            className={monoInputClass}
            spellCheck={false}
            value={model}
            onChange={(e) => setModel(e.target.value)}
            onBlur={() => void saveModel(model)}
            onKeyDown={blurOnEnter}
          />
        )}
        <SaveStatus saving={modelSaving} />
      </SettingField>
    </div>
  );
}
