// Renders a long note's Markdown off the page's thread: the note's text in, its parts out (see
// markdownParts). The page sanitises each part before it shows it.
import { markdownParts } from './markdownParts';

self.onmessage = (event: MessageEvent<string>) => {
  self.postMessage(markdownParts(event.data));
};
