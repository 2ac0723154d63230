import { describe, expect, it, vi } from 'vitest';
import type { InstallPlan, ModsOverview, ProgressEvent } from '../src/bridge/types';
import { createModsStore, errorOf, overviewOf, runInstallMods } from '../src/main/mods/store';
import { runFirstInstall, startFirstInstall } from '../src/main/firstinstall/run';
import { createLauncherStore, type TaskReport } from '../src/shared/store';
import { modEntry } from './support/fixtures';

const overview = (...installed: string[]): ModsOverview => ({ minecraft: '1.21.4', loader: null, pack: null, installed: installed.map((p) => modEntry(p)), manual: [], pending: false });
const fail = (code: string) => ({ code, message: `${code} failure` });
const tick = () => new Promise((r) => setTimeout(r, 0));

describe('mods store', () => {
  it('removes at once, and puts the mod back when the removal fails', async () => {
    let answer: ModsOverview = overview('sodium', 'iris');
    let release!: () => void;
    const store = createModsStore({
      modsOverview: async () => answer,
      modsRemove: () => new Promise((_, reject) => (release = () => reject(fail('io')))),
    });
    await store.getState().refresh('survie');
    const removal = store.getState().remove('survie', 'sodium');
    expect(overviewOf(store.getState(), 'survie')?.installed.map((m) => m.project)).toStrictEqual(['iris']);
    expect(store.getState().busy).toBe('sodium');
    // The reload after the failure still lists it: the backend never removed it.
    answer = overview('sodium', 'iris');
    release();
    await expect(removal).rejects.toMatchObject({ code: 'io' });
    expect(overviewOf(store.getState(), 'survie')?.installed.map((m) => m.project)).toStrictEqual(['sodium', 'iris']);
    expect(store.getState()).toMatchObject({ busy: null, progress: null, errors: {} });
  });

  it('keeps the last overview and shows no error when the reload after a change fails', async () => {
    let up = true;
    const store = createModsStore({
      modsOverview: async () => {
        if (!up) throw fail('network');
        return overview('sodium');
      },
      modsRemove: async () => [],
    });
    await store.getState().refresh('survie');
    up = false;
    await store.getState().mutate('survie', 'sodium', async () => null);
    expect(overviewOf(store.getState(), 'survie')?.installed).toHaveLength(1);
    expect(errorOf(store.getState(), 'survie')).toBeNull();
    // A first load that fails does show its sentence.
    const empty = createModsStore({ modsOverview: async () => Promise.reject(fail('mods')), modsRemove: async () => [] });
    await expect(empty.getState().refresh('survie')).rejects.toMatchObject({ code: 'mods' });
    expect(errorOf(empty.getState(), 'survie')).toBe("Les mods de ce mode n'ont pas pu être lus.");
  });

  it("keeps each mode's overview and load error to that mode", async () => {
    const answers: Record<string, () => Promise<ModsOverview>> = {
      survie: async () => overview('sodium'),
      factions: async () => Promise.reject(fail('network')),
    };
    const store = createModsStore({ modsOverview: (modeId) => answers[modeId](), modsRemove: async () => [] });
    await store.getState().refresh('survie');
    await expect(store.getState().refresh('factions')).rejects.toMatchObject({ code: 'network' });
    // Another mode's failed load neither shows the first mode's figures nor clears them.
    expect(overviewOf(store.getState(), 'factions')).toBeNull();
    expect(errorOf(store.getState(), 'factions')).toBe('Pas de connexion à Modrinth. Les mods déjà installés restent jouables.');
    expect(overviewOf(store.getState(), 'survie')?.installed).toHaveLength(1);
    // A reload of the first mode (after a change made before the other was opened) leaves the other's error in place.
    answers.survie = async () => overview('sodium', 'iris');
    await store.getState().refresh('survie');
    expect(errorOf(store.getState(), 'factions')).not.toBeNull();
    expect(overviewOf(store.getState(), 'factions')).toBeNull();
    expect(overviewOf(store.getState(), 'survie')?.installed).toHaveLength(2);
  });
});

describe('installing mods from the dialog', () => {
  const plans: Record<string, InstallPlan> = {
    iris: { adds: ['iris'], installable: true, conflicts: [{ project: 'iris', with: 'optifabric' }], blockers: [{ kind: 'missingDependency', project: 'iris', dep: 'fapi' }] },
  };

  it('goes on past a failure and reports it after the plan warnings; progress moves only on mod downloads', async () => {
    const launcher = createLauncherStore();
    const store = createModsStore({ modsOverview: async () => overview('iris', 'sodium'), modsRemove: async () => [] });
    let emit!: (e: ProgressEvent) => void;
    const seen: (number | null)[] = [];
    store.subscribe((s) => seen.push(s.progress));
    const calls: string[] = [];
    const texts = await runInstallMods(
      { modeId: 'survie', projects: ['iris', 'bad', 'sodium'], forced: ['/p/a.jar'], names: { iris: 'Iris' } },
      store,
      launcher,
      {
        onProgress: async (h) => {
          emit = h;
          return () => calls.push('unlisten');
        },
        modsInstall: async (_m, project) => {
          calls.push(project);
          if (project === 'bad') throw fail('network');
          if (project === 'sodium') {
            const files = (done: number) => ({ kind: 'files', done_files: 0, total_files: 1, done_bytes: done, total_bytes: 100, background: false }) as const;
            emit(files(10));
            emit({ kind: 'stage', stage: 'mods', background: false });
            emit({ ...files(40), background: true });
            emit(files(50));
            launcher.getState().applyGameState({ modeId: 'survie', state: 'installing', background: false });
            emit(files(90));
          }
          return plans[project] ?? { adds: [project], installable: true, conflicts: [], blockers: [] };
        },
        modsForceImport: async () => {
          calls.push('force');
          return { copied: [], skipped: [] };
        },
      },
    );
    expect(calls).toStrictEqual(['iris', 'bad', 'sodium', 'force', 'unlisten']);
    expect([...new Set(seen.filter((p) => p !== null && p > 0))]).toStrictEqual([0.5]);
    expect(texts).toStrictEqual([
      'Iris est incompatible avec optifabric, qui est installé. Garder les deux fera probablement planter le jeu.',
      'fapi est requis par Iris mais introuvable pour cette version : le mod peut ne pas fonctionner.',
      'Un mod a été forcé sans version pour ce Minecraft : si le jeu refuse de démarrer, retire-le dans Mes mods.',
      "Un mod n'a pas pu être installé. Réessaie depuis Explorer.",
    ]);
    expect(store.getState()).toMatchObject({ busy: null, progress: null });
  });

  it('counts every forced jar of a failed copy', async () => {
    const store = createModsStore({ modsOverview: async () => overview(), modsRemove: async () => [] });
    const texts = await runInstallMods({ modeId: 'survie', projects: [], forced: ['/a.jar', '/b.jar'] }, store, createLauncherStore(), {
      onProgress: async () => () => undefined,
      modsInstall: async () => Promise.reject(fail('io')),
      modsForceImport: async () => Promise.reject(fail('io')),
    });
    expect(texts).toStrictEqual(["2 mods n'ont pas pu être installés. Réessaie depuis Explorer."]);
  });
});

describe('the first installation', () => {
  const plan = { modeId: 'survie', installGame: true, options: '/o.txt', resource: ['/r1', '/r2'], shader: [], mods: ['sodium', 'iris'], forced: [] };

  function harness(over: { install?: () => Promise<null>; jobError?: boolean; mod?: (p: string) => Promise<InstallPlan> } = {}) {
    const launcher = createLauncherStore();
    const calls: string[] = [];
    const reports: string[] = [];
    const api = {
      importOptions: async () => {
        calls.push('import_options');
        throw fail('io');
      },
      packsImport: async () => {
        calls.push('packs_import');
        return { copied: ['r1'], kept: [], enabled: [], failed: [{ name: 'r2', code: 'not_found' }] };
      },
      install: async () => {
        calls.push('install');
        if (over.install) return over.install();
        // A leftover "stopped" of an earlier job is not this job's end.
        launcher.getState().applyGameState({ modeId: 'survie', state: 'stopped', background: false });
        setTimeout(() => {
          launcher.getState().applyGameState({ modeId: 'survie', state: 'installing', background: false });
          const error = over.jobError ? { code: 'network', message: 'x' } : undefined;
          launcher.getState().applyGameState({ modeId: 'survie', state: 'stopped', background: false, error });
        }, 5);
        return null;
      },
      modsInstall: async (_m: string, p: string) => {
        calls.push(`mods_install ${p}`);
        if (over.mod) return over.mod(p);
        return { adds: [p], installable: true, conflicts: [], blockers: [] };
      },
      modsForceImport: async () => ({ copied: [], skipped: [] }),
    };
    const report = (r: TaskReport) => reports.push(`${r.task}:${r.state}${r.detail ? ` ${r.detail}` : ''}`);
    return { run: () => runFirstInstall(plan, report, launcher, api), calls, reports };
  }

  it('runs strictly in order and goes on past a failed import', async () => {
    const h = harness();
    expect(await h.run()).toStrictEqual(['options']);
    expect(h.calls).toStrictEqual(['import_options', 'packs_import', 'install', 'mods_install sodium', 'mods_install iris']);
    expect(h.reports).toStrictEqual([
      'options:running',
      'options:failed',
      'resource:running',
      'resource:done',
      'game:running',
      'game:done',
      'mods:running',
      'mods:running 1/2',
      'mods:running 2/2',
      'mods:done',
    ]);
  });

  it.each([
    ['the install refused', { install: () => Promise.reject(fail('busy')) }],
    ['the job ended with an error', { jobError: true }],
  ])('skips the mods when the game failed: %s', async (_w, over) => {
    const h = harness(over);
    expect(await h.run()).toStrictEqual(['options', 'game']);
    expect(h.calls).not.toContain('mods_install sodium');
    expect(h.reports.slice(-2)).toStrictEqual(['game:failed', 'mods:skipped']);
  });

  describe('as the run of its mode in the store', () => {
    function world() {
      const launcher = createLauncherStore();
      const calls: string[] = [];
      const api = {
        importOptions: async () => {
          calls.push('import_options');
          return null;
        },
        packsImport: async () => {
          calls.push('packs_import');
          return { copied: ['r1', 'r2'], kept: [], enabled: [], failed: [] };
        },
        install: async (modeId: string) => {
          calls.push(`install ${modeId}`);
          return null;
        },
        modsInstall: async (_m: string, p: string) => {
          calls.push(`mods_install ${p}`);
          if (p === 'iris') throw fail('network');
          return { adds: [p], installable: true, conflicts: [], blockers: [] };
        },
        modsForceImport: async () => ({ copied: [], skipped: [] }),
      };
      const start = (modeId = 'survie') => startFirstInstall({ ...plan, modeId }, (key) => `nom de ${key}`, launcher, api);
      const jobEnds = async (modeId: string, error?: { code: string; message: string }) => {
        await vi.waitFor(() => expect(calls).toContain(`install ${modeId}`));
        launcher.getState().applyGameState({ modeId, state: 'installing', background: false });
        launcher.getState().applyGameState({ modeId, state: 'stopped', background: false, error });
      };
      const run = (modeId = 'survie') => launcher.getState().installRuns[modeId];
      return { launcher, calls, start, jobEnds, run };
    }

    it('is one per mode: a second start while it goes is refused, another mode starts, and it is forgotten only once ended', async () => {
      const w = world();
      expect(w.start()).toBe(true);
      expect(w.run()).toMatchObject({ tasks: ['options', 'resource', 'game', 'mods'], failedTasks: null });
      expect(w.start()).toBe(false);
      w.launcher.getState().dropInstallRun('survie');
      expect(w.run()).toBeDefined();
      await w.jobEnds('survie');
      await vi.waitFor(() => expect(w.run()?.failedTasks).toStrictEqual([]));
      // One import of each, whatever the presses.
      expect(w.calls.filter((c) => c === 'packs_import')).toHaveLength(1);
      expect(w.run()).toMatchObject({ states: { mods: 'done' }, succeeded: { resource: 2, mods: 1 }, failedMods: ['nom de iris'], gameError: null });

      expect(w.start('factions')).toBe(true);
      w.launcher.getState().dropInstallRun('survie');
      expect(w.run()).toBeUndefined();
      expect(w.start()).toBe(true);
      await w.jobEnds('factions');
      await vi.waitFor(() => expect(w.run('factions')?.failedTasks).toStrictEqual([]));
    });

    it("keeps the game's error for the failure view, and skips the mods", async () => {
      const w = world();
      w.start();
      await w.jobEnds('survie', { code: 'network', message: 'no route' });
      await vi.waitFor(() => expect(w.run()?.failedTasks).toStrictEqual(['game']));
      expect(w.run()).toMatchObject({ states: { game: 'failed', mods: 'skipped' }, gameError: { code: 'network', message: 'no route' } });
    });
  });

  it('fails the mods task only when every mod failed', async () => {
    const some = harness({ mod: async (p) => (p === 'iris' ? Promise.reject(fail('network')) : { adds: [p], installable: true, conflicts: [], blockers: [] }) });
    expect(await some.run()).toStrictEqual(['options']);
    const none = harness({ mod: async () => Promise.reject(fail('network')) });
    expect(await none.run()).toStrictEqual(['options', 'mods']);
    await tick();
  });
});
