// The remote-control home's rules: remote ids, suggestions, cards and why a
// card can't be connected.

const CONTROLLABLE = new Set(['windows', 'macos', 'linux']);
export const MAX_SUGGESTIONS = 6;

// The 9-digit id in a typed text (blanks and dashes removed), or null.
export function parseRemoteID(text) {
  const digits = String(text ?? '').replace(/[\s-]/g, '');
  return /^\d{9}$/.test(digits) ? digits : null;
}

// "123 456 789" for nine digits, else the text as it is.
export function formatID(id) {
  const s = String(id ?? '');
  return /^\d{9}$/.test(s) ? `${s.slice(0, 3)} ${s.slice(3, 6)} ${s.slice(6)}` : s;
}

// A machine's key: its fqdn, or its name.
export function cardKey(m) {
  return m?.fqdn || m?.name || '';
}

// Peers matching the typed text: name starting with it first, then online.
export function suggestions(peers, text) {
  const q = String(text ?? '')
    .trim()
    .toLowerCase();
  if (!q) return [];
  return (peers ?? [])
    .filter(
      (p) =>
        String(p.name ?? '')
          .toLowerCase()
          .includes(q) ||
        String(p.ipv4 ?? '').startsWith(q) ||
        String(p.fqdn ?? '')
          .toLowerCase()
          .includes(q),
    )
    .map((p, i) => ({ p, i }))
    .sort(
      (a, b) =>
        Number(String(b.p.name).toLowerCase().startsWith(q)) - Number(String(a.p.name).toLowerCase().startsWith(q)) ||
        Number(Boolean(b.p.online)) - Number(Boolean(a.p.online)) ||
        a.i - b.i,
    )
    .slice(0, MAX_SUGGESTIONS)
    .map((x) => x.p);
}

// The viewer on this machine itself, for trying remote control alone.
/** @param {any} self @param {string} platform */
export function selfPeer(self, platform) {
  return { ...self, ipv4: '127.0.0.1', os: platform, online: true, path: 'direct' };
}

// This machine as the cards know it: its key, name and system, and the
// peer its own test view opens, which only the feature "remote-self"
// offers. Null before it has a name.
/** @param {any} snap @param {string} platform */
export function ownMachine(snap, platform) {
  const self = snap?.self;
  if (!self || !cardKey(self)) return null;
  const viewable = (snap.features ?? []).includes('remote-self');
  return { key: cardKey(self), name: self.name, os: platform, peer: viewable ? selfPeer(self, platform) : undefined };
}

// The three lists of cards: all devices, recent sessions, favourites. own
// (ownMachine) is this machine, whose recent test views are its own cards,
// never those of a machine that left the network.
export function cardLists(peers, sessions, own = null) {
  const recent = sessions?.recent ?? [];
  const byKey = new Map(recent.map((s) => [s.fqdn, s]));
  const peerByKey = new Map((peers ?? []).map((p) => [cardKey(p), p]));
  const all = [...(peers ?? [])]
    .sort((a, b) => Number(b.online) - Number(a.online) || String(a.name).localeCompare(String(b.name)))
    .map((p) => ({ key: cardKey(p), name: p.name, os: p.os, peer: p, session: byKey.get(cardKey(p)) }));
  const rec = recent.map((s) => {
    if (own && s.fqdn === own.key)
      return { key: s.fqdn, name: own.name, os: own.os, peer: own.peer, session: s, own: true };
    const p = peerByKey.get(s.fqdn);
    return { key: s.fqdn, name: p ? p.name : s.name, os: p ? p.os : s.os, peer: p, session: s };
  });
  const allByKey = new Map(all.map((c) => [c.key, c]));
  const recByKey = new Map(rec.map((c) => [c.key, c]));
  const favorites = (sessions?.favorites ?? []).map((k) => allByKey.get(k) ?? recByKey.get(k)).filter(Boolean);
  return { all, recent: rec, favorites };
}

// Why a card can't be connected; empty when it can.
export function cardReason(card) {
  if (card.own) return card.peer ? '' : 'Viewing itself is turned off';
  if (!card.peer) return card.session?.remoteId ? '' : 'Not in your network any more';
  if (!card.peer.online) return 'Offline';
  if (!CONTROLLABLE.has(String(card.peer.os ?? '').toLowerCase())) return "Can't be controlled yet";
  return '';
}

// What connecting a card does: a toast, connecting by id, or the viewer.
export function connectAction(card) {
  const why = cardReason(card);
  if (why) return { toast: `${card.name}: ${why.toLowerCase()}` };
  if (!card.peer && !card.own && card.session?.remoteId) return { id: card.session.remoteId };
  return { peer: card.peer };
}

// A failure's text without a leading "Error: ".
export function errorText(e) {
  const t = e instanceof Error ? e.message : String(e);
  return t.replace(/^Error: /, '');
}
