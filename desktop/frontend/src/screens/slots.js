// The screens and panels that the main view shows in its places, the one
// place main.js reads them from.
import { ConnectionScreen } from './connection.js';
import { ExitNodePanel } from './exit_node.js';

export const DevicesScreen = ConnectionScreen;
export { ExitNodePanel };
export { RemoteHome } from './remote_home.js';
export { RemoteSettingsPanel } from './settings.js';
export { RestartDialog, listenForDrops } from './devices.js';
export { openViewer } from '../components/viewing.js';
