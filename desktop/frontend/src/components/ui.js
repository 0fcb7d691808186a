// Small pieces every screen uses: the logo, shields, the pulsing dot, the
// step dots, buttons that run bound calls, switches and modal panels.
// Everything shown goes in as text: preact escapes it, and nothing here
// sets markup from a value.
import { h } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import htm from 'htm';

import { run } from '../logic.js';

export const html = htm.bind(h);

/** @typedef {import('../logic.js').Toasts} Toasts */

export function Logo({ size = 20 }) {
  return html`<img class="logo" src="/assets/logo.svg" width=${size} height=${size} alt="" />`;
}

/** @param {{tone: string}} props */
export function Shield({ tone }) {
  return html`<div class=${`shield shield-${tone}`} aria-hidden="true"></div>`;
}

export function Dot() {
  return html`<div class="pulse" aria-hidden="true"></div>`;
}

// The first-run step dots: step is 1, 2 or 3.
/** @param {{step: number}} props */
export function Steps({ step }) {
  return html`<div class="steps" id="steps" data-step=${step} aria-label=${`Step ${step} of 3`}>
    ${[1, 2, 3].map((n) => html`<span key=${n} class=${`step ${n === step ? 'step-on' : ''}`}></span>`)}
  </div>`;
}

// A button that runs a bound call and shows busyText while it runs.
/**
 * @param {{label: string, busyText?: string, action: () => Promise<unknown>, toasts: Toasts,
 *   kind?: string, id?: string, disabled?: boolean}} props
 */
export function ActionButton({ label, busyText, action, toasts, kind = 'primary', id, disabled = false }) {
  const [busy, setBusy] = useState(false);
  const click = async () => {
    setBusy(true);
    await run(toasts, action);
    setBusy(false);
  };
  return html`<button id=${id} class=${`btn btn-${kind}`} disabled=${busy || disabled} onClick=${click}>
    ${busy && busyText ? busyText : label}
  </button>`;
}

/** @param {{id?: string, on: boolean, onFlip: (v: boolean) => void, label: string, disabled?: boolean}} props */
export function Switch({ id, on: checked, onFlip, label, disabled = false }) {
  return html`<button
    id=${id}
    class=${`switch ${checked ? 'switch-on' : ''}`}
    role="switch"
    aria-checked=${checked ? 'true' : 'false'}
    aria-label=${label}
    disabled=${disabled}
    onClick=${() => onFlip(!checked)}
  >
    <span class="knob"></span>
  </button>`;
}

// A modal panel over the page; close, when given, runs on a click outside.
/** @param {{id: string, label: string, close?: () => void, children?: any}} props */
export function Modal({ id, label, close, children }) {
  const outside = (/** @type {MouseEvent} */ e) => {
    if (close && e.target === e.currentTarget) close();
  };
  return html`<div class="overlay" onMouseDown=${outside}>
    <div class="panel" id=${id} role="dialog" aria-modal="true" aria-label=${label}>${children}</div>
  </div>`;
}

/** @param {{icon: any, title: string, children?: any, id: string}} props */
export function StatusScreen({ icon, title, children, id }) {
  return html`<section class="status-screen" id=${id}>
    ${icon}
    <h1 id="screen-title">${title}</h1>
    ${children}
  </section>`;
}

// Menus: one open at a time in the whole page; a press outside the menu and
// its button, or Escape, closes it. Spread `mark` on both the button and the
// menu.
/** @type {{close: () => void} | null} */
let openMenu = null;
let menuIds = 0;

/** @returns {{open: boolean, toggle: () => void, close: () => void, mark: Record<string, string>}} */
export function useMenu() {
  const [open, setOpen] = useState(false);
  const id = useRef('');
  if (!id.current) id.current = `menu-${++menuIds}`;
  const self = useRef({ close: () => setOpen(false) }).current;
  useEffect(() => {
    if (!open) return undefined;
    const outside = (/** @type {Event} */ e) => {
      const t = /** @type {Element | null} */ (e.target);
      if (!t?.closest?.(`[data-menu="${id.current}"]`)) setOpen(false);
    };
    const key = (/** @type {KeyboardEvent} */ e) => {
      if (e.key === 'Escape') setOpen(false);
    };
    document.addEventListener('mousedown', outside, true);
    document.addEventListener('keydown', key, true);
    return () => {
      if (openMenu === self) openMenu = null;
      document.removeEventListener('mousedown', outside, true);
      document.removeEventListener('keydown', key, true);
    };
  }, [open]);
  // Opening closes the menu open before, in the same turn.
  const toggle = () => {
    if (!open) {
      if (openMenu && openMenu !== self) openMenu.close();
      openMenu = self;
    }
    setOpen(!open);
  };
  return { open, toggle, close: () => setOpen(false), mark: { 'data-menu': id.current } };
}
