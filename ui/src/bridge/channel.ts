// The channels of command calls: each carries the shell's messages for one
// call to the page (the transport, ipc.ts, hands them over). A module of its
// own, so that the generated contract can name the type without importing
// the transport that imports the contract.

/**
 * A one-way message stream from the shell to this page for one command call:
 * pass it among the call's arguments and it travels as "__CHANNEL__:<id>".
 * The shell numbers its messages, so they reach `onmessage` in the order sent
 * whatever order the page receives them in.
 */
export class Channel<T> {
  readonly id: number;
  onmessage: (message: T) => void;
  #next = 0;
  #early = new Map<number, T>();

  constructor(onmessage: (message: T) => void = () => {}) {
    this.id = nextChannelId++;
    this.onmessage = onmessage;
    channels.set(this.id, this as Channel<unknown>);
  }

  /** Stops delivery; later messages of this channel are dropped. */
  close(): void {
    channels.delete(this.id);
  }

  /** @internal The shell's message number `index`. */
  receive(index: number, message: T): void {
    if (index < this.#next) return;
    this.#early.set(index, message);
    while (this.#early.has(this.#next)) {
      const m = this.#early.get(this.#next) as T;
      this.#early.delete(this.#next);
      this.#next += 1;
      try {
        this.onmessage(m);
      } catch (err) {
        console.error(`handler of channel ${this.id} failed`, err);
      }
    }
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

let nextChannelId = 1;
const channels = new Map<number, Channel<unknown>>();

/** The shell's message number `index` on channel `id`, to its channel while it is open. */
export function deliver(id: number, index: number, payload: unknown): void {
  channels.get(id)?.receive(index, payload);
}
