// Places in the main window kept for views that arrive with their own work:
// each renders nothing until its view replaces it.

/** The news tiles and the all-news tile of the selected mode's media row. */
export function NewsTilesSlot(_props: { modeId: string }) {
  return null;
}

/** The network's events ticker along the bottom of the window. */
export function EventsTickerSlot() {
  return null;
}
