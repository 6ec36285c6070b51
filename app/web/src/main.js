// First, so the start-up calls go out before the rest of the bundle is evaluated.
import './first_calls.js';
import { render } from 'preact';
import { html } from 'htm/preact';
import { App, start } from './app.js';
import './style.css';

// The page state takes the start-up answers before anything is drawn.
start();
render(html`<${App} />`, document.getElementById('app'));
