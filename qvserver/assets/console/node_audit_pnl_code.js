// The audit trail: who did what, from where, newest first.
qv.code("node_audit_pnl_code", function () {
  const panel = this;
  const el = panel.elements;

  const when = (ts) => (typeof ts === "string" ? ts.replace("T", " ").replace("Z", "") : "");
  const cell = (text, className) => {
    const td = document.createElement("td");
    td.textContent = text === undefined || text === null ? "" : String(text);
    if (className) td.className = className;
    return td;
  };

  async function load() {
    const answer = await qv.call("node.ask", "audit", { lines: 500 });
    if (!answer.ok) {
      if (answer.status !== 401) el.au_count.textContent = answer.message || "The audit log couldn't be read. Try again.";
      return;
    }
    const entries = (Array.isArray(answer.entries) ? answer.entries : []).filter((e) => e && typeof e === "object");
    el.au_rows.replaceChildren(...entries.slice().reverse().map((e) => {
      const f = e.fields && typeof e.fields === "object" ? e.fields : {};
      const tr = document.createElement("tr");
      tr.append(cell(when(e.ts), "when"), cell(f.user), cell(f.ip), cell(e.event, "lvl-" + e.level), cell(f.target),
        cell(f.result !== undefined && f.result !== null ? f.result : e.msg !== undefined ? e.msg : e.message));
      return tr;
    }));
    el.au_count.textContent = entries.length === 1 ? "1 entry" : `${entries.length} entries`;
  }

  el.au_refresh.addEventListener("click", load);
  panel.on_show = load;
});
