// The console's frame: the top bar, the menu and the stage, and node.ask, the one road to the
// server and the only holder of the forgery token.
qv.code("node_master_pnl_code", function () {
  const panel = this;
  const el = panel.elements;
  const stage = qv.panel("nm_stage");
  const OPEN = ["whoami", "login", "setup"];
  const UNAVAILABLE = "Server administration is not available just now.";
  const NO_ANSWER = "The server didn't answer. Check your connection and try again.";
  const SIGNIN = "node_signin_pnl";
  let name = "";
  let csrf = null;
  let menu = [];

  const isObject = (x) => x !== null && typeof x === "object" && !Array.isArray(x);

  async function ask(fn, data) {
    let payload = data === undefined ? null : data;
    if (!OPEN.includes(fn) && csrf) payload = Object.assign({}, isObject(data) ? data : {}, { csrf });
    try {
      const answer = await qv.execute(fn, payload);
      const out = isObject(answer) ? answer : {};
      return Object.assign(out, { ok: true, status: 200, message: typeof out.message === "string" ? out.message : "" });
    } catch (error) {
      const status = typeof error.status === "number" ? error.status : 0;
      if (status === 401 && name && !OPEN.includes(fn)) qv.emit("node.signed_out", null, panel);
      const out = isObject(error.body) ? error.body : {};
      return Object.assign(out, { ok: false, status, message: status === 0 ? NO_ANSWER : error.message });
    }
  }
  panel.provide("node.ask", ask);
  panel.provide("node.me", () => name);

  function problem(text) {
    el.nm_problem.textContent = text || "";
    el.nm_problem.hidden = !text;
  }

  function clearStage(keep) {
    for (const view of stage.panels) if (view.id !== keep) view.remove();
  }

  async function showDoor(key, line) {
    name = "";
    csrf = null;
    el.nm_name.textContent = "";
    el.nm_name.hidden = true;
    el.nm_out.hidden = true;
    el.nm_menu.hidden = true;
    clearStage(key);
    try {
      await stage.load(key);
    } catch (error) {
      problem(UNAVAILABLE);
      return;
    }
    if (key === SIGNIN) await qv.call("node.signin.say", line || "");
  }

  async function openItem(key) {
    const item = menu.find((i) => i.key === key) || menu[0];
    if (!item) return;
    const id = "mi_" + item.key;
    el.nm_menu.select(id);
    for (const [itemId, button] of Object.entries(el.nm_menu.items)) {
      if (itemId === id) button.setAttribute("aria-current", "page");
      else button.removeAttribute("aria-current");
    }
    problem("");
    try {
      await stage.load(item.panel);
    } catch (error) {
      if (error.status === 401) qv.emit("node.signed_out", null, panel);
      else problem("This screen couldn't be loaded. Try again.");
    }
  }

  async function showApp(who, token) {
    name = who;
    csrf = token;
    el.nm_name.textContent = who;
    el.nm_name.hidden = false;
    el.nm_out.hidden = false;
    const answer = await ask("menu");
    if (name !== who) return;
    if (!answer.ok) {
      if (answer.status !== 401) problem(answer.message || UNAVAILABLE);
      return;
    }
    menu = Array.isArray(answer.menu) ? answer.menu : [];
    el.nm_menu.build({
      button_defs: menu.map((item) => ({ id: "mi_" + item.key, label: item.title })),
      ElementType: "button",
      RadioMode: true,
      switch_width: 0,
      Color: "var(--soft)",
      SelectColor: "var(--ink)",
      OverColor: "var(--accent)",
      Margin: "0 4px 0 0",
    }, function () { openItem(this.id.slice(3)); });
    el.nm_menu.hidden = false;
    clearStage(null);
    problem("");
    if (menu.length) await openItem(menu[0].key);
  }

  panel.on("node.signed_in", (data) => { showApp(data.name, data.csrf); });
  panel.on("node.signed_out", () => { if (name) showDoor(SIGNIN, "Your sign-in has ended. Sign in again."); });
  panel.on("node.setup_over", () => { if (!name) showDoor(SIGNIN, "This server already has an administrator. Sign in."); });

  el.nm_out.addEventListener("click", async () => {
    const who = name;
    await ask("logout");
    if (who && name === who) showDoor(SIGNIN, "");
  });

  (async () => {
    const answer = await ask("whoami");
    if (!answer.ok) {
      problem(answer.message || UNAVAILABLE);
      return;
    }
    const node = typeof answer.node === "string" ? answer.node : "";
    el.nm_node.textContent = node;
    if (node) document.title = "Server administration: " + node;
    if (isObject(answer.admin) && answer.admin.name) showApp(answer.admin.name, answer.csrf);
    else showDoor(answer.setup_needed ? "node_setup_pnl" : SIGNIN, "");
  })();
});
