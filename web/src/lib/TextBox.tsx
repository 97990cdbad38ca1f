// A text area that holds its own text, for texts that may be long (a note of up to 2 MB).
import { useEffect, useLayoutEffect, useRef, type TextareaHTMLAttributes } from 'react';

// React reads the caret's offsets in the focused text field at every selection change (for its
// onSelect event, which no view here uses), and for a long text the engine works them out by a
// walk over the whole text, on the main thread, after every keystroke. The page's text boxes keep
// their selection changes to themselves: the window's first listener stops them while one of them
// has the focus.
const boxes = new WeakSet<Element>();
let guarding = false;

function guardSelectionChanges(): void {
  if (guarding) return;
  guarding = true;
  window.addEventListener(
    'selectionchange',
    (e) => {
      const focused = document.activeElement;
      if (focused && boxes.has(focused)) e.stopImmediatePropagation();
    },
    true,
  );
}

export interface TextBoxProps
  extends Omit<TextareaHTMLAttributes<HTMLTextAreaElement>, 'value' | 'defaultValue' | 'onChange' | 'children'> {
  // The text to show. It is written into the field only when it is not what the field last held
  // (another note opened, a save from another window): what was typed is already there.
  text: string;
  // Called with the whole text after each change typed, pasted or cut.
  onText: (text: string) => void;
}

// A controlled text area would have React compare the field's value with the text at every render
// and write the text again as the field's default value (its child text), each a pass over the
// whole text, and for a long text the engine would lay it out more than once: here the text is
// written once per change that did not come from the field itself, before the frame is painted.
export function TextBox({ text, onText, ...rest }: TextBoxProps) {
  const field = useRef<HTMLTextAreaElement>(null);
  // What the field holds, as far as this component knows: the text last written or typed.
  const held = useRef<string | null>(null);
  useEffect(() => {
    const box = field.current;
    if (!box) return;
    guardSelectionChanges();
    boxes.add(box);
    return () => void boxes.delete(box);
  }, []);
  useLayoutEffect(() => {
    const box = field.current;
    if (!box || held.current === text) return;
    held.current = text;
    if (box.value !== text) box.value = text;
  }, [text]);
  return (
    <textarea
      {...rest}
      ref={field}
      onChange={(e) => {
        const value = e.currentTarget.value;
        held.current = value;
        onText(value);
      }}
    />
  );
}
