// Writes the backend's side of the bridge as TypeScript (src/bridge/contract.gen.ts)
// from the contract the backend's build writes (corv-contract): the event
// names, each command's argument keys and answer, each event's payload, each
// shell command's argument keys and answer (an event channel as a `Channel`
// of its messages), and the records those are made of: a record as an
// interface, a tagged record as a union discriminated by its tag. A value the
// backend keeps as any JSON comes out as `unknown`.
//
// Usage: node scripts/contract-types.mjs [contract.json]   (default: $CORV_CONTRACT,
// then the contract of the default build folder)
import { readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

export const GENERATED_PATH = fileURLToPath(new URL('../src/bridge/contract.gen.ts', import.meta.url));
const DEFAULT_CONTRACT = fileURLToPath(new URL('../../build/ui/commands.json', import.meta.url));

const IDENTIFIER = /^[A-Za-z_$][\w$]*$/;

const propertyName = (key) => (IDENTIFIER.test(key) ? key : `'${key}'`);

// 'corv://game-log' is `gameLog` on the front-end, the shell's 'window://resized' `windowResized`.
export function eventKey(name) {
  return name
    .replace(/^corv:\/\//, '')
    .replace(/^(\w+):\/\//, '$1-')
    .replace(/-(\w)/g, (_, c) => c.toUpperCase());
}

function typeOf(shape) {
  switch (shape.type) {
    case 'boolean':
    case 'number':
    case 'string':
    case 'null':
      return shape.type;
    case 'any':
      return 'unknown';
    case 'enum':
      return shape.tags.map((t) => `'${t}'`).join(' | ');
    case 'record':
      return shape.name;
    case 'nullable':
      return `${typeOf(shape.of)} | null`;
    case 'array': {
      const items = typeOf(shape.items);
      return IDENTIFIER.test(items) ? `${items}[]` : `(${items})[]`;
    }
    case 'map':
      return `Record<string, ${typeOf(shape.values)}>`;
    case 'channel':
      return `Channel<${typeOf(shape.of)}>`;
    default:
      throw new Error(`the contract has a shape of unknown type ${JSON.stringify(shape)}`);
  }
}

function members(fields, indent) {
  return fields.map((f) => `${indent}${propertyName(f.key)}${f.optional ? '?' : ''}: ${typeOf(f.shape)};`);
}

// One case of a tagged record: its tag, then the fields written beside it.
function caseType(tag, c) {
  const fields = [{ key: tag, shape: { type: 'enum', tags: [c.tag] }, optional: false }, ...c.fields];
  return `{ ${members(fields, '').join(' ').slice(0, -1)} }`;
}

function argsType(args) {
  if (args.length === 0) return 'Record<string, never>';
  // An optional argument may be left out or sent as null.
  const fields = args.map((a) => ({ ...a, shape: a.optional ? { type: 'nullable', of: a.shape } : a.shape }));
  return `{ ${members(fields, '').join(' ').slice(0, -1)} }`;
}

export function renderContractTypes(contract) {
  const out = [
    '// The backend\'s side of the bridge, written by `npm run contract` from the',
    '// contract the backend\'s build writes: do not edit, change the backend and',
    '// run it again.',
    '',
    "import type { Channel } from './channel';",
    '',
    'export const EVENTS = Object.freeze({',
    ...contract.events.map((e) => `  ${eventKey(e.name)}: '${e.name}',`),
    '} as const);',
    '',
    '/** The payload of each event. */',
    'export interface Events {',
    ...contract.events.map((e) => `  '${e.name}': ${typeOf(e.payload)};`),
    '}',
    '',
    '/** Each command\'s arguments, by key, and its answer. */',
    'export interface Commands {',
    ...contract.commands.map((c) => `  ${c.name}: { args: ${argsType(c.args)}; answer: ${typeOf(c.answer)} };`),
    '}',
    '',
    '/** The shell\'s own commands the pages call: each one\'s arguments, by key, and its answer. */',
    'export interface ShellCommands {',
    ...contract.shellCommands.map((c) => `  '${c.name}': { args: ${argsType(c.args)}; answer: ${typeOf(c.answer)} };`),
    '}',
  ];
  for (const [name, record] of Object.entries(contract.records)) {
    if (record.cases) {
      out.push('', `export type ${name} =`, ...record.cases.map((c, i) =>
        `  | ${caseType(record.tag, c)}${i === record.cases.length - 1 ? ';' : ''}`));
    } else {
      out.push('', `export interface ${name} {`, ...members(record.fields, '  '), '}');
    }
  }
  out.push('');
  return out.join('\n');
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const path = process.argv[2] || process.env.CORV_CONTRACT || DEFAULT_CONTRACT;
  writeFileSync(GENERATED_PATH, renderContractTypes(JSON.parse(readFileSync(path, 'utf8'))));
  console.log(`wrote ${GENERATED_PATH} from ${path}`);
}
