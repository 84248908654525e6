import { api } from '../api';
import { useApp } from '../state';
import { ErrorBox, useAction } from './bits';

/** True when this page was opened on the PC's secure address already. */
export function onSecureAddress(secureUrl: string | undefined): boolean {
  if (!secureUrl) return false;
  try { return new URL(secureUrl).origin === location.origin; } catch { return false; }
}

/**
 * Moves the signed-in person to the secure address without signing in again: the PC makes a
 * one-minute link whose token rides in the fragment, so it never reaches a log or a Referer.
 */
export function SecureLink({ label = 'Open the secure address' }: { label?: string }) {
  const { status } = useApp();
  const { busy, error, run } = useAction();
  if (!status?.secureUrl || onSecureAddress(status.secureUrl)) return null;
  return (
    <div class="secure-link">
      <button class="btn" disabled={busy}
        onClick={() => run(async () => { const { url } = await api.startHandoff(); location.assign(url); })}>
        {label}
      </button>
      {error && <ErrorBox text={error} />}
    </div>
  );
}
