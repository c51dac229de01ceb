// Runs inside the built-in origin: checks what a built-in page may do and
// reports by navigating to the hosted test server (no connection is allowed).
(async () => {
  const out = {};
  const settle = (p) => p.then((v) => ({ ok: true, value: v }), (e) => ({ ok: false, error: e, isString: typeof e === 'string' }));
  try {
    const a = await fetch('/index.html');
    const b = await fetch('/');
    out.indexType = a.headers.get('Content-Type');
    out.csp1 = a.headers.get('Content-Security-Policy');
    out.csp2 = b.headers.get('Content-Security-Policy');
    const css = await fetch('/assets/app.css');
    out.cssType = css.headers.get('Content-Type');
    out.cssCsp = css.headers.get('Content-Security-Policy');
    const js = await fetch('/assets/app.js');
    out.jsText = await js.text();
  } catch (e) {
    out.fetchError = String(e);
  }
  // Every network address is outside the policy's connect-src.
  const port = new URLSearchParams(location.search).get('port');
  out.outside = {};
  for (const target of ['https://127.0.0.1/outside-ip', 'http://127.0.0.1:' + port + '/outside-http',
                        'https://localhost/outside-same-host']) {
    try {
      await fetch(target, { mode: 'no-cors' });
      out.outside[target] = 'reached';
    } catch (e) {
      out.outside[target] = 'blocked';
    }
  }
  try { eval('1'); out.evalAllowed = true; } catch (e) { out.evalAllowed = false; }
  out.origin = location.origin;
  out.set = await settle(window.morvane.invoke('store_set', { ns: 'e2e', key: 'local', value: 'from built-in' }));
  out.get = await settle(window.morvane.invoke('store_get', { ns: 'e2e', key: 'local' }));
  out.availability = await settle(window.morvane.invoke('workspace_cli_availability', {}));
  location.href = 'https://localhost/report?data=' + encodeURIComponent(JSON.stringify(out));
})();
