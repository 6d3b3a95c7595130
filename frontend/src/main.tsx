import { render } from 'preact';
import './styles/app.css';
import { App } from './app';
import { applyTheme, watchSystemTheme } from './lib/theme';
import { bootSession } from './state';

applyTheme();
watchSystemTheme();
render(<App />, document.getElementById('app')!);
void bootSession();
