import { useEffect, useState } from 'react';
import { LauncherApi } from '../bridge/api';
import type { GameMode, MemoryBudget, Settings } from '../bridge/types';

export const MIN_MEMORY_MB = 1024;
export const MEMORY_STEP_MB = 512;
export const DEFAULT_MEMORY_BUDGET: MemoryBudget = Object.freeze({ totalMb: 0, maxMb: 16384 });

/** A budget under the minimum wins: the game never gets more than the machine offers. */
export function clampMemory(value: number, budget: MemoryBudget): number {
  return Math.min(Math.max(value, MIN_MEMORY_MB), budget.maxMb);
}

export function effectiveMemoryMb(settings: Settings, mode: GameMode, budget: MemoryBudget): number {
  const own = settings.perMode[mode.id]?.maxMemoryMb;
  if (own != null) return clampMemory(own, budget);
  return clampMemory(settings.memoryAuto ? mode.recommendedRamMb : settings.maxMemoryMb, budget);
}

export function recommendedMemoryMb(mode: GameMode, budget: MemoryBudget): number {
  return clampMemory(mode.recommendedRamMb, budget);
}

/** Filled share of a memory slider, in per cent. */
export function memoryFill(value: number, budget: MemoryBudget): number {
  if (budget.maxMb <= MIN_MEMORY_MB) return 100;
  return ((value - MIN_MEMORY_MB) / (budget.maxMb - MIN_MEMORY_MB)) * 100;
}

let budgetRequest: Promise<MemoryBudget> | null = null;

/** One request for the whole page; a failed one is forgotten so that the next call asks again. */
export function loadMemoryBudget(): Promise<MemoryBudget> {
  budgetRequest ??= LauncherApi.getMemoryBudget().then(
    (budget) => budget ?? DEFAULT_MEMORY_BUDGET,
    () => {
      budgetRequest = null;
      return DEFAULT_MEMORY_BUDGET;
    },
  );
  return budgetRequest;
}

export function useMemoryBudget(): MemoryBudget {
  const [budget, setBudget] = useState<MemoryBudget>(DEFAULT_MEMORY_BUDGET);
  useEffect(() => {
    let alive = true;
    void loadMemoryBudget().then((b) => {
      if (alive) setBudget(b);
    });
    return () => {
      alive = false;
    };
  }, []);
  return budget;
}
