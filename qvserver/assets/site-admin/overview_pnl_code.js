// Overview: the site's facts and features, and the switches the site's administrator may use.
qv.code("overview_pnl_code", function () {
  const panel = this;
  const el = panel.elements;
  const RESTARTS = " The site restarts, which takes a few seconds.";
  const TRIES = 20;
  const PAUSE_MS = 1500;
  let asking = null;  // {verb, explanation, call, data, done(answer)}

  const isObject = (x) => x !== null && typeof x === "object" && !Array.isArray(x);
  const text = (x) => (typeof x === "string" ? x : "");
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const ask = (name, data) => qv.call("admin.ask", name, data);

  function make(tag, content, className) {
    const node = document.createElement(tag);
    if (content !== undefined) node.textContent = content;
    if (className) node.className = className;
    return node;
  }

  function fact(term, value) {
    el.ov_facts.append(make("dt", term));
    const dd = make("dd");
    if (value instanceof Node) dd.append(value);
    else dd.textContent = value;
    el.ov_facts.append(dd);
  }

  function problem(line) {
    el.ov_problem.textContent = line || "";
    el.ov_problem.hidden = !line;
  }

  function closeForm() {
    asking = null;
    el.ov_ask.hidden = true;
  }

  function ready(on) {
    el.ov_go.disabled = !on;
    el.ov_cancel.disabled = !on;
    if (on && asking) el.ov_go.textContent = asking.verb;
  }

  function openForm(feature, job) {
    asking = job;
    el.ov_ask_title.textContent = job.verb + ": " + text(feature.title);
    el.ov_ask_what.textContent = job.explanation + RESTARTS;
    ready(true);
    problem("");
    el.ov_ask.hidden = false;
    el.ov_go.focus();
  }

  // The job a feature's button does, or null when it has none; a database row that can't be
  // switched on may say why in place of its detail.
  function jobFor(feature, answer) {
    const key = feature.key;
    const database = answer.database;
    if (key === "database" && !feature.on && isObject(database)) {
      if (database.can_switch_on) {
        return {
          verb: "Switch on",
          explanation: "The server makes a new, empty database for this site alone and restarts the site with it. " +
            "The site's accounts and tables are kept there from then on. It can't be switched off again from this page.",
          call: "database.enable",
          data: {},
          done: (later) => isObject(later.database) && later.database.own === true,
        };
      }
      return { why_not: text(database.why_not) };
    }
    const switches = isObject(answer.switches) ? answer.switches : {};
    const sw = switches[key];
    if (!isObject(sw)) return null;
    const switched = (on) => (later) =>
      isObject(later.switches) && isObject(later.switches[key]) && later.switches[key].on === on;
    if (sw.can_switch_on === true) {
      return { verb: "Switch on", explanation: text(sw.on_text), call: "feature.set", data: { key, on: true }, done: switched(true) };
    }
    if (sw.can_switch_off === true) {
      return { verb: "Switch off", explanation: text(sw.off_text), call: "feature.set", data: { key, on: false }, done: switched(false) };
    }
    return null;
  }

  function draw(answer) {
    const summary = isObject(answer.overview) ? answer.overview : {};
    el.ov_facts.replaceChildren();
    const description = text(summary.description);
    fact("Site", description ? text(summary.site) + ": " + description : text(summary.site));
    const domains = Array.isArray(summary.domains) ? summary.domains.map(text) : [];
    const list = make("ul");
    for (const domain of domains) list.append(make("li", domain));
    fact(domains.length === 1 ? "Address" : "Addresses", list);
    fact("Secure connection", summary.https ? "On" : "Off");
    fact("Certificate", text(summary.certificate));

    el.ov_features.replaceChildren();
    const features = Array.isArray(summary.features) ? summary.features.filter(isObject) : [];
    for (const feature of features) {
      const row = make("tr");
      row.dataset.key = text(feature.key);
      row.append(make("td", text(feature.title)));
      row.append(make("td", feature.on ? "On" : "Off", feature.on ? "on" : "off"));
      const detail = make("td", text(feature.detail));
      row.append(detail);
      const actions = make("td", undefined, "actions");
      const job = jobFor(feature, answer);
      if (job && job.call) {
        const button = make("button", job.verb, "plain");
        button.type = "button";
        button.addEventListener("click", () => openForm(feature, job));
        actions.append(button);
      } else if (job && job.why_not) {
        detail.textContent = job.why_not;
      }
      row.append(actions);
      el.ov_features.append(row);
    }
  }

  async function load() {
    const answer = await ask("overview");
    el.ov_wait.hidden = true;
    if (answer.ok) {
      draw(answer);
    } else if (answer.status !== 403) {
      el.ov_wait.className = "note bad";
      el.ov_wait.textContent = answer.message || "The overview couldn't be loaded. Try again.";
      el.ov_wait.hidden = false;
    }
  }

  el.ov_cancel.addEventListener("click", closeForm);

  el.ov_ask.addEventListener("submit", async (event) => {
    event.preventDefault();
    const job = asking;
    if (!job || el.ov_go.disabled) return;
    ready(false);
    el.ov_go.textContent = "Working…";
    problem("");
    const answer = await ask(job.call, job.data);
    if (answer.status === 403) return;
    if (!answer.ok) {
      ready(true);
      problem(answer.message || "That couldn't be switched. Try again.");
      return;
    }
    for (let i = 0; i < TRIES; i++) {
      await pause(PAUSE_MS);
      if (!panel.isConnected || asking !== job) return;
      const later = await ask("overview");
      if (later.status === 403) return;
      if (later.ok && job.done(later)) {
        closeForm();
        draw(later);
        qv.emit("admin.features_changed", null, panel);
        return;
      }
    }
    ready(true);
    problem("It is saved, but the site has not restarted with it yet. Look again in a minute, or ask the server's administrator.");
  });

  panel.on_show = load;
});
