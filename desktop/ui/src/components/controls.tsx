export function Switch({ on, label, onChange }: { on: boolean; label: string; onChange: (on: boolean) => void }) {
  return (
    <button
      type="button"
      role="switch"
      class={`switch${on ? ' on' : ''}`}
      aria-checked={on}
      aria-label={label}
      onClick={() => onChange(!on)}
    >
      <span class="switch-knob" aria-hidden="true" />
    </button>
  );
}

export interface Choice {
  value: string;
  label: string;
}

export function Segmented({
  choices,
  value,
  label,
  onChange,
}: {
  choices: Choice[];
  value: string;
  label: string;
  onChange: (value: string) => void;
}) {
  return (
    <div class="segmented" role="group" aria-label={label}>
      {choices.map((choice) => (
        <button
          key={choice.value}
          type="button"
          class={`segment${choice.value === value ? ' chosen' : ''}`}
          aria-pressed={choice.value === value}
          onClick={() => onChange(choice.value)}
        >
          {choice.label}
        </button>
      ))}
    </div>
  );
}
