// Answers the program's own dialog from a view test, as a person would: finds the open card,
// reads its message (paragraphs joined by a blank line, as the caller wrote it), presses the
// named button and waits for the card to go.
import { fireEvent, screen, waitFor, within } from '@testing-library/react';

export async function answerDialog(button: string): Promise<string> {
  const dialog = await screen.findByRole('alertdialog');
  const message = [...dialog.querySelectorAll('p')].map((p) => p.textContent).join('\n\n');
  fireEvent.click(within(dialog).getByRole('button', { name: button }));
  await waitFor(() => {
    if (dialog.isConnected) throw new Error('the dialog is still open');
  });
  return message;
}
