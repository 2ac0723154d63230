import { MotionConfig } from 'motion/react';
import { useCallback, useEffect, useState } from 'react';
import { LauncherApi } from '../bridge/api';
import { ambientClock, watchAttention, watchLauncher } from '../shared/ambient';
import { launcherStore, useLauncher } from '../shared/store';
import { Backdrop } from './Backdrop';
import { LoginDialog } from './LoginDialog';
import { FeedTicker } from './news/FeedTicker';
import { ModeHero } from './ModeHero';
import { ModeRail } from './ModeRail';
import { pageVisibility } from './page';
import { SettingsDialog } from './SettingsDialog';
import { TitleBar } from './TitleBar';
import { UpdateBanner } from './UpdateBanner';
import { startUp, watchModeFacts, watchNetworkAccount, watchNetworkContent } from './startup';

const INTRO = true;

export function MainWindow() {
  const [loaded, setLoaded] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [loginOpen, setLoginOpen] = useState(false);
  const accountCount = useLauncher((s) => s.accounts.accounts.length);

  useEffect(() => startUp(launcherStore, () => setLoaded(true)), []);
  useEffect(() => watchModeFacts(launcherStore), []);
  useEffect(() => {
    const off = LauncherApi.onVisibility((v) => pageVisibility.set(v));
    return () => {
      off.then((fn) => fn(), () => undefined);
    };
  }, []);
  useEffect(() => watchNetworkContent(launcherStore, pageVisibility), []);
  useEffect(() => watchAttention(ambientClock), []);
  useEffect(() => watchLauncher(ambientClock, launcherStore, pageVisibility), []);
  useEffect(() => watchNetworkAccount(launcherStore, pageVisibility), []);

  // Only an answered, empty account list asks for a sign-in: a failed start-up request does not.
  const [accountsAnswered, setAccountsAnswered] = useState(false);
  useEffect(
    () =>
      launcherStore.subscribe((now, before) => {
        if (now.accounts !== before.accounts) setAccountsAnswered(true);
      }),
    [],
  );
  useEffect(() => {
    if (loaded && accountsAnswered && accountCount === 0) setLoginOpen(true);
  }, [loaded, accountsAnswered, accountCount]);

  const openSettings = useCallback(() => setSettingsOpen(true), []);
  const closeSettings = useCallback(() => setSettingsOpen(false), []);
  const openLogin = useCallback(() => setLoginOpen(true), []);
  const closeLogin = useCallback(() => setLoginOpen(false), []);

  return (
    <MotionConfig reducedMotion="user">
      <div className="relative flex h-full flex-col overflow-hidden bg-bg-0">
        <Backdrop />
        <TitleBar intro={INTRO} onOpenSettings={openSettings} onOpenLogin={openLogin} />
        <main className="relative flex min-h-0 flex-1">
          <ModeRail intro={INTRO} />
          <ModeHero intro={INTRO} />
        </main>
        <SettingsDialog open={settingsOpen} onClose={closeSettings} />
        <LoginDialog open={loginOpen} onClose={closeLogin} />
        <FeedTicker />
        <UpdateBanner />
      </div>
    </MotionConfig>
  );
}
