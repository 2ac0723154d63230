import type { CSSProperties } from 'react';
import type { MemoryBudget } from '../bridge/types';
import { formatMemory } from './format';
import { MEMORY_STEP_MB, MIN_MEMORY_MB, memoryFill } from './memory';

/** A labelled memory slider from the minimum to the budget's top, in steps of 512 MB. */
export function MemorySlider({
  label,
  value,
  budget,
  valueStyle,
  onChange,
}: {
  label: string;
  value: number;
  budget: MemoryBudget;
  valueStyle?: CSSProperties;
  onChange: (mb: number) => void;
}) {
  return (
    <>
      <div className="mb-2 flex justify-between text-sm">
        <span className="text-ink-2">{label}</span>
        <span className="display font-bold" style={valueStyle} data-memory>
          {formatMemory(value)}
        </span>
      </div>
      <input
        type="range"
        aria-label={label}
        className="w-full"
        min={MIN_MEMORY_MB}
        max={budget.maxMb}
        step={MEMORY_STEP_MB}
        value={value}
        style={{ ['--fill' as string]: `${memoryFill(value, budget)}%` }}
        onChange={(e) => onChange(Number(e.target.value))}
      />
    </>
  );
}
