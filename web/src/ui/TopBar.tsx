import { api } from '../api';
import { navigate } from '../router';
import { useApp } from '../state';
import { Avatar, Logo } from './bits';

export function TopBar({ current }: { current: string }) {
  const { me, status, setMe } = useApp();
  if (!me) return null;
  const admin = me.user.role === 'admin';
  const link = (href: string, name: string, label: string) => (
    <a href={href} class={`nav-link ${current === name ? 'active' : ''}`} aria-current={current === name ? 'page' : undefined}>{label}</a>
  );
  const signOut = async () => {
    try { await api.logout(); } catch { /* signed out either way */ }
    setMe(null);
    navigate('/signin', true);
  };
  return (
    <header class="topbar">
      <a href="/" class="brand" aria-label="Library"><Logo /><span class="brand-name">{status?.serverName || 'Hearthplay'}</span></a>
      <nav class="nav">
        {link('/', 'home', 'Library')}
        {admin && link('/household', 'household', 'Household')}
        {admin && link('/people', 'people', 'People')}
        {admin && link('/system', 'system', 'This PC')}
      </nav>
      <div class="topbar-end">
        <a href="/account" class={`me-chip ${current === 'account' ? 'active' : ''}`} aria-label="Your account">
          <Avatar name={me.user.username} color={me.user.color} size="sm" />
          <span class="me-name">{me.user.username}</span>
        </a>
        <button class="btn ghost small" onClick={signOut}>Sign out</button>
      </div>
    </header>
  );
}
