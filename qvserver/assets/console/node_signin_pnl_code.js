// Sign-in: an administrator's name and password.
qv.code("node_signin_pnl_code", function () {
  const panel = this;
  const el = panel.elements;

  function say(text) {
    el.ns_note.textContent = text || "";
    el.ns_note.hidden = !text;
  }

  panel.provide("node.signin.say", (text) => {
    say(text);
    el.ns_password.value = "";
    el.ns_name.focus();
  });
  panel.on_show = () => el.ns_name.focus();

  el.ns_form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const account = el.ns_name.value;
    const password = el.ns_password.value;
    if (!account.trim() || !password) {
      say("Give your account and password.");
      (account.trim() ? el.ns_password : el.ns_name).focus();
      return;
    }
    el.ns_go.disabled = true;
    const answer = await qv.call("node.ask", "login", { name: account, password });
    el.ns_go.disabled = false;
    el.ns_password.value = "";
    if (answer.ok && answer.csrf) {
      say("");
      el.ns_name.value = "";
      qv.emit("node.signed_in", { name: answer.name, csrf: answer.csrf }, panel);
      return;
    }
    if (answer.status === 401) say("That account and password are not an administrator of this server.");
    else if (answer.status === 429) say("Too many tries from this address. Wait a few minutes, then try again.");
    else say(answer.message || "Couldn't sign in just now. Try again.");
    el.ns_password.focus();
  });
});
