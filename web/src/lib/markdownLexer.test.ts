import { describe, expect, it } from 'vitest';
import { AtStart, anchoredAtStart, marked, ruleTables } from './markdownLexer';

describe('the lexer rules', () => {
  // An anchored rule left as it is may be tried at every position of the rest of the note by an
  // engine that interprets it (WebKit's), which made a long note's preview take minutes.
  it('are tried only at the start of the text wherever they are anchored there', () => {
    const loose: string[] = [];
    for (const table of ruleTables()) {
      for (const [name, rule] of Object.entries(table)) {
        if (!(rule instanceof RegExp) || /[gm]/.test(rule.flags)) continue;
        if (anchoredAtStart(rule.source) && !(rule instanceof AtStart && rule.sticky)) loose.push(name);
      }
    }
    expect(loose).toEqual([]);
    // The rules the lexer is given are these ones.
    const rules = (new marked.Lexer() as unknown as { tokenizer: { rules: { block: { hr: RegExp } } } }).tokenizer.rules;
    expect(rules.block.hr).toBeInstanceOf(AtStart);
  });

  it.each([
    ['^a', true],
    ['^a|^b', true],
    ['^(?:a|b)|^c', true],
    ['^a|b', false],
    ['(^a|^b)', false],
    ['^a\\|b', true],
    ['^[|]b', true],
    ['a', false],
  ])('%j is anchored at its start: %j', (source, anchored) => {
    expect(anchoredAtStart(source)).toBe(anchored);
  });

  it('match from the start of each text, whatever the text before matched', () => {
    const rule = new AtStart('^ {0,3}((?:-[\\t ]*){3,})(?:\\n+|$)', 'y');
    expect(rule.exec('---\nrest')?.[0]).toBe('---\n');
    expect(rule.lastIndex).toBe(0);
    expect(rule.test('***')).toBe(false);
    expect(rule.test('- - -')).toBe(true);
    expect('x\n---'.match(rule)).toBeNull();
    expect('---\nx'.replace(rule, '<hr>')).toBe('<hr>x');
    expect('a ---'.search(rule)).toBe(-1);
  });
});
