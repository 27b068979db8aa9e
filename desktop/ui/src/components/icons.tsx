// Line icons in a 24 × 24 box: 1.3 stroke in the current colour, round caps and joins.
function Icon({ size, children }: { size: number; children: preact.ComponentChildren }) {
  return (
    <svg
      class="icon"
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="1.3"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

export function HomeIcon({ size = 20 }: { size?: number }) {
  return (
    <Icon size={size}>
      <path d="M3.5 11 12 4l8.5 7" />
      <path d="M5.5 9.5V20h13V9.5" />
      <path d="M10 20v-5.5h4V20" />
    </Icon>
  );
}

export function GlobeIcon({ size = 20 }: { size?: number }) {
  return (
    <Icon size={size}>
      <circle cx="12" cy="12" r="8.5" />
      <path d="M3.5 12h17" />
      <path d="M12 3.5c2.4 2.3 3.6 5.1 3.6 8.5s-1.2 6.2-3.6 8.5c-2.4-2.3-3.6-5.1-3.6-8.5S9.6 5.8 12 3.5Z" />
    </Icon>
  );
}

export function SunGearIcon({ size = 20 }: { size?: number }) {
  const rays = [0, 45, 90, 135, 180, 225, 270, 315];
  return (
    <Icon size={size}>
      <circle cx="12" cy="12" r="3.6" />
      {rays.map((deg) => (
        <path key={deg} d="M12 3.2v2.6" transform={`rotate(${deg} 12 12)`} />
      ))}
    </Icon>
  );
}

export function PowerIcon({ size = 44 }: { size?: number }) {
  return (
    <Icon size={size}>
      <path d="M12 3.5v8" />
      <path d="M7.2 6.4a7.5 7.5 0 1 0 9.6 0" />
    </Icon>
  );
}

export function SearchIcon({ size = 18 }: { size?: number }) {
  return (
    <Icon size={size}>
      <circle cx="10.5" cy="10.5" r="6" />
      <path d="m15 15 5 5" />
    </Icon>
  );
}

export function CheckIcon({ size = 20 }: { size?: number }) {
  return (
    <Icon size={size}>
      <path d="m5 12.5 4.5 4.5L19 7.5" />
    </Icon>
  );
}
