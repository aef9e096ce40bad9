// The page's entry: the state is asked for at once, while the modules of
// the page (preloaded by the document) are still arriving, so the first
// render waits for whichever comes last instead of for both in turn.
import { prefetch } from './api.js';

prefetch('/api/state');
import('./app.js');
