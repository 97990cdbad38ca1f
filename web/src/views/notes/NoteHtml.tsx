import { useMemo } from 'react';
import { renderMarkdown } from '../../lib/markdown';

// A note's text as sanitised Markdown. Loaded on demand: the renderer is not needed until a note
// is first previewed.
export function NoteHtml({ body }: { body: string }) {
  const html = useMemo(() => renderMarkdown(body), [body]);
  return <div dangerouslySetInnerHTML={{ __html: html }} />;
}
