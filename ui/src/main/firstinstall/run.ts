// The first installation of a mode, as a sequence of tasks run strictly one
// after another: the imports, then the game, then the mods. Plain functions
// over the bridge and the store, so that tests drive them directly.

import { LauncherApi } from '../../bridge/api';
import { normalizeError } from '../../bridge/errors';
import type { ImportFailure, PackKind } from '../../bridge/types';
import { isBusyState, launcherStore, type LauncherStore, type TaskId, type TaskReport, type TaskState } from '../../shared/store';
import { installInOrder } from '../mods/store';
import { countPhrase, failedModsLine } from '../mods/text';
import { packFailureSummary } from '../imports/rules';

export interface FirstInstallPlan {
  modeId: string;
  installGame: boolean;
  options: string | null;
  resource: string[];
  shader: string[];
  mods: string[];
  forced: string[];
}

export const TASK_LABELS: Readonly<Record<TaskId, string>> = Object.freeze({
  options: 'Réglages',
  resource: 'Resource packs',
  shader: 'Shaders',
  game: 'Jeu',
  mods: 'Mods',
});

export function firstInstallTasks(plan: FirstInstallPlan): TaskId[] {
  const tasks: TaskId[] = [];
  if (plan.options) tasks.push('options');
  if (plan.resource.length > 0) tasks.push('resource');
  if (plan.shader.length > 0) tasks.push('shader');
  if (plan.installGame) tasks.push('game');
  if (plan.mods.length > 0 || plan.forced.length > 0) tasks.push('mods');
  return tasks;
}

/**
 * Settles when the mode's job ends: a "stopped" state seen after a busy one.
 * A "stopped" left over from an earlier job is not the end of this one.
 */
export function waitForJobEnd(modeId: string, store: LauncherStore = launcherStore): { done: Promise<void>; cancel: () => void } {
  let cancel = () => {};
  const done = new Promise<void>((resolve, reject) => {
    let seen = false;
    const off = store.subscribe((s) => {
      const game = s.game;
      if (!game || game.modeId !== modeId) return;
      if (isBusyState(game.state)) seen = true;
      else if (game.state === 'stopped' && seen) {
        off();
        if (game.error) reject(game.error);
        else resolve();
      }
    });
    cancel = off;
  });
  return { done, cancel };
}

type Api = Pick<typeof LauncherApi, 'importOptions' | 'packsImport' | 'install' | 'modsInstall' | 'modsForceImport'>;

interface Work {
  lost?: ImportFailure[];
  succeeded?: number;
  failedMods?: string[];
}

/** Runs the plan's tasks in order and gives the tasks that failed. */
export async function runFirstInstall(
  plan: FirstInstallPlan,
  report: (r: TaskReport) => void,
  store: LauncherStore = launcherStore,
  api: Api = LauncherApi,
): Promise<TaskId[]> {
  const failed: TaskId[] = [];
  const task = async (id: TaskId, work: () => Promise<Work>): Promise<boolean> => {
    report({ task: id, state: 'running' });
    try {
      const result = await work();
      report({ task: id, state: 'done', ...result });
      return true;
    } catch (err) {
      console.error(`import ${id} failed:`, err);
      failed.push(id);
      report({ task: id, state: 'failed', failedMods: (err as { failedMods?: string[] })?.failedMods, error: normalizeError(err) });
      return false;
    }
  };
  const packs = (kind: PackKind, paths: string[]) => async (): Promise<Work> => {
    const r = await api.packsImport(plan.modeId, kind, paths);
    return { lost: r.failed, succeeded: r.copied.length + r.kept.length };
  };

  if (plan.options) {
    const path = plan.options;
    await task('options', async () => {
      await api.importOptions(plan.modeId, path);
      return {};
    });
  }
  if (plan.resource.length > 0) await task('resource', packs('resource', plan.resource));
  if (plan.shader.length > 0) await task('shader', packs('shader', plan.shader));

  let gameOk = true;
  if (plan.installGame) {
    gameOk = await task('game', async () => {
      const end = waitForJobEnd(plan.modeId, store);
      end.done.catch(() => undefined);
      try {
        await api.install(plan.modeId);
      } catch (err) {
        end.cancel();
        throw err;
      }
      await end.done;
      return {};
    });
  }
  const withMods = plan.mods.length > 0 || plan.forced.length > 0;
  if (!gameOk && withMods) {
    report({ task: 'mods', state: 'skipped' });
    return failed;
  }
  if (withMods) {
    await task('mods', async () => {
      const n = plan.mods.length;
      const outcome = await installInOrder(plan.modeId, plan.mods, plan.forced, (_p, i) =>
        report({ task: 'mods', state: 'running', detail: `${i + 1}/${n}` }),
      api);
      const total = n + plan.forced.length;
      if (outcome.failed.length === total) {
        throw Object.assign(new Error('no mod could be installed'), { failedMods: outcome.failed });
      }
      return { succeeded: total - outcome.failed.length, failedMods: outcome.failed };
    });
  }
  return failed;
}

/**
 * Starts the first installation of `plan.modeId` as the mode's run in the
 * store, where its reports land whichever view shows it. Refused (false) while
 * a run of that mode is under way: the player's second press must not import
 * the packs twice and race the first run for the game's job.
 */
export function startFirstInstall(
  plan: FirstInstallPlan,
  nameOf: (key: string) => string,
  store: LauncherStore = launcherStore,
  api: Api = LauncherApi,
): boolean {
  const { modeId } = plan;
  if (!store.getState().beginInstallRun(modeId, firstInstallTasks(plan))) return false;
  const report = (r: TaskReport) => store.getState().applyInstallReport(modeId, r.failedMods ? { ...r, failedMods: r.failedMods.map(nameOf) } : r);
  void runFirstInstall(plan, report, store, api).then((failed) => store.getState().finishInstallRun(modeId, failed));
  return true;
}

export interface RunRecord {
  tasks: Partial<Record<TaskId, TaskState>>;
  succeeded: Partial<Record<TaskId, number>>;
  failedTasks: TaskId[];
  lost: ImportFailure[];
  failedModNames: string[];
}

export interface DoneSummary {
  gameFailed: boolean;
  line: string;
  alerts: string[];
}

/** What the done view says: what really made it in, and what did not. */
export function doneSummary(run: RunRecord): DoneSummary {
  if (run.failedTasks.includes('game')) {
    return { gameFailed: true, line: '', alerts: ["Le jeu n'a pas pu être installé. Réessaie depuis Installer."] };
  }
  const parts: string[] = [];
  const done = (t: TaskId) => run.tasks[t] === 'done';
  if (done('options')) parts.push('Réglages');
  if (done('resource')) parts.push(countPhrase(run.succeeded.resource ?? 0, 'resource pack'));
  if (done('shader')) parts.push(countPhrase(run.succeeded.shader ?? 0, 'shader'));
  if (done('mods')) parts.push(countPhrase(run.succeeded.mods ?? 0, 'mod'));
  const alerts: string[] = [];
  if (run.failedTasks.length > 0 || run.lost.length > 0) {
    const list = run.failedTasks.map((t) => TASK_LABELS[t].toLowerCase());
    if (run.lost.length > 0) list.push(packFailureSummary(run.lost));
    alerts.push(`Pas pu reprendre : ${list.join(', ')}.${run.failedTasks.length > 0 ? ' Réessaie depuis le menu du mode.' : ''}`);
  }
  const mods = failedModsLine(run.failedModNames);
  if (mods) alerts.push(mods);
  return { gameFailed: false, line: parts.length > 0 ? parts.join(' · ') : 'Le jeu est installé.', alerts };
}
