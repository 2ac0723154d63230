import { existsSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

/** The shape of a value the backend writes (see core/json/shape.hpp). */
export type Shape =
  | { type: 'boolean' | 'number' | 'string' | 'null' | 'any' }
  | { type: 'enum'; tags: string[] }
  | { type: 'record'; name: string }
  | { type: 'nullable'; of: Shape }
  | { type: 'array'; items: Shape }
  | { type: 'map'; values: Shape }
  // An event channel the page passes to a shell command, with the shape of its messages.
  | { type: 'channel'; of: Shape };

export interface Field {
  key: string;
  shape: Shape;
  // Left out by the backend when it has no value; for an argument, one the command may go without.
  optional: boolean;
}

/** A record, or a tagged record: one of several cases, told apart by the text under `tag`. */
export type RecordShape = { fields: Field[]; cases?: undefined } | { tag: string; cases: { tag: string; fields: Field[] }[] };

/** What the backend's build says it answers, written by the program corv-contract. */
export interface Contract {
  commands: { name: string; args: Field[]; answer: Shape }[];
  events: { name: string; payload: Shape }[];
  // The shell's own commands the pages call, its own and the updater's.
  shellCommands: { name: string; args: Field[]; answer: Shape }[];
  records: Record<string, RecordShape>;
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

/**
 * Where `value` departs from `shape` (an empty list when it matches), each as
 * a path and what was expected there.
 */
export function shapeProblems(value: unknown, shape: Shape, records: Contract['records'], path = '$'): string[] {
  const problem = (expected: string) => [`${path}: expected ${expected}, got ${JSON.stringify(value)}`];
  switch (shape.type) {
    case 'any':
      return [];
    case 'null':
      return value === null ? [] : problem('null');
    case 'boolean':
    case 'number':
    case 'string':
      return typeof value === shape.type ? [] : problem(`a ${shape.type}`);
    case 'enum':
      return shape.tags.includes(value as string) ? [] : problem(`one of ${shape.tags.join(', ')}`);
    case 'nullable':
      return value === null ? [] : shapeProblems(value, shape.of, records, path);
    case 'array':
      if (!Array.isArray(value)) return problem('an array');
      return value.flatMap((item, i) => shapeProblems(item, shape.items, records, `${path}[${i}]`));
    case 'channel':
      return typeof value === 'string' && /^__CHANNEL__:\d+$/.test(value) ? [] : problem('an event channel');
    case 'map':
      if (typeof value !== 'object' || value === null || Array.isArray(value)) return problem('an object');
      return Object.entries(value).flatMap(([k, v]) => shapeProblems(v, shape.values, records, `${path}.${k}`));
    case 'record': {
      if (typeof value !== 'object' || value === null || Array.isArray(value)) return problem(`a ${shape.name}`);
      const object = value as Record<string, unknown>;
      const record = records[shape.name];
      let fields: Field[];
      if (record.cases) {
        const which = record.cases.find((c) => c.tag === object[record.tag]);
        if (!which) return [`${path}.${record.tag}: expected one of ${record.cases.map((c) => c.tag).join(', ')}`];
        fields = [{ key: record.tag, shape: { type: 'string' }, optional: false }, ...which.fields];
      } else {
        fields = record.fields;
      }
      const known = new Set(fields.map((f) => f.key));
      return [
        ...Object.keys(object)
          .filter((k) => !known.has(k))
          .map((k) => `${path}.${k}: not a field of ${shape.name}`),
        ...fields.flatMap((f) =>
          f.key in object
            ? shapeProblems(object[f.key], f.shape, records, `${path}.${f.key}`)
            : f.optional
              ? []
              : [`${path}.${f.key}: missing from ${shape.name}`],
        ),
      ];
    }
  }
}
