// The network's latest events as small pills in the top-right corner.

import { AnimatePresence, motion, useReducedMotion } from 'motion/react';
import { Users } from 'lucide-react';
import { useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import { playerAvatarUrl } from '../../bridge/art';
import type { FeedItem } from '../../bridge/types';
import { useLauncher } from '../../shared/store';
import { TickerModel, feedSentence, feedTooltip } from './ticker';

const HIGHLIGHT = '#e8752a';

function PlayerHead({ item }: { item: FeedItem }) {
  const id = item.uuid ?? item.player;
  const url = id ? playerAvatarUrl(id, 32) : null;
  const [failed, setFailed] = useState(false);
  if (!url || failed) {
    return (
      <span className="inline-flex size-5 flex-none items-center justify-center rounded-md bg-glass-hi text-ink-2">
        <Users size={13} aria-hidden />
      </span>
    );
  }
  return <img src={url} alt="" width={20} height={20} className="size-5 flex-none rounded-md" style={{ imageRendering: 'pixelated' }} onError={() => setFailed(true)} />;
}

function Entry({ item, reduced }: { item: FeedItem; reduced: boolean }) {
  return (
    <motion.li
      layout={reduced ? false : 'position'}
      data-feed-id={item.id}
      title={feedTooltip(item)}
      className="flex max-w-full items-center gap-2 rounded-full border border-line py-1 pr-3 pl-1.5 text-xs text-ink-2 shadow-lg backdrop-blur-md"
      initial={reduced ? false : { x: 24, opacity: 0, backgroundColor: `${HIGHLIGHT}66` }}
      animate={{ x: 0, opacity: 1, backgroundColor: 'rgba(0, 0, 0, 0.5)' }}
      exit={reduced ? { opacity: 0, transition: { duration: 0.35 } } : { x: 24, opacity: 0, transition: { duration: 0.35 } }}
      transition={{ type: 'spring', stiffness: 380, damping: 32, backgroundColor: { duration: 1.2, ease: 'easeOut' } }}
      style={reduced ? { backgroundColor: 'rgba(0, 0, 0, 0.5)' } : undefined}
    >
      <PlayerHead item={item} />
      <span className="min-w-0 truncate">
        {item.player && <strong className="font-bold text-ink">{item.player} </strong>}
        {feedSentence(item).map((part, i) =>
          part.highlight ? (
            <strong key={i} className="font-bold" style={{ color: HIGHLIGHT }}>
              {part.text}
            </strong>
          ) : (
            <span key={i}>{part.text}</span>
          ),
        )}
      </span>
    </motion.li>
  );
}

export function FeedTicker() {
  const feed = useLauncher((s) => s.feed);
  const model = useMemo(() => new TickerModel(), []);
  useEffect(() => () => model.dispose(), [model]);
  useEffect(() => model.setFeed(feed), [model, feed]);
  const entries = useSyncExternalStore(model.subscribe, model.entries);
  const reduced = useReducedMotion() ?? false;
  return (
    <div aria-live="off" data-feed-ticker className="pointer-events-none absolute top-[66px] right-4 z-20 w-[380px]">
      <ul className="m-0 flex list-none flex-col items-end gap-2 p-0">
        <AnimatePresence initial={false}>
          {entries.map((item) => (
            <Entry key={item.id} item={item} reduced={reduced} />
          ))}
        </AnimatePresence>
      </ul>
    </div>
  );
}
