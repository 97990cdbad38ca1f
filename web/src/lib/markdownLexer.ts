// marked as every rendering of a note uses it, set up once wherever it is loaded (the page and
// the worker that renders long notes): GitHub-flavoured Markdown with a single line break kept as
// a line break, and its anchored rules tried at the one place they can match.
//
// The lexer tries its rules on the rest of the note at every step, and almost all of them are
// anchored at the start of that rest (/^.../). An engine that runs a pattern in its interpreter
// rather than as compiled code may still try an anchored pattern at every later position before
// it gives up: WebKit's does so for patterns holding a counted repetition of a group or a
// lookbehind, as the rules for rules (---), headings underlined, paragraphs, block quotes, tables
// and plain text do. Each step then costs the length of the rest, the whole note costs its length
// squared, and a note of a few hundred kilobytes held the desktop window for minutes. A sticky
// pattern is tried at its last index only, in every engine; read from index 0 it matches exactly
// what the anchored one does. The rules that engine is slow to run at all are first put in forms
// it runs fast (see markdownQuickRules).
import { marked } from 'marked';
import { quickSource } from './markdownQuickRules';

marked.setOptions({ gfm: true, breaks: true });

// A sticky pattern that always starts from the beginning of the text it is given, so a match in
// one text leaves nothing behind for the next one.
export class AtStart extends RegExp {
  override exec(text: string): RegExpExecArray | null {
    this.lastIndex = 0;
    const found = super.exec(text);
    this.lastIndex = 0;
    return found;
  }
}

// Whether every alternative at the top level of `source` starts with ^.
export function anchoredAtStart(source: string): boolean {
  let depth = 0;
  let inClass = false;
  let from = 0;
  const alternatives: string[] = [];
  for (let i = 0; i < source.length; i++) {
    const c = source[i];
    if (c === '\\') {
      i++;
    } else if (inClass) {
      if (c === ']') inClass = false;
    } else if (c === '[') {
      inClass = true;
    } else if (c === '(') {
      depth++;
    } else if (c === ')') {
      depth--;
    } else if (c === '|' && depth === 0) {
      alternatives.push(source.slice(from, i));
      from = i + 1;
    }
  }
  alternatives.push(source.slice(from));
  return alternatives.every((a) => a.startsWith('^'));
}

type RuleTable = Record<string, unknown>;

// The tables of patterns the lexer reads its rules from (block, inline, and the helpers).
export function ruleTables(): RuleTable[] {
  const shared = marked.Lexer.rules as unknown as Record<'block' | 'inline', Record<string, RuleTable>>;
  const helpers = (new marked.Lexer() as unknown as { tokenizer?: { rules?: { other?: RuleTable } } })
    .tokenizer?.rules?.other;
  return [...Object.values(shared.block), ...Object.values(shared.inline), ...(helpers ? [helpers] : [])];
}

// A rule put in another form: where it is, and the rule as marked wrote it.
export interface Replaced {
  table: RuleTable;
  name: string;
  original: RegExp;
}

// Every rule given another form than marked's.
export const quickened: Replaced[] = [];

for (const table of ruleTables()) {
  for (const [name, rule] of Object.entries(table)) {
    if (!(rule instanceof RegExp) || rule instanceof AtStart) continue;
    const source = quickSource(name, rule.source);
    if (!/[gmy]/.test(rule.flags) && anchoredAtStart(source)) {
      table[name] = new AtStart(source, `${rule.flags}y`);
    } else if (source !== rule.source) {
      table[name] = new RegExp(source, rule.flags);
    }
    if (source !== rule.source) quickened.push({ table, name, original: rule });
  }
}

export { marked };
