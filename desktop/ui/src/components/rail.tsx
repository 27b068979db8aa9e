import { text, type Lang, type TextKey } from '../texts';
import { GlobeIcon, HomeIcon, SunGearIcon } from './icons';

export type Page = 'home' | 'locations' | 'settings';

const ENGINE = `${__ENGINE_NAME__} ${__ENGINE_VERSION__}`;

interface RailProps {
  lang: Lang;
  page: Page;
  wide: boolean;
  onNavigate: (page: Page) => void;
}

export function Rail({ lang, page, wide, onNavigate }: RailProps) {
  const entries: { page: Page; key: TextKey; icon: preact.JSX.Element }[] = [
    { page: 'home', key: 'home', icon: <HomeIcon /> },
    // In the wide layout the list sits beside Home.
    ...(wide ? [] : [{ page: 'locations' as const, key: 'locations' as const, icon: <GlobeIcon /> }]),
    { page: 'settings', key: 'settings', icon: <SunGearIcon /> },
  ];
  return (
    <nav class="rail glass">
      <div class="brand">
        <span class="brand-dot" aria-hidden="true" />
        <span class="brand-word">Corvane</span>
      </div>
      <ul class="nav">
        {entries.map((entry) => (
          <li key={entry.page}>
            <button
              type="button"
              class={`nav-button${page === entry.page ? ' current' : ''}`}
              aria-current={page === entry.page ? 'page' : undefined}
              onClick={() => onNavigate(entry.page)}
            >
              {entry.icon}
              <span>{text(lang, entry.key)}</span>
            </button>
          </li>
        ))}
      </ul>
      <div class="engine">
        {text(lang, 'engine')} · {ENGINE}
      </div>
    </nav>
  );
}
