// Whether this page can reach the program, for the notice every window shows when it cannot.
import { create } from 'zustand';
import { accessState, watchAccess, type Access } from '../host';

interface ConnectionState {
  access: Access;
}

export const useConnectionStore = create<ConnectionState>()(() => ({ access: accessState() }));

watchAccess((access) => useConnectionStore.setState({ access }));
