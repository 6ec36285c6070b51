import { render } from 'preact';
import { html } from 'htm/preact';
import { App, start } from './app.js';
import './style.css';

const root = document.getElementById('app');
render(html`<${App} />`, root);
start();
