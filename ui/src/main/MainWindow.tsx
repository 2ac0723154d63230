// Root view of the main window. The title bar, mode rail, mode panel and dialogs
// mount here as they are built; until then the window shows its backdrop colour
// and a drag region so that the frameless window can still be moved.
export function MainWindow() {
  return (
    <div className="relative flex h-full flex-col bg-bg-0">
      <div data-drag-region className="h-10 shrink-0" />
    </div>
  );
}
