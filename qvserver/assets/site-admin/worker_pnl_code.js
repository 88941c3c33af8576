// Worker program: what the site's worker runs and how it is doing, polled while the screen is in
// the page, and its replacement by a fresh copy.
qv.code("worker_pnl_code", function () {
  const panel = this;
  const el = panel.elements;
  const POLL_MS = 5000;
  const TRIES = 30;
  const PAUSE_MS = 700;
  let drawn = false;
  let busy = false;
  let shownRestarts = 0;
  let timer = null;

  const isObject = (x) => x !== null && typeof x === "object" && !Array.isArray(x);
  const text = (x) => (typeof x === "string" ? x : "");
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const STATES = { running: ["Running", "on"], starting: ["Starting", "off"],
    waiting: ["Stopped; waiting to start it again", "bad"], stopped: ["Stopped", "bad"] };
  const when = (t) => (typeof t === "string" && t ? t.replace("T", " ").replace(/(\.[0-9]+)?Z$/, " UTC") : "not yet");

  // The screen's own calls; a 403 is the master panel's news.
  async function run(name) {
    try {
      return await qv.execute(name, {});
    } catch (error) {
      const status = typeof error.status === "number" ? error.status : 0;
      if (status === 403) qv.emit("admin.signed_out", null, panel);
      return { failed: true, status, message: status ? error.message : "" };
    }
  }

  function make(tag, content, className) {
    const node = document.createElement(tag);
    if (content !== undefined) node.textContent = content;
    if (className) node.className = className;
    return node;
  }

  function fact(term, value, className) {
    el.wk_facts.append(make("dt", term), make("dd", value, className));
  }

  function line(node, content, className) {
    node.textContent = content || "";
    node.className = className;
    node.hidden = !content;
  }

  function draw(answer) {
    drawn = true;
    const state = isObject(answer.state) ? answer.state : null;
    const program = isObject(answer.program) ? answer.program : {};
    const [label, className] = !state ? ["Not started", "bad"] : STATES[state.state] || [text(state.state), "off"];
    const notReady = state && state.state === "running" && answer.ready === false;
    el.wk_facts.replaceChildren();
    fact("State", label + (notReady ? ", not answering yet" : ""), className);
    const args = Array.isArray(program.args) ? program.args.map(text) : [];
    fact("Program", [text(program.command), ...args].join(" "));
    fact("Runs in", text(program.folder));
    fact("Each call may take", String(program.deadline_seconds ?? "") + " seconds");
    shownRestarts = state && typeof state.restarts === "number" ? state.restarts : 0;
    if (state) {
      fact("Started", when(state.started));
      fact("Times it was started again", String(shownRestarts));
      if (state.last_exit !== null && state.last_exit !== undefined && state.last_exit !== "")
        fact("How it last ended", text(state.last_exit) || String(state.last_exit));
    }
    const functions = Array.isArray(answer.functions) ? answer.functions.filter(isObject) : [];
    el.wk_functions.replaceChildren();
    for (const f of functions) {
      const [said, cls] = f.provided === true ? ["Yes", "on"]
        : f.provided === false ? ["Missing: calls to it are refused", "bad"] : ["not known yet", "off"];
      const row = make("tr");
      row.append(make("td", text(f.name)), make("td", said, cls));
      el.wk_functions.append(row);
    }
    if (functions.length === 0) {
      const cell = make("td", "The site's settings name no functions for the program to run.");
      cell.colSpan = 2;
      el.wk_functions.append(make("tr"));
      el.wk_functions.lastChild.append(cell);
    }
    el.wk_count.textContent = functions.length === 1 ? "1 function" : functions.length + " functions";
  }

  async function load() {
    const answer = await run("worker.status");
    if (!answer.failed) draw(answer);
    else if (!drawn) line(el.wk_said, answer.message || "The worker program's state couldn't be loaded.", "note bad");
  }

  function tick() {
    timer = null;
    if (!panel.isConnected) return;
    if (!busy) load();
    timer = setTimeout(tick, POLL_MS);
  }

  function buttons(on) {
    el.wk_go.disabled = !on;
    el.wk_cancel.disabled = !on;
    el.wk_go.textContent = on ? "Replace it" : "Working…";
  }

  function closeForm() {
    el.wk_ask.hidden = true;
  }

  el.wk_replace.addEventListener("click", () => {
    buttons(true);
    line(el.wk_problem, "", "note bad");
    el.wk_ask.hidden = false;
    el.wk_go.focus();
  });
  el.wk_cancel.addEventListener("click", closeForm);

  el.wk_ask.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (busy) return;
    busy = true;
    buttons(false);
    line(el.wk_problem, "", "note bad");
    const before = shownRestarts;
    const answer = await run("worker.replace");
    if (answer.failed) {
      busy = false;
      buttons(true);
      line(el.wk_problem, answer.message || "It couldn't be replaced. Try again.", "note bad");
      return;
    }
    for (let i = 0; i < TRIES && panel.isConnected; i++) {
      await pause(PAUSE_MS);
      const later = await run("worker.status");
      if (later.failed) continue;
      const state = isObject(later.state) ? later.state : null;
      if (state && state.restarts > before && state.state === "running" && later.ready === true) {
        busy = false;
        buttons(true);
        closeForm();
        draw(later);
        line(el.wk_said, "A fresh copy of the program is running.", "note good");
        return;
      }
    }
    busy = false;
    buttons(true);
    closeForm();
    load();
  });

  panel.on_show = () => {
    load();
    if (timer === null) timer = setTimeout(tick, POLL_MS);
  };
});
