/** The track and knob of an on/off switch; the button around it carries the role and label. */
export function SwitchTrack({ on }: { on: boolean }) {
  return (
    <span aria-hidden className="relative inline-block h-6 w-11 flex-none rounded-full align-middle transition-colors" style={{ background: on ? 'var(--brand-orange)' : '#fffbeb26' }}>
      <span className="absolute top-0.5 h-5 w-5 rounded-full bg-ink shadow transition-[left]" style={{ left: on ? 22 : 2 }} />
    </span>
  );
}
