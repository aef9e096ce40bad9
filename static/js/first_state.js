// A classic script loaded with `async`: it runs as soon as it arrives, before
// the page's modules have loaded and before the document is fully read, and
// asks for the first state so that the answer travels while the modules do.
// api.js hands the answer to the page's first state request.
(() => {
  const token = document.querySelector('meta[name="uplinker-token"]').content;
  const response = fetch('/api/state', { headers: { 'X-Uplinker-Token': token }, cache: 'no-store' });
  response.catch(() => {}); // a failure is reported to the request that takes it
  window.uplinkerFirstState = response;
})();
