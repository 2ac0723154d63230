// What the play button of a mode offers, decided from the store alone.
import type { GameMode } from '../bridge/types';
import { activeGameOf, activityPercent, canPlay, installRunUnderWay, isBusyState, type LauncherState } from '../shared/store';

export const BUSY_LABELS: Readonly<Record<string, string>> = Object.freeze({
  installing: 'Installation',
  updating: 'Mise à jour',
  verifying: 'Vérification',
});

export type PlayAction = 'none' | 'stop' | 'install' | 'reopen' | 'update' | 'play';

export interface PlayButtonModel {
  kind: 'soon' | 'stop' | 'busy' | 'install' | 'update' | 'play';
  label: string;
  enabled: boolean;
  action: PlayAction;
  percent: number;
}

export function playButtonModel(s: LauncherState, mode: GameMode, inFlight: boolean): PlayButtonModel {
  const own = activeGameOf(s, mode.id);
  const otherActive = s.game !== null && s.game.state !== 'stopped' && s.game.modeId !== mode.id;
  const base = { percent: 0 };
  if (!mode.available) return { ...base, kind: 'soon', label: 'Bientôt disponible', enabled: false, action: 'none' };
  if (own?.state === 'running') return { ...base, kind: 'stop', label: 'Arrêter', enabled: !inFlight, action: 'stop' };
  // A first installation under way, in its imports, its game job or its mods: busy, and a press shows it again.
  if (installRunUnderWay(s, mode.id)) {
    // The progress record is this mode's only while its own job runs.
    const job = own && isBusyState(own.state) ? own.state : null;
    const percent = job ? activityPercent(s, mode.id) : 0;
    const word = BUSY_LABELS[job ?? 'installing'];
    return { kind: 'busy', label: `${word} · ${percent} %`, enabled: true, action: 'reopen', percent };
  }
  if (own && isBusyState(own.state)) {
    const percent = activityPercent(s, mode.id);
    return { kind: 'busy', label: `${BUSY_LABELS[own.state]} · ${percent} %`, enabled: false, action: 'none', percent };
  }
  const install = s.installStatus[mode.id];
  const free = !otherActive && !inFlight;
  if (!install || install.state === 'notInstalled') return { ...base, kind: 'install', label: 'Installer', enabled: free, action: 'install' };
  if (install.state === 'updateAvailable' && s.lastUpdate[mode.id]?.error)
    return { ...base, kind: 'update', label: 'Mettre à jour', enabled: free, action: 'update' };
  return { ...base, kind: 'play', label: 'Jouer', enabled: free && canPlay(s, mode.id), action: 'play' };
}
