import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type { Me, Status } from './api';

export interface AppState {
  status: Status | null;
  me: Me | null;
  refreshMe: () => Promise<Me | null>;
  reloadStatus: () => Promise<void>;
  setMe: (me: Me | null) => void;
  notify: (text: string, kind?: 'info' | 'error') => void;
}

export const AppCtx = createContext<AppState>(null as unknown as AppState);
export const useApp = () => useContext(AppCtx);
