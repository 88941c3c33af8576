// The site administration's frame: the top bar, the menu and the stage of screens, and
// admin.ask, the one road to the server for the panels.
qv.code("master_pnl_code", function () {
  const panel = this;
  const el = panel.elements;
  const stage = qv.panel("mst_stage");
  const UNAVAILABLE = "Site administration is not available just now.";
  const NO_ANSWER = "The server didn't answer. Check your connection and try again.";
  const SIGNIN = "signin_pnl";
  let admin = null;
  let menu = [];
  let current = null;

  const isObject = (x) => x !== null && typeof x === "object" && !Array.isArray(x);

  // One call; never throws. A 403 while signed in ends the page's sign-in, except for the two
  // calls that sign in.
  async function ask(name, data) {
    try {
      const answer = await qv.execute(name, data === undefined ? {} : data);
      const out = isObject(answer) ? answer : {};
      return Object.assign(out, {
        ok: out.success !== false,
        status: 200,
        message: typeof out.message === "string" ? out.message : "",
      });
    } catch (error) {
      const status = typeof error.status === "number" ? error.status : 0;
      if (status === 403 && admin && name !== "login" && name !== "enter") qv.emit("admin.signed_out", null, panel);
      return { ok: false, status, message: status === 0 ? NO_ANSWER : error.message };
    }
  }
  panel.provide("admin.ask", ask);

  function problem(text) {
    el.mst_problem.textContent = text || "";
    el.mst_problem.hidden = !text;
  }

  function clearStage(keep) {
    for (const view of stage.panels) if (view.id !== keep) view.remove();
  }

  async function showSignIn(line) {
    admin = null;
    current = null;
    el.mst_who.hidden = true;
    el.mst_menu.hidden = true;
    clearStage(SIGNIN);
    try {
      await stage.load(SIGNIN);
    } catch (error) {
      problem(UNAVAILABLE);
      return;
    }
    await qv.call("admin.signin.say", line || "");
  }

  async function open(key) {
    const item = menu.find((i) => i.key === key) || menu[0];
    if (!item) return;
    current = item.key;
    const id = "mi_" + item.key;
    el.mst_menu.select(id);
    for (const [itemId, button] of Object.entries(el.mst_menu.items)) {
      if (itemId === id) button.setAttribute("aria-current", "page");
      else button.removeAttribute("aria-current");
    }
    problem("");
    try {
      await stage.load(item.panel);
    } catch (error) {
      if (error.status === 403) qv.emit("admin.signed_out", null, panel);
      else problem("This screen couldn't be loaded. Try again.");
    }
  }

  async function showApp(who, keep) {
    admin = who;
    el.mst_name.textContent = typeof who.name === "string" ? who.name : "";
    el.mst_who.hidden = false;
    const answer = await ask("menu");
    if (admin !== who) return;
    if (!answer.ok) {
      if (answer.status !== 403) problem(answer.message || UNAVAILABLE);
      return;
    }
    menu = (Array.isArray(answer.menu) ? answer.menu : []).filter(isObject);
    el.mst_menu.build({
      button_defs: menu.map((item) => ({ id: "mi_" + item.key, label: "" })),
      ElementType: "button",
      RadioMode: true,
      switch_width: 0,
      Color: "var(--soft)",
      SelectColor: "var(--ink)",
      OverColor: "var(--accent)",
      Margin: "0 4px 0 0",
    }, function () { open(this.id.slice(3)); });
    // The titles are the server's text: put in as text, never as markup.
    for (const item of menu) {
      const button = el.mst_menu.items["mi_" + item.key];
      if (button) button.textContent = typeof item.title === "string" ? item.title : "";
    }
    el.mst_menu.hidden = false;
    clearStage(null);
    problem("");
    const kept = menu.find((i) => i.key === keep);
    await open(kept ? kept.key : menu.length ? menu[0].key : null);
  }

  panel.on("admin.signed_in", (who) => { if (isObject(who)) showApp(who, null); });
  panel.on("admin.signed_out", () => { if (admin) showSignIn("Your sign-in has ended. Sign in again."); });
  panel.on("admin.features_changed", () => { if (admin) showApp(admin, current); });

  el.mst_out.addEventListener("click", async () => {
    const was = admin;
    admin = null;
    await ask("logout");
    if (was) showSignIn("");
  });

  (async () => {
    let lapsed = false;
    let entryProblem = "";
    if (window.location.hash.startsWith("#enter=")) {
      const ticket = window.location.hash.slice(7);
      window.history.replaceState(null, "", window.location.pathname);
      const entered = await ask("enter", { ticket });
      // Refused: the way in has run out. Anything else (the server's store busy, no answer)
      // left it as it was, and the line says what went wrong.
      lapsed = !entered.ok && entered.status === 403;
      if (!entered.ok && !lapsed) entryProblem = entered.message || UNAVAILABLE;
    }
    const answer = await ask("whoami");
    if (!answer.ok) {
      if (answer.status === 503) problem("Site administration is not available: the server's own store can't be used.");
      else problem(answer.message || UNAVAILABLE);
      return;
    }
    const site = typeof answer.site === "string" ? answer.site : "";
    el.mst_site.textContent = site;
    document.title = "Site administration: " + site;
    if (isObject(answer.admin)) showApp(answer.admin, null);
    else showSignIn(lapsed ? "That way in has run out. Open the site again from Server administration, or sign in here." : "");
    if (entryProblem && !isObject(answer.admin)) problem(entryProblem);
  })();
});
