import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import { navigate } from '../router';
import { useApp } from '../state';
import { ErrorBox, Logo, Spinner, errorText } from '../ui/bits';

/** Takes the token of a move-to-the-secure-address link out of the URL before anything else runs. */
export function takeHandoffToken(): string {
  const token = location.hash.replace(/^#/, '');
  if (location.hash) history.replaceState(null, '', location.pathname + location.search);
  return token;
}

// Read once at load: the fragment is gone from the address bar by the time the page renders.
const arrivedWith = location.pathname === '/handoff' ? takeHandoffToken() : '';

/** Landing page of a handoff link: signs this browser in on the secure address. */
export function Handoff({ token = arrivedWith }: { token?: string }) {
  const { refreshMe } = useApp();
  const [error, setError] = useState('');
  useEffect(() => {
    if (!token) { setError('This link is incomplete. Sign in instead.'); return; }
    let live = true;
    (async () => {
      try {
        await api.redeemHandoff(token);
        await refreshMe();
        if (live) navigate('/', true);
      } catch (e) {
        if (live) setError(errorText(e));
      }
    })();
    return () => { live = false; };
  }, [token]);
  return (
    <div class="center-screen hero-bg">
      <div class="card narrow">
        <div class="brand big"><Logo /> Hearthplay</div>
        {!error && <Spinner label="Signing you in on the secure address…" />}
        {error && (<><h1>This link can't be used</h1><ErrorBox text={error} /><a class="btn primary" href="/signin" data-autofocus>Go to sign-in</a></>)}
      </div>
    </div>
  );
}
