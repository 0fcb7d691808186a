// A stand-in for the program, for looking at the page in a browser while
// developing (`npm run dev` loads it before the page). It answers the bound
// calls from a scenario named in the address (?scene=running, ?scene=agent,
// ...) and logs each call; window.__mock.emit(name, payload) sends events.
// It is never embedded into the app.
export {};

const now = new Date().toISOString();
const peers = [
  {
    name: 'nas',
    fqdn: 'nas.acme.velmora.net',
    ipv4: '100.64.0.2',
    os: 'linux',
    online: true,
    lastSeen: now,
    path: 'direct',
    latencyMs: 3,
  },
  {
    name: 'laptop',
    fqdn: 'laptop.acme.velmora.net',
    ipv4: '100.64.0.3',
    os: 'macos',
    online: true,
    lastSeen: now,
    path: 'relay',
  },
  {
    name: 'old-pc',
    fqdn: 'old-pc.acme.velmora.net',
    ipv4: '100.64.0.4',
    os: 'windows',
    online: false,
    lastSeen: now,
    path: '',
  },
];
const me = { name: 'desk', fqdn: 'desk.acme.velmora.net', ipv4: '100.64.0.1' };
const snap = (backendState, extra = {}) => ({
  service: true,
  snap: {
    backendState,
    serverUrl: 'https://control.example',
    wantRunning: true,
    self: me,
    peers,
    version: '0.8.23',
    ...extra,
  },
});

/** @type {Record<string, any>} */
const scenes = {
  loading: null,
  setup: { service: false, setup: 'install' },
  'no-service': { service: false },
  error: { service: true, error: 'the service answered 500' },
  'signed-out': snap('NeedsLogin'),
  'signing-in': snap('LoggingIn', { authUrl: 'https://control.example/a/1' }),
  approval: snap('NeedsApproval'),
  running: snap('Running', { features: ['remote-desktop'] }),
  stopped: snap('Stopped', { wantRunning: false }),
  agent: snap('Running', {
    agentRequests: [
      {
        id: 'r1',
        agent: 'Claude',
        machine: 'desk',
        from: 'laptop',
        kind: 'run',
        command: 'df -h',
        reason: 'check the disk',
        at: now,
        canDecide: true,
      },
    ],
  }),
};

const params = new URLSearchParams(location.search);
const scene = params.get('scene') ?? 'running';
if (params.has('fresh')) localStorage.removeItem('onboarding');
else if (!localStorage.getItem('onboarding')) localStorage.setItem('onboarding', 'done');

/** @type {Partial<Record<import('./bound_methods').BoundMethod, (...args: any[]) => any>>} */
const answers = {
  State: () => scenes[scene] ?? scenes.running,
  Platform: () => params.get('platform') ?? 'linux',
  Routing: () => ({ exitNode: '', advertiseExitNode: false, rejectRoutes: false }),
  AgentsAllowed: () => true,
  ApproverState: () => ({ available: true, method: 'your password', set: false, confirmed: false, deviceOnly: false }),
  BootEntries: () => [],
  RemotePermissions: () => null,
  RemoteCaptureURL: (id) => `http://127.0.0.1:9/capture?token=mock&id=${id}`,
  RemoteRunning: () => null,
  RemoteWaiting: () => null,
};

/** @type {any} */ (globalThis).webkit = {
  messageHandlers: {
    velmora: {
      async postMessage(text) {
        const msg = JSON.parse(text);
        if (msg.drag) return null;
        console.log('bound call', msg.call, ...msg.args);
        const fn = answers[msg.call];
        return JSON.stringify(fn ? fn(...msg.args) : null);
      },
    },
  },
};
/** @type {any} */ (globalThis).__mock = {
  emit: (name, payload) => /** @type {any} */ (globalThis).__velmora?.emit(name, payload),
};
