import { useEffect, useRef, useState } from 'preact/hooks';
import { ClickStreak } from '../five-clicks';
import type { Platform } from '../platform';
import type { Settings } from '../settings';
import { text, type Lang, type TextKey } from '../texts';
import { Segmented, Switch } from './controls';

interface SettingsProps {
  lang: Lang;
  settings: Settings;
  platform: Platform;
  advanced: boolean;
  onSave: (fields: Partial<Settings>) => void;
  onResetDevice: () => void;
  onShowAdvanced: (show: boolean) => void;
}

export function SettingsScreen(props: SettingsProps) {
  const { lang, settings, platform, advanced, onSave, onResetDevice, onShowAdvanced } = props;
  const t = (key: TextKey) => text(lang, key);
  const streak = useRef(new ClickStreak());

  return (
    <div class="settings">
      <h1 class="screen-title">{t('settings')}</h1>
      <div class="card glass">
        <Row title={t('language')}>
          <Segmented
            label={t('language')}
            value={lang}
            choices={[
              { value: 'ru', label: 'RU' },
              { value: 'en', label: 'EN' },
            ]}
            onChange={(value) => onSave({ lang: value })}
          />
        </Row>
        <Row title={t('splitRu')} hint={t('splitRuHint')}>
          <Switch on={settings.split_ru} label={t('splitRu')} onChange={(on) => onSave({ split_ru: on })} />
        </Row>
        {platform !== 'mac' && (
          <Row title={t('killSwitch')} hint={t('killSwitchHint')}>
            <Switch
              on={settings.kill_switch}
              label={t('killSwitch')}
              onChange={(on) => onSave({ kill_switch: on })}
            />
          </Row>
        )}
      </div>
      <div class="card glass">
        <Row title={t('resetDevice')} hint={t('resetHint')}>
          <button type="button" class="ghost-button" onClick={onResetDevice}>
            {t('resetDevice')}
          </button>
        </Row>
      </div>
      {advanced && (
        <div class="card glass advanced">
          <h2 class="card-heading">{t('advanced')}</h2>
          <Row title={t('protocol')}>
            <Segmented
              label={t('protocol')}
              value={settings.protocol}
              choices={[
                { value: 'auto', label: t('auto') },
                { value: 'vless', label: 'VLESS' },
                { value: 'hysteria2', label: 'Hy2' },
              ]}
              onChange={(value) => onSave({ protocol: value })}
            />
          </Row>
          <ApiAddress label={t('apiUrl')} stored={settings.api_base} onSave={(api_base) => onSave({ api_base })} />
          <Row title={t('hideAdvanced')}>
            <button type="button" class="ghost-button" onClick={() => onShowAdvanced(false)}>
              {t('hideAdvanced')}
            </button>
          </Row>
        </div>
      )}
      <p
        class="about"
        onClick={() => {
          if (streak.current.click(Date.now())) onShowAdvanced(true);
        }}
      >
        {t('about')} · v{__APP_VERSION__}
      </p>
    </div>
  );
}

function Row({ title, hint, children }: { title: string; hint?: string; children: preact.ComponentChildren }) {
  return (
    <div class="row">
      <div class="row-text">
        <div class="row-title">{title}</div>
        {hint && <div class="row-hint">{hint}</div>}
      </div>
      <div class="row-control">{children}</div>
    </div>
  );
}

// Edits a local copy; the stored address changes only when the field is left.
function ApiAddress({ label, stored, onSave }: { label: string; stored: string; onSave: (value: string) => void }) {
  const [draft, setDraft] = useState(stored);
  useEffect(() => setDraft(stored), [stored]);
  return (
    <label class="field-row">
      <span class="row-title">{label}</span>
      <input
        class="text-field"
        type="text"
        value={draft}
        spellcheck={false}
        autocomplete="off"
        onInput={(e) => setDraft(e.currentTarget.value)}
        onBlur={() => {
          if (draft !== stored) onSave(draft);
        }}
      />
    </label>
  );
}
