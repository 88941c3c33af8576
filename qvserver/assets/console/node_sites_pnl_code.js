// The Overview: the node at a glance, every host with its state, traffic and certificate, the
// actions on hosts, adding a site and reloading the settings.
qv.code("node_sites_pnl_code", function () {
  const panel = this;
  const el = panel.elements;
  const ask = (fn, data) => qv.call("node.ask", fn, data);
  const DASH = "\u2013";
  let added = null;        // names of the sites added in the console, once read
  let readProblem = "";    // the alert line a failed read of the state left
  let pending = null;      // the action waiting for the open question
  let byHand = false;      // the add form's address was typed by hand
  let timer = null;
  let shown = false;

  const make = (tag, text, className) => {
    const node = document.createElement(tag);
    if (text !== undefined && text !== null) node.textContent = String(text);
    if (className) node.className = className;
    return node;
  };
  const isNumber = (n) => typeof n === "number" && Number.isFinite(n);
  const number = (n) => (isNumber(n) ? n.toLocaleString() : DASH);

  function bytes(n) {
    if (!isNumber(n)) return DASH;
    if (n === 0) return "0 B";
    const units = ["B", "KB", "MB", "GB", "TB"];
    let v = n;
    let i = 0;
    while (v >= 1024 && i < units.length - 1) {
      v /= 1024;
      i += 1;
    }
    if (i === 0) return `${v.toLocaleString()} B`;
    return `${v.toLocaleString(undefined, { minimumFractionDigits: 1, maximumFractionDigits: 1 })} ${units[i]}`;
  }

  // The median and the 99th percentile as the status gives their buckets' bounds. The status
  // stands a huge number in for "more than 10 s"; any bound past 10,000 ms reads so, and then
  // each value carries its own unit.
  function latencyText(p50, p99) {
    const over = (ms) => isNumber(ms) && ms > 10000;
    if (!over(p50) && !over(p99)) return `\u2264${number(p50)} / \u2264${number(p99)} ms`;
    const one = (ms) => (over(ms) ? "> 10 s" : `\u2264${number(ms)} ms`);
    return `${one(p50)} / ${one(p99)}`;
  }

  function uptime(seconds) {
    const s = isNumber(seconds) ? Math.floor(seconds) : 0;
    const d = Math.floor(s / 86400);
    const h = Math.floor((s % 86400) / 3600);
    const m = Math.floor((s % 3600) / 60);
    if (d > 0) return `${d}d ${h}h`;
    if (s >= 3600) return `${Math.floor(s / 3600)}h ${m}m`;
    return `${m}m`;
  }

  function say(text) {
    el.st_said.textContent = text || "";
    el.st_said.hidden = !text;
  }

  function problem(text) {
    el.st_problem.textContent = text || "";
    el.st_problem.hidden = !text;
  }

  // The form's refusal, brought into sight: it sits under the form's buttons, which on a short
  // or narrow screen end at (or below) the window's bottom edge.
  function formNote(text) {
    el.st_form_note.textContent = text || "";
    el.st_form_note.hidden = !text;
    if (text) el.st_form_note.scrollIntoView({ block: "nearest" });
  }

  function stopTimer() {
    if (timer !== null) clearInterval(timer);
    timer = null;
  }

  function badge(text, tone, tip) {
    const b = make("span", text, "badge" + (tone ? " " + tone : ""));
    if (tip) b.title = tip;
    return b;
  }

  function certificateCell(td, c) {
    if (!c || typeof c !== "object") {
      td.textContent = DASH;
      return;
    }
    const days = isNumber(c.days_left) ? c.days_left : null;
    const tone = days === null ? "warn" : days < 14 ? "bad" : days < 30 ? "warn" : "ok";
    td.appendChild(badge(`${days === null ? "?" : days} days`, tone));
    const groups = Array.isArray(c.names) ? c.names : [];
    let kind = " " + (c.kind || "");
    if (groups.length > 1) kind += ` \u00d7 ${groups.length}`;
    if (c.renewing) kind += " (renewing)";
    td.appendChild(document.createTextNode(kind));
    const tips = [];
    for (const g of groups) {
      const names = Array.isArray(g.names) ? g.names : [];
      const left = isNumber(g.days_left) ? `${g.days_left} days` : "no certificate";
      tips.push(`${names.join(", ")}: ${left}${g.shared ? " (shared)" : ""}`);
      if (g.error || !isNumber(g.days_left)) {
        const line = make("div", `${names[0] || ""}: ${g.error ? "renewal failed" : "no certificate yet"}`, "small trouble");
        if (g.error) line.title = String(g.error);
        td.appendChild(line);
      }
    }
    if (tips.length) td.title = tips.join("\n");
  }

  function actionButton(label, tip, run) {
    const b = make("button", label);
    b.type = "button";
    if (tip) b.title = tip;
    b.addEventListener("click", run);
    return b;
  }

  const QUESTIONS = {
    restart: ["Restart", "The site stops answering for a moment while it starts again. Other sites are not touched."],
    stop: ["Stop", "The site stops answering until it is started again. Nothing of it is removed."],
    remove: ["Remove", "The server stops serving the site and takes it off its list. Its folder and pages are left as they are."],
  };
  const TITLES = { restart: "Restart {}", stop: "Stop serving {}", remove: "Remove {}" };

  function closeQuestion() {
    el.st_ask.hidden = true;
    pending = null;
  }

  function closeForm() {
    el.st_form.hidden = true;
    formNote("");
  }

  function question(kind, name, run) {
    closeForm();
    const [button, text] = QUESTIONS[kind];
    el.st_ask_title.textContent = TITLES[kind].replace("{}", name) + "?";
    el.st_ask_text.textContent = text;
    el.st_ask_go.textContent = button;
    pending = run;
    el.st_ask.hidden = false;
    el.st_ask_go.focus();
  }

  // A call that changes something: its message in the status line, or its refusal in the alert line.
  async function change(fn, data, failed) {
    const answer = await ask(fn, data);
    if (answer.status !== 401) {
      if (answer.ok) {
        problem("");
        say(answer.message);
      } else {
        problem(answer.message || failed);
      }
    }
    return answer;
  }

  async function hostAction(action, name) {
    await change("site." + action, { name }, "That couldn't be done. Try again.");
    await load();
  }

  async function readAdded() {
    const answer = await ask("sites.list");
    if (answer.ok) added = Array.isArray(answer.added) ? answer.added : [];
    return answer;
  }

  async function removeSite(name) {
    await change("sites.remove", { name }, "The site couldn't be removed. Try again.");
    await readAdded();
    await load();
  }

  async function enter(name) {
    const tab = window.open("", "_blank");
    const answer = await ask("site.enter", { name });
    if (answer.ok && typeof answer.url === "string" && answer.url) {
      if (tab) {
        tab.opener = null;
        tab.location.href = answer.url;
      } else {
        window.location.href = answer.url;
      }
      return;
    }
    if (tab) tab.close();
    if (answer.status !== 401) problem(`${name}: ${answer.message || "its administration couldn't be opened."}`);
  }

  function actions(host) {
    const td = make("td", null, "actions");
    const name = host.name;
    const running = host.state === "running";
    if (running) {
      td.appendChild(actionButton("Restart", "", () => question("restart", name, () => hostAction("restart", name))));
      td.appendChild(actionButton("Stop", "", () => question("stop", name, () => hostAction("stop", name))));
    } else {
      td.appendChild(actionButton("Start", "", () => { closeQuestion(); hostAction("start", name); }));
    }
    const c = host.certificate;
    if (running && c && c.kind === "acme" && !c.renewing)
      td.appendChild(actionButton("Renew", "", () => { closeQuestion(); hostAction("renew", name); }));
    if (running)
      td.appendChild(actionButton("Administer", "Open this site's own administration, as yourself", () => enter(name)));
    if (Array.isArray(added) && added.includes(name))
      td.appendChild(actionButton("Remove", "Stop serving this site and take it off the server; its folder is left",
        () => question("remove", name, () => removeSite(name))));
    return td;
  }

  function hostRow(host) {
    const tr = document.createElement("tr");
    const site = make("td");
    site.appendChild(make("strong", host.name));
    if (host.default) site.appendChild(make("div", "default", "small soft"));
    const state = make("td");
    // A running host with an error (an address it couldn't bind, a program that keeps failing)
    // serves only in part.
    const tone = host.state === "running" ? (host.error ? "warn" : "ok") : host.state === "stopped" ? "warn" : "bad";
    state.appendChild(badge(host.state, tone, host.error ? String(host.error) : ""));
    if (host.error) state.appendChild(make("div", host.error, "small trouble"));
    const p = host.process;
    if (p && typeof p === "object") {
      let line = `program ${p.state}`;
      if (isNumber(p.restarts) && p.restarts > 0) line += `, ${p.restarts} restarts`;
      const div = make("div", line, "small soft");
      if (p.last_exit !== undefined && p.last_exit !== null)
        div.title = typeof p.last_exit === "string" ? p.last_exit : JSON.stringify(p.last_exit);
      state.appendChild(div);
    }
    const m = host.metrics && typeof host.metrics === "object" ? host.metrics : {};
    const requests = make("td", number(m.requests), "num");
    requests.appendChild(make("div", bytes(m.bytes), "small soft"));
    const classes = m.status && typeof m.status === "object" ? m.status : {};
    const latency = m.latency_ms && typeof m.latency_ms === "object" ? m.latency_ms : {};
    const lat = isNumber(latency.p50) ? latencyText(latency.p50, latency.p99) : DASH;
    const pool = host.pool && typeof host.pool === "object" ? `${number(host.pool.in_flight)} / ${number(host.pool.capacity)}` : DASH;
    const cert = make("td");
    certificateCell(cert, host.certificate);
    tr.append(site, state, make("td", (Array.isArray(host.domains) ? host.domains : []).join(", ")), requests,
      make("td", [classes["2xx"], classes["4xx"], classes["5xx"]].map(number).join(" / "), "num"),
      make("td", lat, "num"), make("td", pool, "num"), cert, actions(host));
    return tr;
  }

  function leftOutRow(name, tone, text, note) {
    const tr = document.createElement("tr");
    const site = make("td");
    site.appendChild(make("strong", name));
    const state = make("td");
    state.appendChild(badge(text, tone));
    if (note) state.appendChild(make("div", note, "small soft"));
    tr.append(site, state);
    for (let i = 0; i < 7; i += 1) tr.appendChild(make("td"));
    return tr;
  }

  function draw(status) {
    const hosts = (Array.isArray(status.hosts) ? status.hosts : []).filter((h) => h && typeof h === "object");
    const running = hosts.filter((h) => h.state === "running").length;
    // Running isn't the same as well: a site with an error, one that failed and one whose
    // host.json was left out all have problems.
    const rejected = Array.isArray(status.rejected) ? status.rejected : [];
    const problems = hosts.filter((h) => h.error || (h.state !== "running" && h.state !== "stopped")).length +
      rejected.filter((name) => !hosts.some((h) => h.name === name)).length;
    const requests = hosts.reduce((sum, h) => sum + (h.metrics && isNumber(h.metrics.requests) ? h.metrics.requests : 0), 0);
    const conn = status.connections && typeof status.connections === "object" ? status.connections : {};
    const cards = [
      ["Node", status.node_name || ""],
      ["Up for", uptime(status.uptime_seconds)],
      ["Sites running", `${running} of ${hosts.length}` + (problems ? `, ${problems} with problems` : "")],
      ["Requests", number(requests)],
      ["Connections", `${number(conn.accepted)} (${number(conn.busy)} busy)`],
      ["Listening on", Array.isArray(status.endpoints) ? status.endpoints : []],
    ];
    el.st_cards.replaceChildren(...cards.map(([label, value]) => {
      const card = make("div", null, Array.isArray(value) ? "wide" : "");
      const shown = Array.isArray(value) ? make("span") : make("span", value);
      if (Array.isArray(value))
        value.forEach((address, i) => shown.append(...(i ? [", "] : []), make("span", address, "address")));
      card.append(make("span", label), shown);
      return card;
    }));
    const rows = hosts.map(hostRow);
    for (const name of Array.isArray(status.rejected) ? status.rejected : [])
      rows.push(leftOutRow(name, "bad", "config error", "left out: its host.json has errors (see the log)"));
    for (const name of Array.isArray(status.inactive) ? status.inactive : []) rows.push(leftOutRow(name, "", "inactive"));
    el.st_rows.replaceChildren(...rows);
    el.st_updated.textContent = "updated " + new Date().toLocaleTimeString();
  }

  async function load() {
    if (!panel.isConnected) {
      stopTimer();
      return;
    }
    const status = await ask("status");
    if (!status.ok) {
      if (status.status !== 401) {
        readProblem = status.message || "The server's state couldn't be read. Try again.";
        problem(readProblem);
      }
      return;
    }
    // A refresh that reads the state again takes away the line a failed one left (not another
    // call's refusal shown since).
    if (readProblem && el.st_problem.textContent === readProblem) problem("");
    readProblem = "";
    if (added === null) await readAdded();
    if (panel.isConnected) draw(status);
  }

  panel.on_show = () => {
    shown = true;
    stopTimer();
    load();
    timer = setInterval(() => { if (shown) load(); }, 5000);
  };
  panel.on_hide = () => {
    shown = false;
    stopTimer();
  };

  el.st_ask.addEventListener("submit", (event) => {
    event.preventDefault();
    const run = pending;
    closeQuestion();
    if (run) run();
  });
  el.st_ask_cancel.addEventListener("click", closeQuestion);

  el.st_reload.addEventListener("click", async () => {
    el.st_reload.disabled = true;
    const answer = await ask("reload");
    el.st_reload.disabled = false;
    if (Array.isArray(answer.actions)) {
      const problems = Array.isArray(answer.problems) ? answer.problems : [];
      let text = (answer.status === 200 ? "Reloaded:" : "Not reloaded:") + "\n" + answer.actions.join("\n");
      if (problems.length) text += "\n\nProblems:\n" + problems.join("\n");
      if (!answer.ok || problems.some((p) => String(p).startsWith("error"))) {
        say("");
        problem(text);
      } else {
        problem("");
        say(text);
      }
    } else if (answer.status !== 401) {
      problem(answer.message || "The configuration couldn't be reloaded. Try again.");
    }
    await readAdded();
    await load();
  });

  el.st_add.addEventListener("click", async () => {
    closeQuestion();
    el.st_form.hidden = false;
    formNote("");
    el.st_name.focus();
    const answer = await readAdded();
    if (!answer.ok) return;
    const shared = typeof answer.shared_address === "string" && answer.shared_address ? answer.shared_address : null;
    // A site without an address of its own takes the shared https ones too, which need a
    // certificate that a site added here doesn't have yet.
    const https = Array.isArray(answer.shared_https) ? answer.shared_https : [];
    el.st_listen.required = !shared || https.length > 0;
    el.st_listen_hint.textContent = !shared
      ? "An IP address and a port. 127.0.0.1 is this machine only; 0.0.0.0 is every network it is on."
      : https.length
        ? `Give an http address of its own, such as 127.0.0.1:8081: this server's shared addresses include https (${https.join(", ")}), which needs a certificate. For https, add one to the site's host.json once it runs, and reload.`
        : `Leave "Where it listens" empty to share this server's address, ${shared}, with its other sites.`;
  });
  el.st_add_cancel.addEventListener("click", closeForm);

  el.st_name.addEventListener("input", () => {
    if (!byHand) el.st_domain.value = el.st_name.value ? el.st_name.value + ".localhost" : "";
  });
  el.st_domain.addEventListener("input", () => { byHand = el.st_domain.value !== ""; });

  el.st_form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const name = el.st_name.value.trim();
    const domain = el.st_domain.value.trim();
    const listen = el.st_listen.value.trim();
    const checks = [
      [!name, "Give the site a name.", el.st_name],
      [!domain, "Give the address the site answers at.", el.st_domain],
      [el.st_listen.required && !listen, "Say where the site listens: an IP address and a port.", el.st_listen],
    ];
    const failed = checks.find((check) => check[0]);
    if (failed) {
      formNote(failed[1]);
      failed[2].focus();
      return;
    }
    el.st_add_go.disabled = true;
    const answer = await ask("sites.add", { name, domain, listen });
    el.st_add_go.disabled = false;
    if (answer.ok) {
      closeForm();
      el.st_form.reset();
      byHand = false;
      problem("");
      say(answer.message);
      await readAdded();
      await load();
    } else if (answer.status !== 401) {
      formNote(answer.message || "The site couldn't be added. Try again.");
    }
  });
});
