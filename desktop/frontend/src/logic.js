// The page's rules, apart from how they are drawn: which screen shows, the
// status card, the words of the helpers every screen uses. No DOM here, so
// the rules run under Node's test runner as they run in the window.

// One word for each operating system, whichever spelling a program or
// another machine used: "windows", "macos", "linux", else as given.
/** @param {unknown} os */
export function osWord(os) {
  const w = String(os ?? '')
    .trim()
    .toLowerCase()
    .replace(/[\s_-]/g, '');
  if (w === 'darwin' || w === 'macos' || w === 'mac' || w === 'osx') return 'macos';
  if (w === 'windows' || w === 'win32' || w === 'win') return 'windows';
  return w;
}

// The system the page runs on, from the program's Platform answer: Linux
// when there is none (the call failed), as this app runs only there.
/** @param {unknown} answer */
export function platformOf(answer) {
  return osWord(answer) || 'linux';
}

// How an Allow is confirmed here: the system's own authentication dialog
// asks for the user's password.
export const approverMethod = 'your password';

// The account an agent's command runs as: "administrator" on Windows,
// "root" elsewhere.
/** @param {unknown} platform */
export function adminWord(platform) {
  return osWord(platform) === 'windows' ? 'administrator' : 'root';
}

// The word for this computer: "PC" on Windows, "Mac" on macOS.
/** @param {unknown} platform */
export function platformWord(platform) {
  const os = osWord(platform);
  if (os === 'windows') return 'PC';
  if (os === 'macos') return 'Mac';
  return 'computer';
}

// Whether this machine reaches a peer now: the service names a path only
// for a peer whose tunnel it has seen answer.
/** @param {{online?: boolean, path?: string}} peer */
export function peerReached(peer) {
  return Boolean(peer.online) && (peer.path === 'direct' || peer.path === 'relay');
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

// Why this install never offers an update (a build without a release key,
// a package's install), as a sentence; empty when it may update itself.
export function updateUnavailable(update) {
  return asSentence(update?.unsupported);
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
  const labels = String(fqdn ?? '')
    .split('.')
    .filter(Boolean);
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
  const reached = online.filter(peerReached);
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
  // 0 ms is a measured latency too (a machine next door).
  return typeof peer.latencyMs === 'number' ? `${word} · ${Math.round(peer.latencyMs)} ms` : word;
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

// Toasts: one at a time, gone 1.8 s after it was shown; one with a button
// stays long enough to reach the button.
export const TOAST_MS = 1800;
export const TOAST_ACTION_MS = 8000;

/** @typedef {{label: string, run: () => unknown}} ToastAction */

export class Toasts {
  /** @param {(text: string | null, action?: ToastAction) => void} onChange */
  constructor(onChange, timers = globalThis) {
    this.onChange = onChange;
    this.timers = timers;
    this.current = null;
    this.timer = null;
  }

  /**
   * @param {unknown} text
   * @param {ToastAction} [action]
   */
  show(text, action) {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.current = String(text);
    this.onChange(this.current, action);
    this.timer = this.timers.setTimeout(
      () => {
        this.timer = null;
        this.current = null;
        this.onChange(null);
      },
      action ? TOAST_ACTION_MS : TOAST_MS,
    );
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

// -- first-run guidance -------------------------------------------------------

// The stored step: "new" (also for anything unknown), "welcomed", "done".
/** @param {unknown} stored */
export function onboardingValue(stored) {
  return stored === 'welcomed' || stored === 'done' ? stored : 'new';
}

// The guidance screen for the stored step, the chosen screen and whether a
// sign-in screen was shown in this run: { guide, store }, where guide is
// "welcome", "connected" or null and store a step to save now, or null.
/**
 * @param {string} stored
 * @param {string} screen
 * @param {boolean} sawSignIn
 * @returns {{guide: 'welcome' | 'connected' | null, store: string | null}}
 */
export function onboarding(stored, screen, sawSignIn) {
  const value = onboardingValue(stored);
  if (value === 'new' && screen === 'main' && !sawSignIn) return { guide: null, store: 'done' };
  if (value === 'new' && (screen === 'signed-out' || screen === 'signing-in')) return { guide: 'welcome', store: null };
  if (value !== 'done' && screen === 'main' && sawSignIn) return { guide: 'connected', store: null };
  return { guide: null, store: null };
}

// -- AI-agent requests ----------------------------------------------------------

/** @param {string} kind */
export function agentVerb(kind) {
  switch (kind) {
    case 'info':
      return 'look at';
    case 'run':
      return 'run a command on';
    case 'read':
      return 'read a file on';
    case 'write':
      return 'change a file on';
    default:
      return '';
  }
}

/**
 * @typedef {{id: string, agent: string, machine: string, kind: string, from?: string, command?: string,
 *   path?: string, content?: string, reason?: string, canDecide?: boolean, requester?: string,
 *   dashboard?: boolean}} AgentRequest
 */

// The requests this machine can answer, oldest first.
/** @param {{agentRequests?: AgentRequest[]} | null | undefined} snap */
export function decidableRequests(snap) {
  return (snap?.agentRequests ?? []).filter((r) => r.canDecide);
}

// The card's words for one request; method names how an Allow is signed,
// admin the account a command runs as on this system.
/**
 * @param {{agent: string, machine: string, kind: string, dashboard?: boolean, requester?: string, from?: string}} r
 * @param {string} method
 * @param {number} more other decidable requests waiting
 * @param {string} [admin]
 */
export function agentCardText(r, method, more, admin = 'root') {
  const verb = agentVerb(r.kind);
  const title = verb ? `${r.agent} wants to ${verb} ${r.machine}` : `${r.agent} wants to ${r.machine}`;
  let asked = '';
  if (r.dashboard) asked = `Asked through the dashboard${r.requester ? ` for ${r.requester}` : ''}`;
  else if (r.from) asked = `Asked on ${r.from}`;
  let note = `It runs as ${admin} on ${r.machine}. Only allow what you understand. Allowing asks for ${method}.`;
  if (more > 0) note += ` ${more} more waiting.`;
  return { title, asked, note };
}

// -- the approver section of the agents panel -----------------------------------

/**
 * @typedef {{available?: boolean, why?: string, method?: string, set?: boolean, confirmed?: boolean,
 *   activeAt?: string, fingerprint?: string, mismatch?: boolean, deviceOnly?: boolean}} ApproverState
 */

// Title, text and buttons of the section for an ApproverState; settingUp is
// true while a set-up call runs; when formats activeAt for the reader.
/**
 * @param {ApproverState} st
 * @param {{settingUp?: boolean, when?: (at: string) => string}} [opts]
 */
export function approverView(st, { settingUp = false, when = (at) => new Date(at).toLocaleString() } = {}) {
  const method = st.method || 'your password';
  const activeSoon = Boolean(st.confirmed && st.activeAt);
  const allowedHere = Boolean(st.set && st.confirmed && !activeSoon);
  let title;
  if (allowedHere) title = 'Requests are allowed here';
  else if (activeSoon) title = 'Starts working soon';
  else if (st.set) title = 'Waiting for you to confirm it';
  else title = 'Allow requests on this computer';
  let text;
  if (settingUp && !st.set) text = `Waiting for ${method}…`;
  else if (!st.available) text = st.why || 'Not available on this computer.';
  else if (st.mismatch)
    text =
      'Your workspace has a different key for this computer than the one sent from here. Stop allowing here, then set it up again.';
  else if (st.set && activeSoon)
    text = `Confirmed. It starts working ${when(st.activeAt ?? '')}; you got an email about it. Its code is ${st.fingerprint}.`;
  else if (st.set && st.confirmed) text = `Requests from your agents show here. Each Allow asks for ${method}.`;
  else if (st.set)
    text = `Its code is ${st.fingerprint}. Allow it in this app on a computer that already answers requests, or, if it's your first, confirm it in the dashboard (Settings → AI agents) with the same code.`;
  else text = `Answer agents' requests here instead of the dashboard, with ${method} for each one.`;
  /** @type {Array<{id: string, label: string, call: string}>} */
  const buttons = [];
  if (st.available) {
    if (!st.set && !st.mismatch)
      buttons.push({ id: 'approver-set-up', label: `Set up with ${method}`, call: 'SetUpApprover' });
    else buttons.push({ id: 'approver-remove', label: 'Stop allowing here', call: 'RemoveApprover' });
    if (st.confirmed && st.deviceOnly)
      buttons.push({
        id: 'approver-device-only-off',
        label: 'Allow in the dashboard again',
        call: 'TurnOffDeviceOnly',
      });
  }
  return { title, text, buttons, allowedHere, pollConfirm: Boolean(st.set && !st.confirmed), method };
}

// -- remote control ----------------------------------------------------------------

// The request prompt's words: title, the warning for a machine outside the
// network, a note for this machine's own test view, and whether "Always
// allow" is offered. The machine's own request has no full name either:
// the host marks it as its own ("self"), and it is always asked for.
/**
 * @param {{name: string, fqdn?: string, self?: boolean}} req
 * @param {string[] | undefined} features
 * @param {string} word
 */
export function remotePrompt(req, features, word) {
  const askAlways = (features ?? []).includes('remote-ask-always');
  const own = req.self === true;
  return {
    title: `${req.name} wants to control this ${word}`,
    warning: req.fqdn || own ? '' : "This computer isn't in your network. It used this computer's ID.",
    note: own ? `It's this ${word} viewing itself, for a test.` : '',
    remember: Boolean(req.fqdn) && !askAlways && !own,
  };
}

// What the page says when sharing the screen failed.
/** @param {unknown} e */
export function captureFailureText(e) {
  const msg = e instanceof Error ? e.message : typeof e === 'string' ? e : '';
  return msg.startsWith('Share') ? msg : "Couldn't share this screen";
}
