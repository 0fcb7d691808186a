// The toolbar's icons: small line drawings in the text's colour, so the
// whole toolbar fits the viewer's header at its smallest size.
import { h } from 'preact';
import htm from 'htm';

const html = htm.bind(h);

const PATHS = {
  windows: 'M3 6h9v7H3zM6 3h8v7',
  shortcuts: 'M2 5h13v8H2zM5 8h1M8 8h1M11 8h1M5.5 10.5h6',
  soundOn: 'M3 7h3l4-3v10l-4-3H3zM12.5 6.5a3 3 0 0 1 0 5M14.5 4.5a6 6 0 0 1 0 9',
  soundOff: 'M3 7h3l4-3v10l-4-3H3zM12 7l4 4M16 7l-4 4',
  smooth: 'M2.5 12.5a6.5 6.5 0 1 1 13 0M9 12.5l3.5-4.5',
  hold: 'M6 3h6v0a3 3 0 0 1 3 3v6a3 3 0 0 1-3 3H6a3 3 0 0 1-3-3V6a3 3 0 0 1 3-3zM9 3v4',
  fullscreen: 'M2 6V2h4M12 2h4v4M16 12v4h-4M6 16H2v-4',
  exitFullscreen: 'M6 2v4H2M16 6h-4V2M12 16v-4h4M2 12h4v4',
};

/** @param {{name: keyof typeof PATHS}} props */
export function Icon({ name }) {
  return html`<svg
    class="rv-icon-svg"
    viewBox="0 0 18 18"
    width="16"
    height="16"
    aria-hidden="true"
    fill="none"
    stroke="currentColor"
    stroke-width="1.5"
    stroke-linecap="round"
    stroke-linejoin="round"
  >
    <path d=${PATHS[name]} />
  </svg>`;
}
