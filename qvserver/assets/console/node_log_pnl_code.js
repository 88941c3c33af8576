// The node log: the last 500 records, filtered by level in the page.
qv.code("node_log_pnl_code", function () {
  const panel = this;
  const el = panel.elements;
  const RANK = { trace: 0, debug: 1, info: 2, warn: 3, error: 4, fatal: 5 };
  let entries = [];

  // A record's message is "msg" in the log files.
  const message = (e) => (e.msg !== undefined ? e.msg : e.message);
  const when = (ts) => (typeof ts === "string" ? ts.replace("T", " ").replace("Z", "") : "");
  const cell = (text, className) => {
    const td = document.createElement("td");
    td.textContent = text === undefined || text === null ? "" : String(text);
    if (className) td.className = className;
    return td;
  };

  function draw() {
    const least = el.lg_level.value ? RANK[el.lg_level.value] : 0;
    const shown = entries.filter((e) => e && (RANK[e.level] ?? 0) >= least).reverse();
    el.lg_rows.replaceChildren(...shown.map((e) => {
      const tr = document.createElement("tr");
      tr.append(cell(when(e.ts), "when"), cell(e.level, "lvl-" + e.level), cell(e.host), cell(e.event), cell(message(e)));
      return tr;
    }));
    el.lg_count.textContent = shown.length === 1 ? "1 line" : `${shown.length} lines`;
  }

  async function load() {
    const answer = await qv.call("node.ask", "log", { lines: 500 });
    if (answer.ok) {
      entries = Array.isArray(answer.entries) ? answer.entries : [];
      draw();
    } else if (answer.status !== 401) {
      el.lg_count.textContent = answer.message || "The log couldn't be read. Try again.";
    }
  }

  el.lg_level.addEventListener("change", draw);
  el.lg_refresh.addEventListener("click", load);
  panel.on_show = load;
});
