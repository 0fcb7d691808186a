// The page's rules, apart from how they are drawn: which screen shows, the
// status card, the words of the helpers every screen uses. No DOM here, so
// the rules run under Node's test runner as they run in the window.

// The word for this computer: "PC" on Windows, "Mac" on macOS.
export function platformWord(platform) {
  if (platform === 'windows') return 'PC';
  if (platform === 'darwin') return 'Mac';
  return 'computer';
}

// The screen for a State (the app's answer to State and each "state" event).
export function chooseScreen(state) {
  if (!state) return 'loading';
  if (state.setup) return 'setup';
  if (!state.service) return 'no-service';
  if (!state.snap) return 'error';
  switch (state.snap.backendState) {
    case 'NeedsLogin':
      return 'signed-out';
    case 'LoggingIn':
      return 'signing-in';
    case 'NeedsApproval':
      return 'approval';
    default:
      return 'main';
  }
}

// A text shown inline as a sentence: capitalised, with a full stop.
export function asSentence(text) {
  const t = String(text ?? '').trim();
  if (!t) return '';
  const s = t[0].toUpperCase() + t.slice(1);
  return /[.!?…]$/.test(s) ? s : s + '.';
}

// "just now", "5m ago", "3h ago", "2d ago"; "recently" when unknown.
export function timeSince(moment, now = Date.now()) {
  const seconds = (now - new Date(moment).getTime()) / 1000;
  if (Number.isNaN(seconds) || seconds < 0) return 'recently';
  if (seconds < 90) return 'just now';
  if (seconds < 3600) return `${Math.round(seconds / 60)}m ago`;
  if (seconds < 86400) return `${Math.round(seconds / 3600)}h ago`;
  return `${Math.round(seconds / 86400)}d ago`;
}

// The network's own name: the second label of this machine's full name
// when that name has more than three labels; else none.
export function networkLabel(fqdn) {
  const labels = String(fqdn ?? '').split('.').filter(Boolean);
  return labels.length > 3 ? labels[1] : '';
}

// The network's name as the account menu shows it: its own name, else this
// machine's whole name.
export function networkName(fqdn) {
  return networkLabel(fqdn) || String(fqdn ?? '');
}

// Time the tunnel needs before a relayed path counts as settled.
export const FASTER_PATH_WINDOW_MS = 150_000;

function devices(n) {
  return `${n} device${n === 1 ? '' : 's'}`;
}

// The status card: tone ("on", "off", "busy"), title and line.
//   wish: the connection the user wants (the switch)
//   runningSince: when the state last became "Running" (ms), or null
export function statusCard({ wish, snap, runningSince = null, now = Date.now(), word = 'computer' }) {
  const state = snap?.backendState;
  const running = state === 'Running';
  if (!wish) {
    if (running || state === 'Starting') {
      return { tone: 'busy', title: 'Disconnecting…', line: 'Closing the secure tunnel' };
    }
    return { tone: 'off', title: 'Disconnected', line: `This ${word} can't reach your devices` };
  }
  if (!running) {
    const line = state === 'Starting' ? 'Starting the secure tunnel' : 'Waking the Velmora service';
    return { tone: 'busy', title: 'Connecting…', line };
  }
  const peers = snap.peers ?? [];
  const online = peers.filter((p) => p.online);
  const reached = online.filter((p) => p.path === 'direct' || p.path === 'relay');
  const relayed = online.filter((p) => p.path === 'relay');
  let line;
  if (online.length > 0 && reached.length === 0) {
    line = 'Tunnel is up · reaching your devices…';
  } else if (reached.length < online.length) {
    line = `Reached ${reached.length} of ${devices(online.length)} so far…`;
  } else if (relayed.length > 0 && runningSince !== null && now - runningSince < FASTER_PATH_WINDOW_MS) {
    line = `${devices(online.length)} reachable. Finding a faster path to ${relayed.length}…`;
  } else {
    const net = snap.self ? networkLabel(snap.self.fqdn) : '';
    line = net ? `Private network · ${net}` : 'Private network';
  }
  return { tone: 'on', title: 'Connected', line };
}

// The switch shows the user's fresh choice until the service catches up.
export class ConnectionWish {
  constructor() {
    this.optimistic = null; // { value, serial }
    this.serial = 0;
    this.lastWant = undefined;
  }

  // The wish for a snapshot's "wantRunning"; a change there drops the
  // optimistic value.
  value(wantRunning) {
    if (this.lastWant !== undefined && wantRunning !== this.lastWant) this.optimistic = null;
    this.lastWant = wantRunning;
    return this.optimistic ? this.optimistic.value : Boolean(wantRunning);
  }

  // The user flipped the switch; the number names this flip.
  set(value) {
    this.serial += 1;
    this.optimistic = { value, serial: this.serial };
    return this.serial;
  }

  // 4 s after the flip's call finished: drop it unless another flip came.
  settle(serial) {
    if (this.optimistic && this.optimistic.serial === serial) this.optimistic = null;
  }
}

// A peer's badge on the devices list.
export function peerBadge(peer, now = Date.now()) {
  if (!peer.online) return peer.lastSeen ? timeSince(peer.lastSeen, now) : 'Offline';
  const word = peer.path === 'direct' ? 'Direct' : peer.path === 'relay' ? 'Relayed' : 'Online';
  return peer.latencyMs ? `${word} · ${Math.round(peer.latencyMs)} ms` : word;
}

// Peers sorted online first, then by name.
export function sortPeers(peers) {
  return [...(peers ?? [])].sort(
    (a, b) => Number(b.online) - Number(a.online) || String(a.name).localeCompare(String(b.name)),
  );
}

// The exit-node choices: "Nothing" and each peer that offers itself, with
// the chosen one (by name, ignoring case).
export function exitNodeChoices(routing, peers, word = 'computer') {
  const chosen = String(routing?.exitNode ?? '').toLowerCase();
  const offers = (peers ?? []).filter((p) => p.exitNode);
  const entries = [
    { name: '', label: 'Nothing', detail: `Use this ${word}'s own internet`, enabled: true, chosen: chosen === '' },
  ];
  for (const p of offers) {
    entries.push({
      name: p.name,
      label: p.name,
      detail: p.online ? p.ipv4 : 'Offline',
      enabled: Boolean(p.online),
      chosen: chosen !== '' && String(p.name).toLowerCase() === chosen,
    });
  }
  return { entries, anyOffer: offers.length > 0, chosen: chosen !== '' };
}

// Toasts: one at a time, gone 1.8 s after it was shown.
export const TOAST_MS = 1800;

export class Toasts {
  constructor(onChange, timers = globalThis) {
    this.onChange = onChange;
    this.timers = timers;
    this.current = null;
    this.timer = null;
  }

  show(text) {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.current = String(text);
    this.onChange(this.current);
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      this.current = null;
      this.onChange(null);
    }, TOAST_MS);
  }
}

// Runs a user's action: a failure shows its text as a toast.
export async function run(toasts, action) {
  try {
    return await action();
  } catch (e) {
    toasts.show(e instanceof Error ? e.message : String(e));
    return undefined;
  }
}
