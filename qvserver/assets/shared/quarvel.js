// quarvel.js: the platform's browser library. Panels (<qv-panel>) load their markup and code
// from the server by key; the two calls of the panel page model (?/resource/<key> and
// ?/execute/<function>); the fabric of topics and services between panels; form values,
// record sets, queries, object proxies and sign-in helpers; and the display components
// <qv-menu>, <qv-team> and <qv-cardmenu>. Plain HTML5 and JavaScript, no other library.
"use strict";

const qv = (() => {
  const config = { endpoint: null, namespace: null, debug: false };
  const panels = new Map();     // id -> <qv-panel>
  const topics = new Map();     // topic -> Set of {handler, owner}
  const services = new Map();   // name -> {fn, owner}
  const codes = new Map();      // code key -> panel function
  const codeFiles = new Map();  // code key -> promise of its function while its file loads

  const callPath = () => config.endpoint || window.location.pathname;
  const isPromise = (x) => x && typeof x.then === "function";

  function callError(call, name, status, body, message) {
    const error = new Error(message || `qv.${call}('${name}') failed (${status})`);
    error.status = status;
    if (body !== undefined) error.body = body;
    console.error(`qv.${call}('${name}') failed (${status})` + (message ? ": " + message : ""));
    emit("qv:error", { call, name, status });
    return error;
  }

  function configure(options) {
    Object.assign(config, options || {});
    return api;
  }

  function start(key, rootId = "root_pnl") {
    const go = () => {
      const root = panels.get(rootId);
      if (!root) {
        console.error(`qv.start: no <qv-panel id="${rootId}"> in the page`);
        return;
      }
      root.load(key).catch((error) => console.error("qv.start:", error));
    };
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", go, { once: true });
    else go();
  }

  async function get_resource(key, cb) {
    const answer = await fetch(`${callPath()}?/resource/${encodeURIComponent(key)}`);
    if (answer.status < 200 || answer.status > 299) {
      await answer.text().catch(() => "");
      throw callError("get_resource", key, answer.status);
    }
    const text = await answer.text();
    if (cb) cb.call(text, text);
    return text;
  }

  async function execute(name, data, cb) {
    const body = { function: name, data: data === undefined ? null : data };
    if (typeof config.namespace === "string" && config.namespace !== "") body.namespace = config.namespace;
    const answer = await fetch(`${callPath()}?/execute/${encodeURIComponent(name)}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Accept: "application/json" },
      body: JSON.stringify(body),
    });
    const type = answer.headers.get("Content-Type") || "";
    const result = type.includes("json") ? await answer.json() : await answer.text();
    if (answer.status < 200 || answer.status > 299) {
      let message = null;
      if (result && typeof result === "object") {
        if (typeof result.message === "string" && result.message !== "") message = result.message;
        else if (typeof result.error === "string" && result.error !== "") message = result.error;
      }
      throw callError("execute", name, answer.status, result, message);
    }
    if (cb) cb.call(result, result);
    return result;
  }

  function code(key, fn) {
    if (typeof fn !== "function") {
      console.error(`qv.code('${key}'): the second argument is the panel's function`);
      return;
    }
    codes.set(key, fn);
  }

  function panel(id) {
    return panels.get(id);
  }

  // The fabric

  function on(topic, handler, owner) {
    if (!topics.has(topic)) topics.set(topic, new Set());
    const subscription = { handler, owner };
    topics.get(topic).add(subscription);
    return () => {
      const set = topics.get(topic);
      if (set) set.delete(subscription);
    };
  }

  function off(topic, handler) {
    const set = topics.get(topic);
    if (!set) return;
    for (const s of [...set]) if (s.handler === handler) set.delete(s);
  }

  function emit(topic, data, source) {
    const set = topics.get(topic);
    if (!set) return 0;
    for (const s of [...set]) {
      try {
        s.handler.call(s.owner, data, { topic, source });
      } catch (error) {
        console.error(`qv.emit('${topic}'):`, error);
      }
    }
    return set.size;
  }

  function provide(name, fn, owner) {
    const old = services.get(name);
    if (old && old.fn !== fn) console.warn(`qv.provide: '${name}' is replaced`);
    const entry = { fn, owner };
    services.set(name, entry);
    return () => {
      const now = services.get(name);
      if (now && now.fn === fn) services.delete(name);
    };
  }

  function call(name, ...args) {
    const entry = services.get(name);
    if (!entry) return Promise.reject(new Error(`qv.call: nothing provides '${name}'`));
    try {
      return Promise.resolve(entry.fn.apply(entry.owner, args));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  // Panels: registry, release, build

  function register(p) {
    const id = p.id;
    if (!id) {
      console.error("qv-panel: every panel needs an id");
      return;
    }
    const holder = panels.get(id);
    if (holder && holder !== p && holder.isConnected) {
      console.warn(`qv-panel: two panels have the id '${id}'; qv.panel() returns the first`);
      return;
    }
    panels.set(id, p);
  }

  function release(p) {
    if (p.id && panels.get(p.id) === p) panels.delete(p.id);
    for (const set of topics.values()) for (const s of [...set]) if (s.owner === p) set.delete(s);
    for (const [name, entry] of [...services]) if (entry.owner === p) services.delete(name);
  }

  function codeFunction(key) {
    if (codes.has(key)) return Promise.resolve(codes.get(key));
    if (codeFiles.has(key)) return codeFiles.get(key);
    const promise = new Promise((resolve, reject) => {
      const script = document.createElement("script");
      script.src = `${callPath()}?/resource/${encodeURIComponent(key)}`;
      script.onload = () => {
        if (codes.has(key)) resolve(codes.get(key));
        else reject(new Error(`the resource '${key}' never called qv.code('${key}', ...)`));
      };
      script.onerror = () => {
        script.remove();
        reject(new Error(`the resource '${key}' could not be loaded as a script`));
      };
      document.head.appendChild(script);
    });
    codeFiles.set(key, promise);
    promise.then(
      () => codeFiles.delete(key),
      () => { if (codeFiles.get(key) === promise) codeFiles.delete(key); });
    return promise;
  }

  function ownedBy(node, p) {
    const parent = node.parentElement;
    return parent ? parent.closest("qv-panel") === p : false;
  }

  function inlineFunction(text, p) {
    return new Function(`${text}\n//# sourceURL=qv-panel${p.path}.js`);
  }

  function runScript(p, fn) {
    try {
      fn.call(p);
    } catch (error) {
      console.error(`qv-panel '${p.id}': script error:`, error);
    }
  }

  function runHook(p, name) {
    if (typeof p[name] !== "function") return;
    try {
      p[name]();
    } catch (error) {
      console.error(`qv-panel '${p.id}': ${name}:`, error);
    }
  }

  function bindChildren(parent) {
    for (const child of parent.panels) {
      const id = child.id;
      if (!id || Object.prototype.hasOwnProperty.call(parent, id)) continue;
      if (id in parent) {
        console.warn(`qv-panel '${parent.id}': child '${id}' hides a built-in property; use qv.panel('${id}')`);
        continue;
      }
      Object.defineProperty(parent, id, { get: () => panels.get(id), configurable: true });
    }
  }

  // Takes the panel's own scripts out: a list of {key} (code files) and {text} (inline blocks).
  function takeScripts(p, root) {
    const entries = [];
    for (const script of [...root.querySelectorAll("script")]) {
      if (root === p ? !ownedBy(script, p) : script.parentElement.closest("qv-panel")) continue;
      if (script.hasAttribute("qv-code")) {
        entries.push({ key: script.getAttribute("qv-code") });
      } else if (script.hasAttribute("src")) {
        const copy = document.createElement("script");
        for (const a of script.attributes) copy.setAttribute(a.name, a.value);
        document.head.appendChild(copy);
      } else {
        entries.push({ text: script.textContent });
      }
      script.remove();
    }
    return entries;
  }

  function finish(p, entries) {
    bindChildren(p);
    for (const e of entries) {
      if (e.skip) continue;
      if (e.fn) {
        runScript(p, e.fn);
      } else if (e.text !== undefined) {
        let fn;
        try {
          fn = inlineFunction(e.text, p);
        } catch (error) {
          console.error(`qv-panel '${p.id}': script error:`, error);
          continue;
        }
        runScript(p, fn);
      }
    }
    runHook(p, "on_load");
    const parent = p.parent;
    if (parent && parent.is_manager) p.show();
    else runHook(p, "on_show");
    return p;
  }

  // Builds a panel whose markup is in place: the panel itself when nothing had to wait, else a
  // promise of it once every child and every code file has settled.
  function build(p) {
    const entries = takeScripts(p, p);
    const waits = p.panels.map(build).filter(isPromise);
    for (const e of entries) {
      if (e.key === undefined) continue;
      if (codes.has(e.key)) {
        e.fn = codes.get(e.key);
        continue;
      }
      waits.push(codeFunction(e.key).then(
        (fn) => { e.fn = fn; },
        (error) => { e.skip = true; console.error(`qv-panel '${p.id}': ${error.message}`); }));
    }
    if (waits.length === 0) return finish(p, entries);
    return Promise.allSettled(waits).then(() => finish(p, entries));
  }

  class qvPanel extends HTMLElement {
    connectedCallback() {
      register(this);
    }

    disconnectedCallback() {
      queueMicrotask(() => { if (!this.isConnected) release(this); });
    }

    get parent() {
      return this.parentElement ? this.parentElement.closest("qv-panel") : null;
    }

    get panels() {
      return [...this.querySelectorAll("qv-panel")].filter((p) => p.parent === this);
    }

    get elements() {
      const found = {};
      for (const el of this.querySelectorAll("[id]")) {
        if (el.localName === "qv-panel" || !ownedBy(el, this)) continue;
        if (!(el.id in found)) found[el.id] = el;
      }
      return found;
    }

    get is_manager() {
      return this.hasAttribute("qv-manager");
    }

    set is_manager(on) {
      this.toggleAttribute("qv-manager", !!on);
    }

    get path() {
      const ids = [];
      for (let p = this; p; p = p.parent) ids.unshift(p.id);
      return "/" + ids.join("/");
    }

    get whereami() {
      return this.path;
    }

    async load(key, cb) {
      let view = null;
      if (this.is_manager) {
        view = this.panels.find((p) => p.id === key) || null;
        if (view) view.show();
      }
      if (!view) {
        const markup = await get_resource(key);
        view = document.createElement("qv-panel");
        view.id = key;
        view.innerHTML = markup;
        if (this.is_manager) this.appendChild(view);
        else this.replaceChildren(view);
        await build(view);
      }
      if (cb) cb.call(view, view);
      return view;
    }

    insert(markup) {
      const holder = document.createElement("div");
      holder.innerHTML = markup;
      const inline = [];
      for (const e of takeScripts(this, holder)) {
        if (e.key === undefined) {
          inline.push(e.text);
          continue;
        }
        codeFunction(e.key).then(
          (fn) => runScript(this, fn),
          (error) => console.error(`qv-panel '${this.id}': ${error.message}`));
      }
      const nodes = [...holder.childNodes];
      this.append(...nodes);
      for (const node of nodes) {
        if (node.nodeType !== Node.ELEMENT_NODE) continue;
        const found = node.localName === "qv-panel" ? [node] : [...node.querySelectorAll("qv-panel")];
        for (const p of found) if (p.parent === this) build(p);
      }
      bindChildren(this);
      for (const text of inline) {
        try {
          runScript(this, inlineFunction(text, this));
        } catch (error) {
          console.error(`qv-panel '${this.id}': script error:`, error);
        }
      }
      return this;
    }

    show() {
      const parent = this.parent;
      if (parent && parent.is_manager) {
        for (const view of parent.panels) {
          if (view === this || view.style.display === "none") continue;
          view.style.display = "none";
          runHook(view, "on_hide");
        }
      }
      this.style.display = "";
      runHook(this, "on_show");
      return this;
    }

    add_header(el) {
      const header = el || document.createElement("div");
      this.prepend(header);
      return header;
    }

    add_footer(el) {
      const footer = el || document.createElement("div");
      this.append(footer);
      return footer;
    }

    on(topic, handler) { return on(topic, handler, this); }
    emit(topic, data) { return emit(topic, data, this); }
    trigger(topic, data) { return emit(topic, data, this); }
    provide(name, fn) { return provide(name, fn, this); }
    call(name, ...args) { return call(name, ...args); }
  }

  // Form values

  function value(el, ...rest) {
    const set = rest.length > 0;
    const v = rest[0];
    const tag = el.localName;
    if (tag === "input" && (el.type === "checkbox" || el.type === "radio")) {
      if (set) el.checked = !!v;
      return el.checked;
    }
    if (tag === "select") {
      if (!set) return el.multiple ? [...el.selectedOptions].map((o) => o.value) : el.value;
      if (el.multiple) {
        const wanted = (Array.isArray(v) ? v : [v]).map((x) => String(x));
        for (const o of el.options) o.selected = wanted.includes(o.value);
        return v;
      }
      const text = v === null || v === undefined ? "" : String(v);
      let option = [...el.options].find((o) => o.value === text);
      if (!option) {
        option = new Option(text, text);
        el.add(option);
      }
      option.selected = true;
      return v;
    }
    if (tag === "input" || tag === "textarea") {
      if (set && el.type !== "file") {
        let text = v === null || v === undefined ? "" : String(v);
        if (typeof v === "string" && el.type === "date") text = text.slice(0, 10);
        else if (typeof v === "string" && el.type === "datetime-local") text = text.slice(0, 16);
        el.value = text;
      }
      return el.value;
    }
    if (set) el.textContent = v === null || v === undefined ? "" : String(v);
    return el.textContent;
  }

  // Data utilities

  function objects(records) {
    if (!records || !Array.isArray(records.rows)) return [];
    const names = (records.schema || []).map((f) => f.name);
    return records.rows.map((row) => {
      const o = { id: row.id };
      names.forEach((name, i) => { o[name] = (row.cell || [])[i]; });
      return o;
    });
  }

  const isEmpty = (x) => x === null || x === undefined || x === "";

  function recordSet(model) {
    const bound = new Set();
    let record = null;
    let cells = [];
    let lastRead = [];
    let changes = new Map();
    let id = 0;
    const fields = () => (record && Array.isArray(record.schema) ? record.schema : []);
    const firstCells = (r) => (r && Array.isArray(r.rows) && r.rows[0] && Array.isArray(r.rows[0].cell) ? r.rows[0].cell.slice() : []);

    async function run(params) {
      if (typeof rs.start === "function" && rs.start(params) === false) return null;
      const answer = (await execute(model, params)) || {};
      rs.status = answer.command;
      if (answer.recordSet) {
        record = answer.recordSet;
        cells = firstCells(record);
        lastRead = cells.slice();
        changes = new Map();
        rs.read();
      } else if (params.command === "save") {
        lastRead = cells.slice();
        changes = new Map();
      }
      if (answer.command === "delete") {
        record = null;
        cells = [];
        lastRead = [];
        changes = new Map();
        id = 0;
      } else {
        id = answer.id;
      }
      if (typeof rs.finish === "function") rs.finish(record);
      return answer;
    }

    const rs = {
      start: null,
      finish: null,
      status: "",
      get schema() { return fields(); },
      get record() { return record; },
      getId() { return id; },
      setId(n) { id = Number(n); },
      bind(p) { bound.add(p); },
      unbind(p) { bound.delete(p); },
      value(name, ...rest) {
        const i = fields().findIndex((f) => f.name === name);
        if (i < 0) throw new Error(`${model} has no field ${name}`);
        if (rest.length === 0) return cells[i];
        const field = fields()[i];
        let v = rest[0];
        if (field.ro) return v;
        if (field.type === "int" || field.type === "float") {
          if (isEmpty(v)) v = null;
          else if (typeof v === "string") v = field.type === "int" ? parseInt(v, 10) : parseFloat(v);
          if (typeof v === "number" && Number.isNaN(v)) v = null;
        }
        let old = lastRead[i] === undefined ? null : lastRead[i];
        if (field.type === "bool" && old === null) old = false;
        if (typeof v === "string" && typeof old === "string") {
          if (v.length === 10 && (field.type === "date" || field.type === "datetime")) old = old.slice(0, 10);
          else if (v.length === 16 && field.type === "datetime") old = old.slice(0, 16);
        }
        const equal = (isEmpty(v) && isEmpty(old)) || (!isEmpty(v) && !isEmpty(old) && String(v) === String(old));
        if (equal && id) changes.delete(name);
        else changes.set(name, v);
        cells[i] = v;
        return v;
      },
      read() {
        for (const p of bound) {
          const els = p.elements;
          fields().forEach((field, i) => {
            const el = els[field.name];
            if (!el || field.bind === false) return;
            const cell = cells[i];
            if (el.type === "checkbox") el.checked = !!cell;
            else value(el, cell === null || cell === undefined ? "" : cell);
            if (field.ro) el.disabled = true;
          });
        }
      },
      write() {
        for (const p of bound) {
          const els = p.elements;
          for (const field of fields()) {
            const el = els[field.name];
            if (!el || field.bind === false || field.ro) continue;
            rs.value(field.name, value(el));
          }
        }
        return changes.size;
      },
      open(n) { return run({ command: "open", id: n }); },
      create() { return run({ command: "new" }); },
      remove() { return run({ command: "delete", id }); },
      async save() {
        if (rs.write() === 0) return 0;
        const sent = [...changes].map(([name, v]) => ({ name, value: v }));
        await run({ command: "save", id, record: { fields: sent } });
        return sent.length;
      },
    };
    return rs;
  }

  function query(name) {
    return {
      async load(params) {
        const answer = await execute(name, params || {});
        const records = answer ? answer.recordSet : undefined;
        if (records && typeof records === "object") {
          Object.defineProperty(records, "objects", { value: () => objects(records), configurable: true });
        }
        return records;
      },
    };
  }

  async function orb(type) {
    const proxy = {};
    const skip = new Set(["success", "message", "methods", "rtn"]);
    const take = (answer) => {
      if (!answer || typeof answer !== "object") return;
      for (const [k, v] of Object.entries(answer)) {
        if (skip.has(k) || typeof proxy[k] === "function") continue;
        proxy[k] = v;
      }
    };
    const state = () => {
      const out = {};
      for (const [k, v] of Object.entries(proxy)) if (typeof v !== "function") out[k] = v;
      return out;
    };
    const found = await execute(type, { method: "discovery" });
    take(found);
    for (const m of (found && Array.isArray(found.methods) ? found.methods : [])) {
      const name = m && m.name;
      if (typeof name !== "string") continue;
      proxy[name] = async (args) => {
        const answer = await execute(type, { method: name, proxy: state(), args: args || {} });
        take(answer);
        return answer ? answer.rtn : undefined;
      };
    }
    return proxy;
  }

  // Sign-in helpers for a host's page functions

  const login = (name, password) => execute("qv.login", { login: name, password });
  const logout = () => execute("qv.logout", {});
  const whoami = () => execute("qv.whoami", {});
  const setPassword = (current, password) => execute("qv.set_password", { current, password });

  // Colours

  const pallet = {
    red: { hue: 0, saturation: 100, lightness: 50 },
    green: { hue: 120, saturation: 100, lightness: 25 },
    blue: { hue: 240, saturation: 100, lightness: 50 },
    rebeccapurple: { hue: 270, saturation: 50, lightness: 40 },
  };

  const styles = {
    default_panel: { hue: 0, saturation: 100, lightness: 50 },
    inputs_default: {
      margin: "5px 1px 3px 0px",
      outline: "1px solid #666",
      boxShadow: "none",
      padding: "3px 0px 3px 3px",
      background: "white",
      border: "solid 1px #dddddd",
      borderRadius: "24px",
    },
    inputs_focus: {
      margin: "5px 1px 3px 0px",
      padding: "3px 0px 3px 3px",
      outline: "none",
      border: "1px solid rgba(81, 203, 238, 1)",
      background: "white",
      boxShadow: "0 0 5px rgba(81, 203, 238, 1)",
    },
  };

  function color(name) {
    const c = Object.prototype.hasOwnProperty.call(pallet, name) ? pallet[name] : null;
    return c ? `hsl(${c.hue},${c.saturation}%,${c.lightness}%)` : name;
  }

  function random_color() {
    return "#" + Math.floor(Math.random() * 0x1000000).toString(16).padStart(6, "0");
  }

  const api = {
    version: "6.1.0",
    config,
    configure,
    start,
    get_resource,
    execute,
    code,
    panel,
    on,
    off,
    emit,
    provide,
    call,
    recordSet,
    query,
    orb,
    objects,
    login,
    logout,
    whoami,
    setPassword,
    value,
    pallet,
    styles,
    color,
    random_color,
  };

  window.qvPanel = qvPanel;
  window.customElements.define("qv-panel", qvPanel);
  return api;
})();

// Diagnostics: with qv.config.debug, Ctrl+click logs the path of the panel under the pointer
// and Alt+click toggles an outline on it.
document.addEventListener("click", (event) => {
  if (!qv.config.debug || !(event.ctrlKey || event.altKey)) return;
  const target = event.target instanceof Element ? event.target.closest("qv-panel") : null;
  if (!target) return;
  event.preventDefault();
  event.stopPropagation();
  if (event.ctrlKey) console.log("qv-panel path: " + target.path);
  else target.style.outline = target.style.outline ? "" : `5px solid ${qv.random_color()}`;
}, true);

// A style sheet for a shadow tree, made as a constructable sheet: no <style> element, so it
// passes a policy that allows only the server's own style files.
function qvShadowSheet(root, css) {
  if (typeof CSSStyleSheet === "function" && "adoptedStyleSheets" in root) {
    const sheet = new CSSStyleSheet();
    sheet.replaceSync(css);
    root.adoptedStyleSheets = [sheet];
  }
}

// <qv-menu>: a row of menu items that folds into a pop-up list on narrow pages.
class qvMenu extends HTMLElement {
  static get defaults() {
    return {
      ElementType: "label",
      Color: "white",
      SelectColor: "white",
      OverColor: "yellow",
      BackgroundColor: "",
      Width: 0,
      Margin: "3px 5px",
      RadioMode: true,
      switch_width: 1280,
      styles: "",
      icons: {},
      button_defs: [],
    };
  }

  constructor() {
    super();
    this.config = null;
    this.on_click = null;
    this.items = {};
    this._selected = null;
    this._selectedId = null;
    this._folded = null;
    this._list = null;
    this._listening = false;
    this._resize = () => { if (this.config && this._foldNow() !== this._folded) this.render(); };
  }

  connectedCallback() {
    if (this.config) this._listen();
  }

  disconnectedCallback() {
    window.removeEventListener("resize", this._resize);
    this._listening = false;
  }

  _listen() {
    if (this._listening) return;
    window.addEventListener("resize", this._resize);
    this._listening = true;
  }

  _foldNow() {
    const width = document.body ? document.body.clientWidth : window.innerWidth;
    const at = Number(this.config.switch_width) || 0;
    return at > 0 && width <= at;
  }

  get selected() {
    return this._selected;
  }

  build(config, on_click) {
    this.config = Object.assign({}, qvMenu.defaults, this.config || {}, config || {});
    if (typeof on_click === "function") this.on_click = on_click;
    this._listen();
    this.render();
    return this;
  }

  render() {
    const c = this.config;
    const was = this._selectedId;
    this.replaceChildren();
    this.items = {};
    this._selected = null;
    this._list = null;
    this._folded = this._foldNow();
    let holder = this;
    if (this._folded) {
      this.style.position = "relative";
      const list = document.createElement("div");
      const s = list.style;
      if (c.styles) s.cssText = c.styles;
      s.background = s.background || "black";
      s.zIndex = "10";
      s.position = "absolute";
      s.top = "0";
      s.left = "0";
      s.width = "50vw";
      s.height = "50vh";
      s.flexDirection = "column";
      s.alignItems = "center";
      s.justifyContent = "space-evenly";
      s.display = "none";
      const button = document.createElement("img");
      button.src = (c.icons && c.icons.vert_menu) || qvMenu.icon;
      button.alt = "Menu";
      button.width = 32;
      button.height = 32;
      button.style.cursor = "pointer";
      button.addEventListener("click", () => { s.display = s.display === "none" ? "flex" : "none"; });
      button.addEventListener("load", () => {
        s.top = button.offsetTop + button.offsetHeight + "px";
        s.left = button.offsetLeft + "px";
      });
      this.append(list, button);
      this._list = list;
      holder = list;
    } else {
      this.style.position = "";
    }
    for (const def of c.button_defs || []) {
      const el = document.createElement(c.ElementType);
      el.id = def.id;
      el.innerHTML = def.label;
      const s = el.style;
      s.margin = c.Margin;
      if (c.BackgroundColor) s.backgroundColor = c.BackgroundColor;
      s.textAlign = "center";
      s.color = c.Color;
      s.cursor = "pointer";
      s.textDecoration = "none";
      if (c.Width > 0) s.width = c.Width + "px";
      el.tabIndex = 0;
      el.setAttribute("role", "menuitem");
      el.addEventListener("mouseenter", () => {
        if (el === this._selected) return;
        s.color = c.OverColor;
        s.textDecoration = "underline";
      });
      el.addEventListener("mouseleave", () => {
        if (el === this._selected) return;
        s.color = c.RadioMode ? c.Color : c.SelectColor;
        s.textDecoration = "none";
      });
      el.addEventListener("click", () => this._activate(el));
      if (el.localName !== "button") {
        el.addEventListener("keydown", (event) => {
          if (event.key !== "Enter" && event.key !== " ") return;
          event.preventDefault();
          this._activate(el);
        });
      }
      holder.appendChild(el);
      def.element = el;
      this.items[def.id] = el;
      if (def.divider) {
        const divider = document.createElement("label");
        divider.textContent = " | ";
        divider.style.color = c.SelectColor;
        holder.appendChild(divider);
      }
    }
    if (was && this.items[was]) this.select(was);
  }

  _activate(el) {
    if (this._folded && this._list) this._list.style.display = "none";
    if (this.on_click) this.on_click.call(el, this.config.button_defs);
    qv.emit((this.id || "qv-menu") + ":select", { id: el.id, label: el.textContent }, this);
    this.select(el.id);
  }

  select(id) {
    if (id === undefined) return this._selected;
    const el = this.items[id];
    if (!el) return null;
    const c = this.config;
    el.style.textDecoration = "none";
    if (c.RadioMode) {
      if (this._selected && this._selected !== el) this._selected.style.color = c.Color;
      el.style.color = c.SelectColor;
      this._selected = el;
      this._selectedId = id;
    }
    return el;
  }
}
qvMenu.icon = "data:image/svg+xml," + encodeURIComponent(
  '<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">' +
  '<g stroke="currentColor" stroke-width="3" stroke-linecap="round"><path d="M6 9h20M6 16h20M6 23h20"/></g></svg>');
window.customElements.define("qv-menu", qvMenu);

// <qv-team>: a grid of people, with a pop-up card for each.
class qvTeam extends HTMLElement {
  constructor() {
    super();
    const root = this.attachShadow({ mode: "open" });
    qvShadowSheet(root, `
:host { --desktop_cols: 3; --banner_background: #5f5f5f; --banner_color: white; --modal_maxWidth: none;
  --header_height: 0px; display: block; }
.grid { display: grid; grid-template-columns: 1fr; gap: 12px; }
@media (orientation: landscape) { .grid { grid-template-columns: repeat(2, 1fr); } }
@media (orientation: landscape) and (min-width: 1024px) { .grid { grid-template-columns: repeat(var(--desktop_cols), 1fr); } }
section { position: relative; }
section > img { width: 100%; display: block; cursor: pointer; }
.banner { background: var(--banner_background); color: var(--banner_color); padding: 6px 10px; }
.card { position: fixed; left: 50%; top: calc(50% + var(--header_height) / 2); width: 90%;
  max-width: var(--modal_maxWidth); max-height: calc(100vh - var(--header_height)); overflow: auto;
  transform: translate(-50%, -50%) scale(0); transition: transform 200ms ease-in-out; background: white;
  color: black; z-index: 11; }
.card.open { transform: translate(-50%, -50%) scale(1); }
@media (min-width: 601px) { .card { width: 80%; } }
@media (orientation: landscape) { .card { width: 60%; } }
@media (min-width: 1920px) { .card { width: 50%; } }
.card header { display: flex; gap: 10px; align-items: center; padding: 8px; }
.card .body img { max-width: 100%; }
.overlay { position: fixed; inset: 0; background: rgba(0, 0, 0, 0.5); opacity: 0; pointer-events: none;
  transition: opacity 200ms; z-index: 10; }
.overlay.open { opacity: 1; pointer-events: auto; }
.sr { position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0); }
`);
    const head = document.createElement("div");
    this._title = document.createElement("h2");
    const line = document.createElement("p");
    line.textContent = "Click on the pictures for more information";
    head.append(this._title, line);
    this._grid = document.createElement("div");
    this._grid.className = "grid";
    this._overlay = document.createElement("div");
    this._overlay.className = "overlay";
    this._overlay.addEventListener("click", () => this.close());
    root.append(head, this._grid, this._overlay);
  }

  connectedCallback() {
    if (this.parentElement) this.parentElement.style.overflow = "auto";
  }

  init(config) {
    const c = config || {};
    const members = Array.isArray(c.members) ? c.members : [];
    this._title.textContent = c.title || "";
    for (const [name, v] of Object.entries(c.styles || {})) this.style.setProperty(name, v);
    if (members.length < 3) this.style.setProperty("--desktop_cols", "2");
    this._grid.replaceChildren();
    for (const m of members) {
      const section = document.createElement("section");
      const picture = document.createElement("img");
      picture.src = m.img_path || "";
      picture.alt = m.name || m.id || "";
      const banner = document.createElement("div");
      banner.className = "banner";
      const name = document.createElement("strong");
      name.textContent = m.name || "";
      const title = document.createElement("div");
      title.textContent = m.title || "";
      banner.append(name, title);
      const card = document.createElement("div");
      card.className = "card";
      card.hidden = true;
      const header = document.createElement("header");
      const close = document.createElement("button");
      close.type = "button";
      close.textContent = "\u00d7";
      const label = document.createElement("span");
      label.className = "sr";
      label.textContent = "Close";
      close.appendChild(label);
      close.addEventListener("click", () => this.close());
      const cardName = document.createElement("strong");
      cardName.textContent = m.name || "";
      header.append(close, cardName);
      const body = document.createElement("div");
      body.className = "body";
      const again = picture.cloneNode();
      const text = document.createElement("div");
      text.innerHTML = m.text || "";
      body.append(again, text);
      card.append(header, body);
      picture.addEventListener("click", () => this.open(card));
      section.append(picture, banner, card);
      this._grid.appendChild(section);
    }
    return this;
  }

  open(card) {
    this.close();
    card.hidden = false;
    card.classList.add("open");
    this._overlay.classList.add("open");
  }

  close() {
    for (const card of this.shadowRoot.querySelectorAll(".card")) {
      card.classList.remove("open");
      card.hidden = true;
    }
    this._overlay.classList.remove("open");
  }
}
window.customElements.define("qv-team", qvTeam);

// <qv-cardmenu>: a row of picture cards, the one under the pointer opened wide.
class qvCardMenu extends HTMLElement {
  constructor() {
    super();
    const root = this.attachShadow({ mode: "open" });
    qvShadowSheet(root, `
.cards { display: flex; flex-direction: column; height: 58vh; width: 100%; gap: 6px; }
@media (min-width: 414px) { .cards { height: 50vh; } }
.option { position: relative; flex-grow: 1; min-height: 40px; border-radius: 30px; border: 1px solid white;
  background-size: cover; background-position: center; overflow: hidden; cursor: pointer;
  transition: background-image 1.75s, flex-grow 0.5s; }
@media (min-width: 414px) { .option { min-height: 50px; } }
.option.active { flex-grow: 10000; }
.shade { position: absolute; inset: 0; background: rgba(0, 0, 0, 0.3); }
.label { position: absolute; left: 16px; bottom: 12px; color: white; transition: bottom 0.5s; }
@media (orientation: landscape), (min-width: 700px) {
  .cards { flex-direction: row; height: 300px; }
  .option { min-width: 60px; min-height: 0; }
}
@media (min-width: 1920px) { .option { border-radius: 50px; } }
`);
    this._container = document.createElement("div");
    this._container.className = "cards";
    root.appendChild(this._container);
    this._elems = {};
    this._cards = {};
    this._open = null;
  }

  connectedCallback() {
    this.style.display = "flex";
    this.style.justifyContent = "center";
    this.style.width = "100%";
  }

  _show(card) {
    if (this._elems.textElem) this._elems.textElem.textContent = card.text || "";
    if (this._elems.titleElem) this._elems.titleElem.textContent = card.header || "";
  }

  init(config) {
    const c = config || {};
    this._elems = c.elems || {};
    this._cards = c.cards || {};
    this._container.replaceChildren();
    this._open = null;
    let first = true;
    for (const card of Object.values(this._cards)) {
      const el = document.createElement("div");
      el.id = `${card.id}_card`;
      el.classList.add("option");
      if (card.id) el.classList.add(String(card.id));
      if (first) {
        el.classList.add("active");
        this._open = el;
      }
      el.style.backgroundImage = `url(${JSON.stringify(String(card.image_path || "") + String(card.image || ""))})`;
      const shade = document.createElement("div");
      shade.className = "shade";
      const label = document.createElement("div");
      label.className = "label";
      const main = document.createElement("div");
      main.textContent = card.label || "";
      const sub = document.createElement("div");
      sub.textContent = card.hover_text || "";
      label.append(main, sub);
      el.append(shade, label);
      el.addEventListener("mouseenter", () => {
        if (this._open === el) return;
        if (this._open) this._open.classList.remove("active");
        el.classList.add("active");
        this._open = el;
        this._show(card);
      });
      el.addEventListener("click", () => { if (typeof card.on_click === "function") card.on_click.call(el, card); });
      card.container = el;
      this._container.appendChild(el);
      if (first) this._show(card);
      first = false;
    }
    return this;
  }

  get_card(key) {
    const card = this._cards[key];
    return card ? card.container : undefined;
  }
}
window.customElements.define("qv-cardmenu", qvCardMenu);
