import { api } from './api';

// Keeps this device in the PC's list of who is around: a beat every 30 s while the
// page is visible and one as soon as it becomes visible again.
export function startHeartbeat(): () => void {
  let timer: number | undefined;
  const beat = () => { void api.heartbeat().catch(() => {}); };
  const schedule = () => {
    window.clearInterval(timer);
    timer = undefined;
    if (document.visibilityState === 'visible') timer = window.setInterval(beat, 30000);
  };
  const onVis = () => {
    if (document.visibilityState === 'visible') beat();
    schedule();
  };
  document.addEventListener('visibilitychange', onVis);
  schedule();
  return () => {
    window.clearInterval(timer);
    document.removeEventListener('visibilitychange', onVis);
  };
}
