import { render } from 'preact';
import { html } from 'htm/preact';
import { App, start } from './app.js';
import './style.css';

// The start-up calls go out before anything is drawn.
start();
render(html`<${App} />`, document.getElementById('app'));
