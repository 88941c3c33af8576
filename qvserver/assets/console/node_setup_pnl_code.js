// First-run setup: the first administrator, with the setup code the server showed at start.
qv.code("node_setup_pnl_code", function () {
  const panel = this;
  const el = panel.elements;

  // The note sits under the form's button, below the fold of a short window: it is scrolled
  // into view, so that a refusal never looks like a button that did nothing.
  function say(text) {
    el.nu_note.textContent = text || "";
    el.nu_note.hidden = !text;
    if (text) el.nu_note.scrollIntoView({ block: "nearest" });
  }

  panel.on_show = () => el.nu_name.focus();

  el.nu_form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const checks = [
      [!el.nu_name.value.trim(), "Give the name you will sign in with.", el.nu_name],
      [el.nu_password.value.length < 12, "The password needs at least 12 characters.", el.nu_password],
      [el.nu_password.value !== el.nu_again.value, "The two passwords differ.", el.nu_again],
      [!el.nu_code.value.trim(), "Give the setup code the server showed when it started.", el.nu_code],
    ];
    const failed = checks.find((check) => check[0]);
    if (failed) {
      say(failed[1]);
      failed[2].focus();
      return;
    }
    el.nu_go.disabled = true;
    const answer = await qv.call("node.ask", "setup",
      { name: el.nu_name.value, password: el.nu_password.value, code: el.nu_code.value });
    el.nu_go.disabled = false;
    if (answer.ok && answer.csrf) {
      el.nu_form.reset();
      say("");
      qv.emit("node.signed_in", { name: answer.name, csrf: answer.csrf }, panel);
      return;
    }
    if (answer.status === 409) qv.emit("node.setup_over", null, panel);
    else if (answer.status === 403) say("That isn't the setup code this server showed when it started.");
    else if (answer.status === 429) say("Too many tries from this address. Wait a few minutes, then try again.");
    else say(answer.message || "The administrator couldn't be created just now. Try again.");
  });
});
