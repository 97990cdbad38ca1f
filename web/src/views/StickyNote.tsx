import { Frame } from './Frame';

export function StickyNote({ noteId }: { noteId: string }) {
  return (
    <Frame title="Sticky note">
      <div data-note-id={noteId} />
    </Frame>
  );
}
