// The trailer of a mode on the video site: its id, taken from a watch, short
// or embed link (or the text itself when it is none), and the addresses built
// from it, each with the id as one encoded path or query part.

const VIDEO_THUMBS = 'https://i.ytimg.com';
const VIDEO_EMBED = 'https://www.youtube-nocookie.com';
const VIDEO_WATCH = 'https://www.youtube.com';

export function videoId(trailer: string): string {
  const m = /(?:v=|youtu\.be\/|embed\/)([\w-]{6,})/.exec(trailer);
  return m ? m[1] : trailer;
}

/** The maximum-resolution thumbnail, then the high-quality one. */
export function trailerThumbnails(id: string): string[] {
  const at = `${VIDEO_THUMBS}/vi/${encodeURIComponent(id)}`;
  return [`${at}/maxresdefault.jpg`, `${at}/hqdefault.jpg`];
}

export function trailerEmbedUrl(id: string): string {
  return `${VIDEO_EMBED}/embed/${encodeURIComponent(id)}?autoplay=1&rel=0&modestbranding=1`;
}

export function trailerWatchUrl(id: string): string {
  return `${VIDEO_WATCH}/watch?v=${encodeURIComponent(id)}`;
}
