// Back end: where the site forwards requests and whether they are answered, and the program the
// server runs for it, with what it last wrote. Polled only while the screen is shown.
qv.code("backend_pnl_code", function () {
  const panel = this;
  const el = panel.elements;
  const POLL_MS = 5000;
  const TRIES = 40;
  const PAUSE_MS = 700;
  let drawn = false;
  let busy = false;
  let shownRestarts = 0;
  let timer = null;

  const isObject = (x) => x !== null && typeof x === "object" && !Array.isArray(x);
  const text = (x) => (typeof x === "string" ? x : "");
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const ask = (name, data) => qv.call("admin.ask", name, data);
  const STATES = { running: ["Running", "on"], starting: ["Starting", "off"],
    waiting: ["Stopped; waiting to start it again", "bad"], stopped: ["Stopped", "bad"] };
  const when = (t) => (typeof t === "string" && t ? t.replace("T", " ").replace(/(\.[0-9]+)?Z$/, " UTC") : "not yet");

  function make(tag, content, className) {
    const node = document.createElement(tag);
    if (content !== undefined) node.textContent = content;
    if (className) node.className = className;
    return node;
  }

  function fact(term, value, className) {
    el.be_facts.append(make("dt", term), make("dd", value, className));
  }

  function line(node, content, className) {
    node.textContent = content || "";
    node.className = className;
    node.hidden = !content;
  }

  const routesOf = (answer) => (Array.isArray(answer.routes) ? answer.routes.filter(isObject) : []);
  const restartsOf = (answer) =>
    isObject(answer.state) && typeof answer.state.restarts === "number" ? answer.state.restarts : 0;

  function draw(answer) {
    drawn = true;
    el.be_routes.replaceChildren();
    for (const r of routesOf(answer)) {
      const row = make("tr");
      row.append(make("td", r.path === "/" ? "everything" : text(r.path)), make("td", text(r.upstream)),
        make("td", String(r.timeout_seconds ?? "") + " seconds"),
        r.answering ? make("td", "Yes", "on") : make("td", "No: requests to it fail", "bad"));
      el.be_routes.append(row);
    }
    const program = isObject(answer.program) ? answer.program : null;
    el.be_program.hidden = !program;
    el.be_hint.textContent = program
      ? "Which program this site runs is set in the site's settings file, and allowed by the server's administrator."
      : "The server doesn't start this back end: it is run by someone else, and only reached from here.";
    if (!program) return;
    const state = isObject(answer.state) ? answer.state : null;
    const [label, className] = !state ? ["Not started", "bad"] : STATES[state.state] || [text(state.state), "off"];
    el.be_facts.replaceChildren();
    fact("State", label, className);
    const args = Array.isArray(program.args) ? program.args.map(text) : [];
    fact("Program", [text(program.command), ...args].join(" "));
    fact("Runs in", text(program.folder));
    shownRestarts = restartsOf(answer);
    if (state) {
      fact("Started", when(state.started));
      fact("Times it was started again", String(shownRestarts));
      if (state.last_exit !== null && state.last_exit !== undefined && state.last_exit !== "")
        fact("How it last ended", text(state.last_exit) || String(state.last_exit));
    }
    const out = el.be_output;
    const atEnd = out.scrollHeight - out.scrollTop - out.clientHeight <= 8;
    const lines = Array.isArray(answer.output) ? answer.output.map(text) : [];
    out.textContent = lines.length ? lines.join("\n") : "It has written nothing yet.";
    if (atEnd) out.scrollTop = out.scrollHeight;
    el.be_looked.textContent = "looked " + new Date().toLocaleTimeString();
  }

  async function load() {
    if (busy) return;
    const answer = await ask("backend.status");
    if (answer.ok) {
      draw(answer);
    } else if (!drawn && answer.status !== 403) {
      const cell = make("td", answer.message || "The back end's state couldn't be loaded. Try again.", "bad");
      cell.colSpan = 4;
      el.be_routes.replaceChildren();
      el.be_routes.append(make("tr"));
      el.be_routes.lastChild.append(cell);
    }
  }

  function stop() {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  }

  function tick() {
    timer = null;
    if (!panel.isConnected || panel.style.display === "none") return;
    load();
    timer = setTimeout(tick, POLL_MS);
  }

  function buttons(on) {
    el.be_go.disabled = !on;
    el.be_cancel.disabled = !on;
    el.be_go.textContent = on ? "Restart it" : "Working…";
  }

  el.be_restart.addEventListener("click", () => {
    buttons(true);
    line(el.be_problem, "", "note bad");
    el.be_ask.hidden = false;
    el.be_go.focus();
  });
  el.be_cancel.addEventListener("click", () => { el.be_ask.hidden = true; });

  el.be_ask.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (busy) return;
    busy = true;
    buttons(false);
    line(el.be_problem, "", "note bad");
    const before = shownRestarts;
    const answer = await ask("backend.restart");
    if (!answer.ok) {
      busy = false;
      buttons(true);
      if (answer.status !== 403) line(el.be_problem, answer.message || "It couldn't be restarted. Try again.", "note bad");
      return;
    }
    let last = null;
    let up = false;
    let answering = false;
    for (let i = 0; i < TRIES && panel.isConnected; i++) {
      await pause(PAUSE_MS);
      last = await ask("backend.status");
      if (last.status === 403) break;
      if (!last.ok) continue;
      up = restartsOf(last) > before && isObject(last.state) && last.state.state === "running";
      answering = routesOf(last).every((r) => r.answering === true);
      if (up && answering) break;
    }
    busy = false;
    buttons(true);
    el.be_ask.hidden = true;
    if (!last || !last.ok) return;
    draw(last);
    if (up && answering) line(el.be_said, "A fresh copy of the program is running and answering.", "note good");
    else if (up) line(el.be_said, "A fresh copy of the program is running, but nothing answers yet where requests are sent. Look at what it wrote below.", "note bad");
    else line(el.be_said, "The program has not come back yet. The server keeps trying; look at what it wrote below.", "note bad");
  });

  panel.on_show = () => {
    stop();
    load();
    timer = setTimeout(tick, POLL_MS);
  };
  panel.on_hide = stop;
});
