// Accounts: the node's administrators and the tokens of programs. One form serves every job.
qv.code("node_accounts_pnl_code", function () {
  const panel = this;
  const el = panel.elements;
  const ask = (fn, data) => qv.call("node.ask", fn, data);
  let job = null;

  const make = (tag, text, className) => {
    const node = document.createElement(tag);
    if (text !== undefined && text !== null) node.textContent = String(text);
    if (className) node.className = className;
    return node;
  };
  // To the minute: "2026-01-02T03:04:05.678Z" reads "2026-01-02 03:04".
  const minute = (ts) => (typeof ts === "string" && ts ? ts.replace("T", " ").slice(0, 16) : "never");

  function line(node, text) {
    node.textContent = text || "";
    node.hidden = !text;
  }

  function button(label, run, disabled) {
    const b = make("button", label, "plain");
    b.type = "button";
    b.disabled = !!disabled;
    b.addEventListener("click", run);
    return b;
  }

  function closeForm() {
    el.na_form.hidden = true;
    el.na_password.value = "";
    job = null;
  }

  function open(next) {
    job = next;
    el.na_new.hidden = true;
    el.na_token.textContent = "";
    el.na_form_title.textContent = next.title;
    el.na_go.textContent = next.button;
    el.na_form_text.textContent = next.text || "";
    el.na_form_text.hidden = !next.text;
    el.na_name_field.hidden = !next.name;
    el.na_name_label.textContent = next.name || "";
    el.na_password_field.hidden = !next.password;
    el.na_name.value = "";
    el.na_password.value = "";
    line(el.na_note, "");
    line(el.na_said, "");
    el.na_form.hidden = false;
    (next.name ? el.na_name : next.password ? el.na_password : el.na_go).focus();
  }

  async function load() {
    const [accounts, me] = await Promise.all([ask("accounts.list"), qv.call("node.me")]);
    if (accounts.ok) {
      const list = Array.isArray(accounts.accounts) ? accounts.accounts : [];
      el.na_count.textContent = list.length === 1 ? "1 account" : `${list.length} accounts`;
      el.na_rows.replaceChildren(...list.map((a) => {
        const tr = document.createElement("tr");
        const actions = make("td", null, "actions");
        actions.append(
          button("New password", () => open({
            title: `New password for ${a.name}`, button: "Set password", password: true,
            text: "Its other sign-ins end at once.", done: "The new password is set.",
            call: () => ask("accounts.set", { name: a.name, password: el.na_password.value }),
          })),
          button("Delete", () => open({
            title: `Delete the account ${a.name}`, button: "Delete",
            text: "It is signed out at once and can no longer sign in to server administration.",
            done: "The account was deleted.", call: () => ask("accounts.delete", { name: a.name }),
          }), list.length <= 1));
        tr.append(make("td", a.name === me ? `${a.name} (you)` : a.name), make("td", minute(a.created)), actions);
        return tr;
      }));
    } else if (accounts.status !== 401) {
      el.na_count.textContent = accounts.message || "The accounts couldn't be loaded. Try again.";
    }
    const tokens = await ask("tokens.list");
    if (tokens.ok) {
      const list = Array.isArray(tokens.tokens) ? tokens.tokens : [];
      if (list.length === 0) {
        const tr = document.createElement("tr");
        const td = make("td", "No tokens yet.", "soft");
        td.colSpan = 5;
        tr.appendChild(td);
        el.na_tokens.replaceChildren(tr);
      } else {
        el.na_tokens.replaceChildren(...list.map((t) => {
          const tr = document.createElement("tr");
          const actions = make("td", null, "actions");
          actions.appendChild(button("Take away", () => open({
            title: `Take away the token "${t.name}"`, button: "Take it away",
            text: "Whatever uses it stops working at once.", done: "The token no longer works.",
            call: () => ask("tokens.revoke", { id: t.id }),
          })));
          tr.append(make("td", t.name), make("td", minute(t.created)), make("td", t.created_by), make("td", minute(t.last_used)),
            actions);
          return tr;
        }));
      }
    }
  }

  el.na_add.addEventListener("click", () => open({
    title: "Add an account", button: "Add account", name: "Account (a short name or an email address)", password: true,
    text: "The account is another administrator of this server, with everything on these pages open to it.",
    done: "The account was added.",
    call: () => ask("accounts.set", { name: el.na_name.value.trim().toLowerCase(), password: el.na_password.value }),
  }));
  el.na_make.addEventListener("click", () => open({
    title: "Make a token", button: "Make the token", name: "What the token is for", token: true,
    call: () => ask("tokens.add", { name: el.na_name.value.trim() }),
  }));
  el.na_cancel.addEventListener("click", closeForm);
  el.na_copied.addEventListener("click", () => {
    el.na_token.textContent = "";
    el.na_new.hidden = true;
  });

  el.na_form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const current = job;
    if (!current) return;
    if (current.name && !el.na_name.value.trim()) {
      line(el.na_note, "Fill in the name.");
      el.na_name.focus();
      return;
    }
    if (current.password && el.na_password.value.length < 12) {
      line(el.na_note, "The password needs at least 12 characters.");
      el.na_password.focus();
      return;
    }
    el.na_go.disabled = true;
    const answer = await current.call();
    el.na_go.disabled = false;
    if (answer.ok) {
      closeForm();
      if (current.token) {
        el.na_token.textContent = typeof answer.token === "string" ? answer.token : "";
        el.na_new.hidden = false;
        el.na_copied.focus();
      } else {
        line(el.na_said, current.done);
      }
      await load();
    } else if (answer.status !== 401) {
      line(el.na_note, answer.message || "That couldn't be done. Try again.");
    }
  });

  panel.on_show = load;
});
