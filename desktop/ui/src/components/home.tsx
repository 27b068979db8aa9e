import type { ComponentChildren } from 'preact';
import type { Action, HomeDisplay } from '../display';
import { locationName, type Location } from '../location';
import type { Settings } from '../settings';
import type { VpnStatus } from '../status';
import { text, type Lang } from '../texts';
import { formatUptime } from '../uptime';
import { PowerIcon } from './icons';

interface HomeProps {
  lang: Lang;
  display: HomeDisplay;
  onAction: (action: Action) => void;
  selected: Location | undefined;
  settings: Settings;
  status: VpnStatus;
  advanced: boolean;
  wide: boolean;
  onOpenLocations: () => void;
  locationList: ComponentChildren;
}

export function Home(props: HomeProps) {
  const { display, onAction } = props;
  return (
    <div class="home">
      <section class="home-main">
        <div class={`pill pill-${display.pillStyle}`} role="status">
          <span class="pill-dot" aria-hidden="true" />
          <span class="pill-text">{display.pill}</span>
        </div>
        <h1 class="title">{display.title}</h1>
        <p class="subtitle">{display.subtitle}</p>
        <div class="ring-wrap">
          <span class="halo halo-inner" aria-hidden="true" />
          <span class="halo halo-outer" aria-hidden="true" />
          <button
            type="button"
            class="ring"
            aria-label={display.ring.label}
            aria-pressed={display.ring.pressed}
            disabled={display.ring.disabled}
            onClick={() => onAction(display.ring.action)}
          >
            <PowerIcon />
          </button>
        </div>
        <button
          type="button"
          class={`main-button${display.button.accent ? ' on' : ''}`}
          disabled={display.button.disabled}
          onClick={() => onAction(display.button.action)}
        >
          {display.button.label}
        </button>
        <Facts {...props} />
      </section>
      {props.locationList && <aside class="home-side">{props.locationList}</aside>}
    </div>
  );
}

function Facts({ lang, selected, settings, status, advanced, wide, onOpenLocations }: HomeProps) {
  const { name, city } = selected ? locationName(selected, lang) : { name: '—', city: '' };
  const protocol = (status.protocol || settings.protocol).toUpperCase();
  return (
    <div class={`facts glass${advanced ? ' three' : ''}`}>
      <button type="button" class="fact fact-location" disabled={wide} onClick={onOpenLocations}>
        <span class="fact-label">{text(lang, 'location')}</span>
        <span class="fact-value">{name}</span>
        <span class="fact-note">{city}</span>
      </button>
      {advanced && (
        <div class="fact">
          <span class="fact-label">{text(lang, 'protocol')}</span>
          <span class="fact-value">{protocol}</span>
          {settings.split_ru && <span class="fact-note">{text(lang, 'splitRu')}</span>}
        </div>
      )}
      <div class="fact">
        <span class="fact-label">{text(lang, 'uptime')}</span>
        <span class="fact-value tabular">{formatUptime(status.uptime_sec)}</span>
      </div>
    </div>
  );
}
