import { existsSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

/** What the backend's build says it answers, written by the program corv-contract. */
export interface Contract {
  commands: string[];
  errorCodes: string[];
  shellGrants: Record<string, string[]>;
  // Directive name and sources, in header order, without the script hashes.
  contentSecurityPolicy: [string, string][];
}

// ctest passes the contract of the build it runs in; `npm test` run by hand
// reads the one of the default build folder (scripts/build.sh builds into build/).
const DEFAULT_PATH = fileURLToPath(new URL('../../../build/ui/commands.json', import.meta.url));

export function loadContract(): Contract {
  const path = process.env.CORV_CONTRACT || DEFAULT_PATH;
  if (!existsSync(path)) {
    throw new Error(
      `no command contract at ${path}: build the launcher first (scripts/build.sh), ` +
        'or set CORV_CONTRACT to the commands.json under ui/ in your build folder',
    );
  }
  return JSON.parse(readFileSync(path, 'utf8')) as Contract;
}
