import type { Contract } from '../test/support/contract';

export const GENERATED_PATH: string;
export function eventKey(name: string): string;
export function renderContractTypes(contract: Contract): string;
