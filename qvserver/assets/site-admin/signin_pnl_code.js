// Sign-in: a site administrator's login and password.
qv.code("signin_pnl_code", function () {
  const panel = this;
  const el = panel.elements;

  function say(text) {
    el.si_note.textContent = text || "";
    el.si_note.hidden = !text;
  }

  panel.provide("admin.signin.say", (text) => {
    say(text);
    el.si_password.value = "";
    el.si_login.focus();
  });
  panel.on_show = () => el.si_login.focus();

  el.si_form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const login = el.si_login.value;
    const password = el.si_password.value;
    if (!login.trim() || !password) {
      say("Give your login and password.");
      (login.trim() ? el.si_password : el.si_login).focus();
      return;
    }
    el.si_go.disabled = true;
    const answer = await qv.call("admin.ask", "login", { login, password });
    el.si_go.disabled = false;
    el.si_password.value = "";
    if (answer.ok && answer.admin !== null && typeof answer.admin === "object") {
      say("");
      el.si_login.value = "";
      qv.emit("admin.signed_in", answer.admin, panel);
      return;
    }
    if (answer.status === 403) say("That login and password are not a site administrator of this site.");
    else say(answer.message || "Couldn't sign in just now. Try again.");
    el.si_password.focus();
  });
});
