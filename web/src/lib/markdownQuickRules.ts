// The Markdown rules that JavaScriptCore (the engine of the desktop window and of its workers)
// runs slowly, written so that it runs them fast, each matching exactly what the rule it stands in
// for matches.
//
// JavaScriptCore spends a few microseconds on every pass through a repeated group of a pattern,
// thousands of times what V8 spends. A rule that passes through a group once per character of
// the note then costs seconds for a long one: the rule for headings underlined (===, ---) is tried
// on every paragraph and went through its group once per character of it, and the rules for
// links do so for every character of a link's label and address. So:
//  - the underlined heading's text is taken a line at a time rather than a character at a time
//    (the line under it can only start where a line ends, so the same heading is found);
//  - a run of characters that no other branch of the group can start on, and that what follows
//    the group cannot start on either, is taken in one pass (and only whole: a lookahead stops a
//    shorter run, which could only fail where the longer one failed).

// The underlined heading's text: any character but a line's end, or a line's end that is not
// followed by something that interrupts a paragraph; as few as may be before the line of = or -.
const HEADING_TEXT = '((?:.|\\n(?!';
const HEADING_TEXT_END = '))+?)';

// Whether `source` opens and closes its groups and classes in step.
function balanced(source: string): boolean {
  let depth = 0;
  for (let i = 0; i < source.length; i++) {
    const c = source[i];
    if (c === '\\') i++;
    else if (c === '[') {
      for (i++; i < source.length && source[i] !== ']'; i++) if (source[i] === '\\') i++;
    } else if (c === '(') depth++;
    else if (c === ')' && --depth < 0) return false;
  }
  return depth === 0;
}

function headingByLines(source: string): string {
  const at = source.indexOf(HEADING_TEXT);
  const end = source.lastIndexOf(HEADING_TEXT_END);
  if (at < 0 || end < at) return source;
  const interrupt = source.slice(at + HEADING_TEXT.length, end);
  const rest = source.slice(end + HEADING_TEXT_END.length);
  // The line under the text starts at a line's end.
  if (!balanced(interrupt) || !rest.startsWith('\\n')) return source;
  const line = `\\n(?!${interrupt}).*`;
  return `${source.slice(0, at)}((?:.+|${line})(?:${line})*?)${rest}`;
}

// Character classes taken a run at a time, each in the rules where it was checked that neither
// another branch of its group nor what follows the group can start on one of its characters.
const RUNS: Record<string, readonly string[]> = {
  // A link's label: other branches start with [ \ or `, the label ends at ].
  '[^\\[\\]\\\\`]': ['link', 'reflink'],
  // A link's bare address: other branches start with \ or (; the address ends at a space, a
  // line's end or ).
  '[^ \\t\\n\\x00-\\x1f\\\\()]': ['link'],
  // A reference's label: other branches start with \ or a line's end; the label ends at ].
  '[^\\[\\]\\\\\\n]': ['reflink', 'nolink', 'def'],
  // The spans the emphasis rules skip: a link's label (the other branch starts with `, the label
  // ends at ]) and its address (other branches start with \ or (, the address ends at )).
  '[^\\[\\]`]': ['blockSkip'],
  '[^\\\\\\(\\)]': ['blockSkip'],
};

function byRuns(name: string, source: string): string {
  let quick = source;
  for (const [set, rules] of Object.entries(RUNS)) {
    if (rules.includes(name)) quick = quick.split(set).join(`${set}+(?!${set})`);
  }
  return quick;
}

// The source of rule `name` that JavaScriptCore runs fast (the same source when there is none).
export function quickSource(name: string, source: string): string {
  if (name === 'lheading' || name === 'lheadingAfterDef') return headingByLines(source);
  return byRuns(name, source);
}
