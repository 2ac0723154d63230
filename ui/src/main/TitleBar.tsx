import { AnimatePresence, motion } from 'motion/react';
import { Check, ChevronDown, Copy, Minus, Plus, Settings, ShoppingBag, Square, Trash2, UserRound, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { LauncherApi } from '../bridge/api';
import { WindowControls } from '../bridge/window';
import { AccountAvatar } from '../shared/AccountAvatar';
import { LiveCount } from '../shared/AnimatedNumber';
import { Button, IconButton } from '../shared/Button';
import { formatNumber } from '../shared/format';
import { useEscapeLayer, useOutsidePress } from '../shared/layers';
import { activeAccount, launcherStore, useLauncher } from '../shared/store';
import logoUrl from '../assets/logo.svg';
import skarnUrl from '../assets/skarn.svg';
import { DISCORD_INVITE, STORE_WINDOW, storeUrl } from './links';

function openStore(params: Record<string, string | undefined>) {
  LauncherApi.openWeb(STORE_WINDOW.label, storeUrl(params), STORE_WINDOW.title).catch((err) =>
    console.error('open_web failed', err),
  );
}

function DiscordMark() {
  return (
    <svg width="18" height="18" viewBox="0 0 24 24" fill="currentColor" aria-hidden>
      <path d="M19.3 5.3A16.6 16.6 0 0 0 15.2 4l-.5 1a15.4 15.4 0 0 0-5.4 0l-.5-1a16.5 16.5 0 0 0-4.1 1.3C2 9.2 1.3 13 1.6 16.8a16.7 16.7 0 0 0 5 2.5l1.1-1.7a10.8 10.8 0 0 1-1.7-.8l.4-.3a11.8 11.8 0 0 0 11.2 0l.4.3-1.7.8 1.1 1.7a16.6 16.6 0 0 0 5-2.5c.4-4.4-.7-8.2-3.1-11.5ZM8.7 14.5c-1 0-1.8-.9-1.8-2s.8-2 1.8-2 1.8.9 1.8 2-.8 2-1.8 2Zm6.6 0c-1 0-1.8-.9-1.8-2s.8-2 1.8-2 1.8.9 1.8 2-.8 2-1.8 2Z" />
    </svg>
  );
}

function BalanceMenu({ balance, username }: { balance: number; username: string | null }) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const close = () => setOpen(false);
  useEscapeLayer(open, close);
  useOutsidePress(open, root, close);
  return (
    <div ref={root} className="relative">
      <button
        type="button"
        className="chip cursor-pointer font-bold"
        aria-label={`${formatNumber(balance)} Skarn`}
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <img src={skarnUrl} alt="" width={18} height={18} />
        <span className="display">{formatNumber(balance)}</span>
        <ChevronDown size={14} className={`transition-transform ${open ? 'rotate-180' : ''}`} aria-hidden />
      </button>
      <AnimatePresence>
        {open && (
          <motion.div
            role="dialog"
            aria-label="Mes Skarn"
            className="glass absolute right-0 top-11 z-40 w-64 rounded-2xl p-5 text-center"
            style={{ background: 'var(--glass-strong)' }}
            initial={{ opacity: 0, y: -6 }}
            animate={{ opacity: 1, y: 0 }}
            exit={{ opacity: 0, y: -6 }}
          >
            <img src={skarnUrl} alt="" width={48} height={48} className="mx-auto" />
            <div className="display mt-2 text-3xl font-bold">{formatNumber(balance)}</div>
            <div className="text-sm text-ink-3">{username ? `Skarn de ${username}` : 'Skarn'}</div>
            <Button
              variant="primary"
              size="sm"
              className="mt-4 w-full"
              onClick={() => {
                close();
                openStore({ category: 'skarn', username: username ?? undefined });
              }}
            >
              Recharger mes Skarn
            </Button>
          </motion.div>
        )}
      </AnimatePresence>
    </div>
  );
}

function AccountMenu({ onAddAccount }: { onAddAccount: () => void }) {
  const accounts = useLauncher((s) => s.accounts);
  const active = useLauncher(activeAccount);
  const [open, setOpen] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const close = () => setOpen(false);
  useOutsidePress(open, root, close);

  const refresh = async () => launcherStore.getState().setAccounts(await LauncherApi.getAccounts());
  const choose = async (uuid: string) => {
    try {
      await LauncherApi.setActiveAccount(uuid);
      await refresh();
      setOpen(false);
    } catch {
      setError('Impossible de changer de compte.');
    }
  };
  const remove = async (uuid: string) => {
    try {
      await LauncherApi.removeAccount(uuid);
      await refresh();
    } catch {
      setError("Ce compte n'a pas pu être retiré.");
    }
  };

  const none = accounts.accounts.length === 0;
  return (
    <div ref={root} className="relative">
      <button
        type="button"
        className="flex h-9 items-center gap-2 rounded-xl px-2 hover:bg-glass-hi"
        aria-expanded={none ? undefined : open}
        onClick={() => {
          if (none) return onAddAccount();
          if (!open) setError(null);
          setOpen(!open);
        }}
      >
        {active ? <AccountAvatar account={active} size={24} /> : <UserRound size={20} aria-hidden />}
        <span className="display max-w-40 truncate text-sm font-bold">{active ? active.username : 'Ajouter un compte'}</span>
        {!none && <ChevronDown size={14} className={`transition-transform ${open ? 'rotate-180' : ''}`} aria-hidden />}
      </button>
      <AnimatePresence>
        {open && (
          <motion.div
            role="menu"
            className="glass absolute right-0 top-11 z-40 w-72 rounded-2xl p-2"
            style={{ background: 'var(--glass-strong)' }}
            initial={{ opacity: 0, y: -6 }}
            animate={{ opacity: 1, y: 0 }}
            exit={{ opacity: 0, y: -6 }}
          >
            {accounts.accounts.map((a) => (
              <div key={a.uuid} className="group relative flex items-center">
                <button type="button" role="menuitem" className="menu-item h-auto py-2 pr-12" onClick={() => void choose(a.uuid)}>
                  <AccountAvatar account={a} size={32} />
                  <span className="flex min-w-0 flex-1 flex-col">
                    <span className="truncate font-semibold text-ink">{a.username}</span>
                    <span className="text-xs text-ink-3">{a.kind === 'offline' ? 'Hors ligne' : 'Microsoft'}</span>
                  </span>
                  {a.uuid === accounts.active && <Check size={18} className="text-brand-gold" style={{ color: 'var(--brand-gold)' }} aria-label="Compte actif" />}
                </button>
                <button
                  type="button"
                  className="icon-btn absolute right-2 h-8 w-8 opacity-0 group-hover:opacity-100 focus-visible:opacity-100"
                  aria-label={`Retirer ${a.username}`}
                  title="Retirer ce compte"
                  onClick={() => void remove(a.uuid)}
                >
                  <Trash2 size={16} aria-hidden />
                </button>
              </div>
            ))}
            <div className="menu-sep" />
            <button
              type="button"
              role="menuitem"
              className="menu-item"
              onClick={() => {
                setOpen(false);
                onAddAccount();
              }}
            >
              <Plus size={18} aria-hidden />
              Ajouter un compte
            </button>
            {error && (
              <p role="alert" className="m-2 rounded-lg px-3 py-2 text-sm" style={{ color: '#ffb4ad', background: '#4a1512' }}>
                {error}
              </p>
            )}
          </motion.div>
        )}
      </AnimatePresence>
    </div>
  );
}

function WindowButtons() {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let alive = true;
    const read = () =>
      WindowControls.isMaximized().then(
        (m) => alive && setMaximized(m),
        () => undefined,
      );
    read();
    const off = WindowControls.onResized(read);
    return () => {
      alive = false;
      off.then((fn) => fn(), () => undefined);
    };
  }, []);
  const log = (what: string) => (err: unknown) => console.error(`${what} failed`, err);
  return (
    <>
      <IconButton label="Réduire" onClick={() => WindowControls.minimize().catch(log('minimize'))}>
        <Minus size={18} aria-hidden />
      </IconButton>
      <IconButton label={maximized ? 'Restaurer' : 'Agrandir'} onClick={() => WindowControls.toggleMaximize().catch(log('toggle_maximize'))}>
        {maximized ? <Copy size={15} aria-hidden /> : <Square size={15} aria-hidden />}
      </IconButton>
      <IconButton label="Fermer" danger onClick={() => WindowControls.close().catch(log('close'))}>
        <X size={18} aria-hidden />
      </IconButton>
    </>
  );
}

export function TitleBar({ intro, onOpenSettings, onOpenLogin }: { intro: boolean; onOpenSettings: () => void; onOpenLogin: () => void }) {
  const active = useLauncher(activeAccount);
  const discordOnline = useLauncher((s) => s.discordOnline);
  const corvath = useLauncher((s) => s.corvath);
  // Only the active account's own profile: a late answer for another account is never shown.
  const balance = active && corvath?.profile && corvath.uuid === active.uuid ? corvath.profile.skarn : null;
  return (
    <motion.header
      data-drag-region
      className="relative z-30 flex h-[54px] flex-none items-center gap-1 px-3"
      initial={intro ? { y: -10, opacity: 0 } : false}
      animate={{ y: 0, opacity: 1 }}
      transition={{ duration: 0.6, delay: 0.2 }}
    >
      <div data-drag-region className="flex flex-1 items-center gap-1">
        <img src={logoUrl} alt="Corvath Studios" width={30} height={30} className="mr-3" draggable={false} />
        <button type="button" className="flex h-9 items-center gap-2 rounded-xl px-3 text-sm font-semibold text-ink-2 hover:bg-glass-hi hover:text-ink" onClick={() => openStore({ username: active?.username })}>
          <ShoppingBag size={17} aria-hidden />
          Boutique
        </button>
        <button
          type="button"
          className="flex h-9 items-center gap-2 rounded-xl px-3 text-sm font-semibold text-ink-2 hover:bg-glass-hi hover:text-ink"
          onClick={() => LauncherApi.openExternal(DISCORD_INVITE).catch((err) => console.error('open_external failed', err))}
        >
          <DiscordMark />
          Discord
          <LiveCount value={discordOnline} title="Membres connectés sur Discord" inline />
        </button>
      </div>
      {balance !== null && (
        <>
          <BalanceMenu balance={balance} username={active?.username ?? null} />
          <div className="mx-2 h-6 w-px bg-line" />
        </>
      )}
      <AccountMenu onAddAccount={onOpenLogin} />
      <IconButton label="Paramètres" tooltip onClick={onOpenSettings}>
        <Settings size={18} aria-hidden />
      </IconButton>
      <div className="mx-2 h-6 w-px bg-line" />
      <WindowButtons />
    </motion.header>
  );
}
