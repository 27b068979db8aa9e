import '@fontsource/raleway/200.css';
import '@fontsource/raleway/300.css';
import '@fontsource/pt-sans/400.css';
import '@fontsource/pt-sans/700.css';
import './styles/app.css';
import { render } from 'preact';
import { App } from './app';
import { chooseBridge } from './bridge';
import { browserLanguage, browserPlatform } from './platform';

const bridge = chooseBridge(window);
const root = document.getElementById('root');
if (root) {
  render(
    <App
      bridge={bridge}
      platform={browserPlatform()}
      browserLang={browserLanguage()}
      storage={() => window.localStorage}
      win={window}
    />,
    root,
  );
}
