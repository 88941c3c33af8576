// Accounts: the site's own accounts, with one form at a time to add, edit, set a new password,
// or switch an account off and on.
qv.code("accounts_pnl_code", function () {
  const panel = this;
  const el = panel.elements;
  let roles = [];
  let minPassword = 12;
  let job = null;  // the open form's job

  const isObject = (x) => x !== null && typeof x === "object" && !Array.isArray(x);
  const text = (x) => (typeof x === "string" ? x : "");
  const ask = (name, data) => qv.call("admin.ask", name, data);

  function make(tag, content, className) {
    const node = document.createElement(tag);
    if (content !== undefined) node.textContent = content;
    if (className) node.className = className;
    return node;
  }

  function said(line) {
    el.ac_said.textContent = line || "";
    el.ac_said.hidden = !line;
  }

  function problem(line) {
    el.ac_problem.textContent = line || "";
    el.ac_problem.hidden = !line;
  }

  function closeForm() {
    job = null;
    el.ac_form.hidden = true;
  }

  const JOBS = {
    add: (a) => ({
      title: "Add an account", label: "Add account", fields: ["name", "login", "password", "roles"], what: "",
      call: "accounts.add", done: "The account was added.",
      data: () => ({ name: el.ac_name.value, login: el.ac_login.value, password: el.ac_password.value, roles: ticked() }),
    }),
    edit: (a) => ({
      title: "Edit " + text(a.login), label: "Save", fields: ["name", "roles"], what: "", name: text(a.name),
      has: Array.isArray(a.roles) ? a.roles : [], call: "accounts.save", done: "The account was saved.",
      data: () => ({ id: a.id, name: el.ac_name.value, roles: ticked() }),
    }),
    password: (a) => ({
      title: "New password for " + text(a.login), label: "Set password", fields: ["password"],
      what: "They are signed out everywhere, and sign in again with the new password.",
      call: "accounts.password", done: "The new password is set.",
      data: () => ({ id: a.id, password: el.ac_password.value }),
    }),
    off: (a) => ({
      title: "Switch off " + text(a.login), label: "Switch off", fields: [],
      what: "They are signed out at once and cannot sign in until the account is switched on again. Nothing of theirs is removed.",
      call: "accounts.active", done: "The account is switched off.", data: () => ({ id: a.id, active: false }),
    }),
    on: (a) => ({
      title: "Switch on " + text(a.login), label: "Switch on", fields: [],
      what: "They can sign in again with their password.",
      call: "accounts.active", done: "The account is switched on.", data: () => ({ id: a.id, active: true }),
    }),
  };

  function ticked() {
    return [...el.ac_roles.querySelectorAll("input[name='role']")].filter((box) => box.checked).map((box) => box.value);
  }

  function openForm(kind, account) {
    job = JOBS[kind](account || {});
    const needs = (field) => job.fields.includes(field);
    el.ac_title.textContent = job.title;
    el.ac_name_row.hidden = !needs("name");
    el.ac_login_row.hidden = !needs("login");
    el.ac_password_row.hidden = !needs("password");
    el.ac_roles_row.hidden = !needs("roles");
    el.ac_name.value = job.name || "";
    el.ac_login.value = "";
    el.ac_password.value = "";
    el.ac_password_label.textContent = "Password (at least " + minPassword + " characters)";
    el.ac_roles.replaceChildren();
    if (roles.length === 0) el.ac_roles.append(make("p", "This site's definitions name no roles.", "hint"));
    for (const role of roles) {
      const label = make("label", undefined, "check");
      const box = document.createElement("input");
      box.type = "checkbox";
      box.name = "role";
      box.value = role;
      box.checked = (job.has || []).includes(role);
      label.append(box, document.createTextNode(" " + role));
      el.ac_roles.append(label);
    }
    el.ac_what.textContent = job.what;
    el.ac_what.hidden = !job.what;
    el.ac_go.textContent = job.label;
    el.ac_go.disabled = false;
    said("");
    problem("");
    el.ac_form.hidden = false;
    (needs("name") ? el.ac_name : needs("password") ? el.ac_password : el.ac_go).focus();
    el.ac_form.scrollIntoView({ block: "nearest" });
  }

  function button(label, kind, account) {
    const b = make("button", label, "plain");
    b.type = "button";
    b.addEventListener("click", () => openForm(kind, account));
    return b;
  }

  function draw(answer) {
    if (Array.isArray(answer.roles)) roles = answer.roles.map(text);
    if (typeof answer.min_password === "number") minPassword = answer.min_password;
    const accounts = Array.isArray(answer.accounts) ? answer.accounts.filter(isObject) : [];
    el.ac_rows.replaceChildren();
    for (const a of accounts) {
      const row = make("tr", undefined, a.active ? "" : "inactive");
      const had = Array.isArray(a.roles) ? a.roles.map(text) : [];
      row.append(make("td", text(a.name)), make("td", text(a.login)), make("td", had.length ? had.join(", ") : "none"),
        make("td", a.active ? "On" : "Off", a.active ? "on" : "off"), make("td", text(a.last_login) || "never"));
      const actions = make("td", undefined, "actions");
      actions.append(button("Edit", "edit", a), button("New password", "password", a),
        a.active ? button("Switch off", "off", a) : button("Switch on", "on", a));
      row.append(actions);
      el.ac_rows.append(row);
    }
    if (accounts.length === 0) {
      const cell = make("td", "This site has no accounts yet.");
      cell.colSpan = 6;
      el.ac_rows.append(make("tr"));
      el.ac_rows.lastChild.append(cell);
    }
    el.ac_count.textContent = accounts.length === 1 ? "1 account" : accounts.length + " accounts";
  }

  async function load() {
    const answer = await ask("accounts.list");
    if (answer.ok) {
      draw(answer);
    } else if (answer.status !== 403) {
      said("");
      el.ac_count.textContent = answer.message || "The accounts couldn't be loaded. Try again.";
    }
  }

  el.ac_add.addEventListener("click", () => openForm("add"));
  el.ac_cancel.addEventListener("click", closeForm);

  el.ac_form.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (!job) return;
    const needs = (field) => job.fields.includes(field);
    const missing = needs("name") && !el.ac_name.value.trim() ? ["the name", el.ac_name]
      : needs("login") && !el.ac_login.value.trim() ? ["the login", el.ac_login]
      : needs("password") && !el.ac_password.value ? ["a password", el.ac_password] : null;
    if (missing) {
      problem("Fill in " + missing[0] + ".");
      missing[1].focus();
      return;
    }
    const mine = job;
    problem("");
    el.ac_go.disabled = true;
    const answer = await ask(mine.call, mine.data());
    el.ac_go.disabled = false;
    if (answer.ok) {
      closeForm();
      draw(answer);
      said(mine.done);
    } else if (answer.status !== 403) {
      problem(answer.message || "That couldn't be saved. Try again.");
    }
  });

  panel.on_show = load;
});
