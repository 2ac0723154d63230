// Root view of the game console window; the log view mounts here.
export function ConsoleWindow() {
  return <div className="flex h-full flex-col bg-bg-0" />;
}
