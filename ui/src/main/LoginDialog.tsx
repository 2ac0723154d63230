import { AnimatePresence, motion, useIsPresent } from 'motion/react';
import { ArrowLeft, Check, LoaderCircle, UserRound, X } from 'lucide-react';
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { createPortal } from 'react-dom';
import { LauncherApi } from '../bridge/api';
import { catalogueSentence, isCommandError } from '../bridge/errors';
import type { Account, DeviceCodePrompt } from '../bridge/types';
import { Button, IconButton } from '../shared/Button';
import { Veil, usePresentLayer } from '../shared/Veil';
import { launcherStore, useLauncher } from '../shared/store';

export const SIGN_IN_ERRORS: Readonly<Record<string, string>> = Object.freeze({
  network: 'Impossible de joindre Microsoft. Vérifie ta connexion et réessaie.',
  account: "Microsoft n'a pas validé ce compte. Vérifie qu'il possède Minecraft Java Edition.",
  cancelled: 'La connexion a été annulée.',
  keyring_unavailable: "Le trousseau du système a refusé d'enregistrer le compte. Déverrouille-le, puis réessaie.",
  invalid_data: 'Microsoft a renvoyé une réponse inattendue. Réessaie dans un instant.',
});
const SIGN_IN_FALLBACK = 'La connexion a échoué. Réessaie.';
const NAME_RULE = 'Un pseudo fait 3 à 16 caractères : lettres, chiffres ou _.';

export function signInError(err: unknown): string {
  return (isCommandError(err) && catalogueSentence(SIGN_IN_ERRORS, String(err.code))) || SIGN_IN_FALLBACK;
}

type Step = 'choose' | 'microsoft' | 'offline';

function MicrosoftMark() {
  return (
    <svg width="18" height="18" viewBox="0 0 21 21" aria-hidden>
      <rect x="1" y="1" width="9" height="9" fill="#f25022" />
      <rect x="11" y="1" width="9" height="9" fill="#7fba00" />
      <rect x="1" y="11" width="9" height="9" fill="#00a4ef" />
      <rect x="11" y="11" width="9" height="9" fill="#ffb900" />
    </svg>
  );
}

const refreshAccounts = async () => launcherStore.getState().setAccounts(await LauncherApi.getAccounts());

function LoginCard({ onClose }: { onClose: () => void }) {
  const hasAccount = useLauncher((s) => s.accounts.accounts.length > 0);
  const [step, setStep] = useState<Step>('choose');
  const [prompt, setPrompt] = useState<DeviceCodePrompt | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [welcome, setWelcome] = useState<string | null>(null);
  const [name, setName] = useState('');
  const [copied, setCopied] = useState(false);
  const card = useRef<HTMLDivElement>(null);
  // Answers of a sign-in that was left (back, close) are dropped.
  const attempt = useRef(0);
  // The welcome view closes the dialog a moment later: not once this card has
  // been closed otherwise, lest the timer close a dialog opened after it.
  const closeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const gone = useRef(false);
  const present = useIsPresent();
  useEffect(() => {
    if (!present) return;
    gone.current = false;
    return () => {
      gone.current = true;
      clearTimeout(closeTimer.current);
    };
  }, [present]);
  const closeAfter = (ms: number) => {
    if (gone.current) return;
    clearTimeout(closeTimer.current);
    closeTimer.current = setTimeout(onClose, ms);
  };

  const backToChoose = () => {
    if (step === 'microsoft') LauncherApi.cancelMicrosoftLogin().catch(() => undefined);
    attempt.current++;
    setStep('choose');
    setPrompt(null);
    setError(null);
  };
  const dismiss = () => {
    if (!hasAccount) return;
    if (step === 'microsoft' && welcome === null) LauncherApi.cancelMicrosoftLogin().catch(() => undefined);
    onClose();
  };
  usePresentLayer(card, () => {
    if (welcome === null) dismiss();
  });

  useEffect(() => {
    const off = LauncherApi.onMsLogin((outcome) => {
      if (outcome.state === 'success') {
        void refreshAccounts().catch(() => undefined).then(() => {
          setWelcome(outcome.account.username);
          closeAfter(1100);
        });
      } else if (outcome.state === 'cancelled') {
        attempt.current++;
        setStep('choose');
        setPrompt(null);
        setError(null);
      } else {
        setError(signInError(outcome.error));
      }
    });
    return () => {
      off.then((fn) => fn(), () => undefined);
    };
  }, [onClose]);

  const startMicrosoft = async () => {
    const mine = ++attempt.current;
    setStep('microsoft');
    setError(null);
    try {
      const p = await LauncherApi.beginMicrosoftLogin();
      if (mine !== attempt.current) return;
      setPrompt(p);
      LauncherApi.openExternal(p.directUri).catch(() => undefined);
    } catch (err) {
      if (mine === attempt.current) setError(signInError(err));
    }
  };

  const submitOffline = async (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    try {
      const account: Account = await LauncherApi.addOfflineAccount(name);
      await refreshAccounts().catch(() => undefined);
      setWelcome(account.username);
      closeAfter(900);
    } catch (err) {
      setError(isCommandError(err) ? NAME_RULE : String(err));
    }
  };

  const copyCode = () => {
    if (!prompt) return;
    navigator.clipboard.writeText(prompt.userCode).then(
      () => {
        setCopied(true);
        setTimeout(() => setCopied(false), 1500);
      },
      () => undefined,
    );
  };

  const slide = { initial: { x: 40, opacity: 0 }, animate: { x: 0, opacity: 1 }, exit: { x: -40, opacity: 0 }, transition: { duration: 0.22 } };
  let body;
  if (welcome !== null) {
    body = (
      <motion.div key="welcome" {...slide} className="py-8 text-center">
        <div className="mx-auto mb-4 flex h-14 w-14 items-center justify-center rounded-full" style={{ background: 'var(--live)', color: 'var(--bg-0)' }}>
          <Check size={30} aria-hidden />
        </div>
        <h2 className="display m-0 text-2xl font-bold">{`Bienvenue, ${welcome}`}</h2>
      </motion.div>
    );
  } else if (step === 'choose') {
    body = (
      <motion.div key="choose" {...slide}>
        <h2 id="login-title" className="display m-0 text-[28px] font-bold">
          {hasAccount ? 'Ajouter un compte' : 'Bienvenue'}
        </h2>
        <p className="mt-2 text-ink-2">Connecte-toi pour jouer sur les serveurs Corvath Studios.</p>
        <Button variant="light" className="mt-6 w-full" onClick={() => void startMicrosoft()}>
          <MicrosoftMark />
          Continuer avec Microsoft
        </Button>
        <p className="mt-2 text-center text-xs text-ink-3">Il te faut une licence Minecraft Java Edition.</p>
        <div className="my-5 flex items-center gap-3 text-xs text-ink-3">
          <span className="h-px flex-1 bg-line" />
          ou
          <span className="h-px flex-1 bg-line" />
        </div>
        <Button className="w-full" onClick={() => { setError(null); setStep('offline'); }}>
          <UserRound size={18} aria-hidden />
          Jouer hors ligne
        </Button>
        <p className="mt-2 text-center text-xs font-semibold" style={{ color: 'var(--brand-gold)' }}>
          Gratuit, aucun compte Microsoft requis !
        </p>
      </motion.div>
    );
  } else if (step === 'microsoft') {
    body = (
      <motion.div key="microsoft" {...slide}>
        <h2 id="login-title" className="display m-0 text-[28px] font-bold">Connexion Microsoft</h2>
        {prompt ? (
          <>
            {/* Said only once there is a code: the page opens with it, and a failed start opens nothing. */}
            <p className="mt-2 text-ink-2">La page Microsoft s'est ouverte dans ton navigateur. Entre ce code, puis reviens ici.</p>
            <button
              type="button"
              title="Copier le code"
              className="display mt-6 flex w-full items-center justify-center gap-3 rounded-2xl border border-line py-4 text-4xl font-bold tracking-[0.25em] hover:bg-glass-hi"
              style={{ userSelect: 'text' }}
              onClick={copyCode}
            >
              {prompt.userCode}
              {copied ? <Check size={22} style={{ color: 'var(--live)' }} aria-hidden /> : null}
            </button>
            <Button size="sm" className="mt-3" onClick={() => LauncherApi.openExternal(prompt.directUri).catch(() => undefined)}>
              Rouvrir la page
            </Button>
            {!error && (
              <p className="mt-4 flex items-center gap-2 text-sm text-ink-3">
                <LoaderCircle size={16} className="animate-spin" aria-hidden />
                En attente de ta connexion…
              </p>
            )}
          </>
        ) : (
          !error && (
            <p className="mt-6 flex items-center gap-2 text-sm text-ink-3">
              <LoaderCircle size={16} className="animate-spin" aria-hidden />
              Préparation du code…
            </p>
          )
        )}
      </motion.div>
    );
  } else {
    body = (
      <motion.form key="offline" {...slide} onSubmit={(e) => void submitOffline(e)}>
        <h2 id="login-title" className="display m-0 text-[28px] font-bold">Compte hors ligne</h2>
        <p className="mt-2 text-ink-2">Le pseudo que les autres joueurs verront en jeu.</p>
        <div className="search-field mt-6">
          <input
            id="offline-name"
            aria-label="Pseudo"
            placeholder="Pseudo"
            maxLength={16}
            autoComplete="off"
            spellCheck={false}
            autoFocus
            value={name}
            onChange={(e) => setName(e.target.value)}
          />
        </div>
        <Button type="submit" variant="primary" className="mt-4 w-full" disabled={name.trim().length < 3}>
          Continuer
        </Button>
      </motion.form>
    );
  }

  return (
    <Veil background="#1a0812b3" blur={14} onPressOutside={dismiss}>
      <div
        ref={card}
        role="dialog"
        aria-modal="true"
        aria-labelledby="login-title"
        tabIndex={-1}
        className="glass relative overflow-hidden rounded-3xl p-8 outline-none"
        style={{ width: 460, maxWidth: '92vw', background: 'var(--glass-strong)', boxShadow: 'var(--shadow)' }}
      >
        <div className="absolute right-4 top-4 flex gap-1">
          {hasAccount && (
            <IconButton label="Fermer" onClick={dismiss}>
              <X size={18} aria-hidden />
            </IconButton>
          )}
        </div>
        {step !== 'choose' && welcome === null && (
          <IconButton label="Retour" className="-ml-2 mb-2" onClick={backToChoose}>
            <ArrowLeft size={18} aria-hidden />
          </IconButton>
        )}
        <AnimatePresence mode="wait" initial={false}>
          {body}
        </AnimatePresence>
        {error && (
          <p role="alert" className="mt-4 rounded-xl px-4 py-3 text-sm" style={{ color: '#ffb4ad', background: '#4a1512' }}>
            {error}
          </p>
        )}
      </div>
    </Veil>
  );
}

/** Adds an account; with no account at all it cannot be dismissed. */
export function LoginDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  // Each opening is a card of its own, so that one opened while the last still fades out starts afresh.
  const [opening, setOpening] = useState(0);
  const [wasOpen, setWasOpen] = useState(open);
  if (open !== wasOpen) {
    setWasOpen(open);
    if (open) setOpening((n) => n + 1);
  }
  return createPortal(<AnimatePresence>{open && <LoginCard key={opening} onClose={onClose} />}</AnimatePresence>, document.body);
}
