// The devices screen's rules, apart from how they are drawn: which peers
// show, what each row offers, the lines of transfers and wake notes.

// Search appears above this many peers.
export const SEARCH_ABOVE = 5;
// "done" and "canceled" transfers go this long after their last event.
export const TRANSFER_LINGER_MS = 5000;
// Wake notes: "Waking via …" stays this long, a failure this long.
export const WAKE_NOTE_MS = 90_000;
export const WAKE_ERROR_MS = 12_000;

const CONTROLLABLE = new Set(['windows', 'macos', 'linux']);

// The OS logo's name for a peer's "os".
export function osLogo(os) {
  const o = String(os ?? '').toLowerCase();
  if (o === 'windows') return 'windows';
  if (o === 'linux') return 'linux';
  if (o === 'darwin' || o === 'macos' || o === 'ios') return 'apple';
  if (o === 'android') return 'android';
  return 'screen';
}

// The own "self"."user" is set and is the peer's.
export function sameOwner(snap, peer) {
  const me = snap?.self?.user ?? '';
  return me !== '' && peer?.user === me;
}

function has(snap, feature) {
  return (snap?.features ?? []).includes(feature);
}

// Files can go to the peer now (and the row takes dropped files).
export function canSend(snap, wish, peer) {
  return (
    Boolean(wish) &&
    snap?.backendState === 'Running' &&
    Boolean(peer?.online) &&
    sameOwner(snap, peer) &&
    !has(snap, 'file-drops-off')
  );
}

export function canWake(snap, wish, peer) {
  const os = String(peer?.os ?? '').toLowerCase();
  return (
    Boolean(wish) &&
    snap?.backendState === 'Running' &&
    !peer?.online &&
    sameOwner(snap, peer) &&
    os !== 'android' &&
    os !== 'ios'
  );
}

export function canControl(snap, wish, peer) {
  return (
    has(snap, 'remote-desktop') &&
    Boolean(wish) &&
    Boolean(peer?.online) &&
    CONTROLLABLE.has(String(peer?.os ?? '').toLowerCase())
  );
}

// Peers by the pill ("all" or "online") and the search text, online first,
// then by name.
export function visiblePeers(peers, pill, search) {
  const q = String(search ?? '')
    .trim()
    .toLowerCase();
  return [...(peers ?? [])]
    .filter((p) => pill !== 'online' || p.online)
    .filter(
      (p) =>
        q === '' ||
        String(p.name ?? '')
          .toLowerCase()
          .includes(q) ||
        String(p.ipv4 ?? '').includes(q) ||
        String(p.fqdn ?? '')
          .toLowerCase()
          .includes(q),
    )
    .sort((a, b) => Number(b.online) - Number(a.online) || String(a.name).localeCompare(String(b.name)));
}

// The empty list's title and line, or null when something shows.
export function emptyList(peers, shown, search) {
  if ((peers ?? []).length === 0) {
    return {
      title: 'No other devices yet',
      line: 'Install Velmora on another computer or a server and sign in with the same account.',
    };
  }
  if (shown.length > 0) return null;
  const q = String(search ?? '').trim();
  return { title: 'Nothing here', line: q ? `No devices match “${q}”.` : 'None of your devices are online.' };
}

// A "drop:progress" merged into the transfer of its address.
export function mergeTransfer(transfers, p) {
  return { ...transfers, [p.ip]: { ...(transfers[p.ip] ?? {}), ...p } };
}

// What a transfer's line says; percent for "sending".
export function transferLine(t, sentence) {
  const many = (t.files ?? 0) > 1;
  switch (t.state) {
    case 'sending': {
      const pct = t.total > 0 ? Math.min(100, Math.round((t.sent * 100) / t.total)) : 0;
      return { text: `Sending ${t.name ?? ''}${many ? ` · ${t.file} of ${t.files}` : ''}`, percent: pct };
    }
    case 'done':
      return { text: !many && t.name ? `Sent ${t.name}` : `Sent ${t.files} files` };
    case 'canceled':
      return { text: `Stopped sending${many ? ` at ${t.file} of ${t.files}` : ''}` };
    case 'failed': {
      const why = t.error ? sentence(t.error) : 'Something went wrong.';
      const head = t.name ? `${t.name} wasn't sent${many ? ` (${t.file} of ${t.files})` : ''}. ` : '';
      return { text: head + why, failed: true };
    }
    default:
      return { text: '' };
  }
}

// "Waking via a, b…" or "Waking…".
export function wakingText(names) {
  return names?.length ? `Waking via ${names.join(', ')}…` : 'Waking…';
}

// The toast for a "drop:received": the folder is the one the file lies in
// (Downloads, or "Velmora Drops" where the service saves files).
export function receivedToast(r) {
  const parts = String(r.path || '').split(/[\\/]/);
  const folder = parts.length > 2 ? parts[parts.length - 2] : '';
  return `${r.name} from ${r.from}, saved in ${folder || 'Downloads'}`;
}

// The restart dialog's confirmation title and the toast after it.
export function restartWords(entry, word) {
  if (entry.current) return { title: `Restart this ${word}?`, toast: `Restarting this ${word}…`, id: '' };
  return { title: `Restart into ${entry.name}?`, toast: `Restarting into ${entry.name}…`, id: entry.id };
}

// The IPv4 of the row under a drop point that takes files now (rows that do
// carry data-drop-ip), or "" when the files fell elsewhere.
export function dropTargetAt(doc, drop) {
  if (!drop || !Array.isArray(drop.paths) || drop.paths.length === 0) return '';
  const el = doc.elementFromPoint(Number(drop.x), Number(drop.y));
  const row = el?.closest?.('[data-drop-ip]');
  return row?.getAttribute('data-drop-ip') ?? '';
}
