// The habits pane's icons at the sizes it draws them (the shapes are the program's icons).
import { Icon } from '../../lib/icons';

export function TrashIcon({ size = 13 }: { size?: number }) {
  return <Icon name="trash" size={size} />;
}

export function ClearIcon({ size = 13 }: { size?: number }) {
  return <Icon name="rotate-left" size={size} />;
}

export function ChevronIcon({ size = 14 }: { size?: number }) {
  return <Icon name="chevron" size={size} />;
}
