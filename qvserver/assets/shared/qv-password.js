// <qv-password>: an eye button on a password field, to show what was typed and hide it again.
// Every style is set on the elements themselves, so it needs no style sheet and works under a
// policy that allows no inline style sheets, and inside another component's shadow tree.
(function () {
  "use strict";
  if (window.customElements.get("qv-password")) return;

  const SVG = "http://www.w3.org/2000/svg";

  class QvPassword extends HTMLElement {
    constructor() {
      super();
      this._input = null;
      this._eye = null;
      this._stroke = null;
      this._form = null;
      this._observer = null;
      this._hide = () => this.show(false);
    }

    connectedCallback() {
      if (!this._input) this._setup();
      if (!this._input) return;
      const form = this._input.form;
      if (form && form !== this._form) {
        this._form = form;
        form.addEventListener("submit", this._hide, true);
        form.addEventListener("reset", this._hide);
      }
      this.place();
    }

    disconnectedCallback() {
      if (this._form) {
        this._form.removeEventListener("submit", this._hide, true);
        this._form.removeEventListener("reset", this._hide);
        this._form = null;
      }
    }

    _setup() {
      const input = this.querySelector("input");
      if (!input) return;
      this._input = input;
      this.style.display = this.hasAttribute("inline") ? "inline-block" : "block";
      this.style.position = "relative";

      const eye = document.createElement("button");
      eye.type = "button";
      eye.className = "qv-password-eye";
      const s = eye.style;
      s.position = "absolute";
      s.margin = "0";
      s.padding = "0";
      s.width = "36px";
      s.minWidth = "0";
      s.border = "none";
      s.borderRadius = "6px";
      s.background = "transparent";
      s.color = "inherit";
      s.opacity = "0.65";
      s.cursor = "pointer";
      s.display = "flex";
      s.alignItems = "center";
      s.justifyContent = "center";
      s.boxShadow = "none";
      eye.addEventListener("mouseenter", () => { eye.style.opacity = "1"; });
      eye.addEventListener("mouseleave", () => { eye.style.opacity = "0.65"; });

      const svg = document.createElementNS(SVG, "svg");
      svg.setAttribute("viewBox", "0 0 24 24");
      svg.setAttribute("width", "20");
      svg.setAttribute("height", "20");
      svg.setAttribute("fill", "none");
      svg.setAttribute("stroke", "currentColor");
      svg.setAttribute("stroke-width", "1.8");
      svg.setAttribute("stroke-linecap", "round");
      svg.setAttribute("stroke-linejoin", "round");
      svg.setAttribute("aria-hidden", "true");
      const outline = document.createElementNS(SVG, "path");
      outline.setAttribute("d", "M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z");
      const pupil = document.createElementNS(SVG, "circle");
      pupil.setAttribute("cx", "12");
      pupil.setAttribute("cy", "12");
      pupil.setAttribute("r", "3");
      const stroke = document.createElementNS(SVG, "line");
      stroke.setAttribute("x1", "3");
      stroke.setAttribute("y1", "3");
      stroke.setAttribute("x2", "21");
      stroke.setAttribute("y2", "21");
      svg.append(outline, pupil, stroke);
      eye.appendChild(svg);
      this._eye = eye;
      this._stroke = stroke;
      this.appendChild(eye);

      eye.addEventListener("click", () => this.show(this._input.type === "password"));
      this.show(false);
      if (window.ResizeObserver) {
        this._observer = new ResizeObserver(() => this.place());
        this._observer.observe(input);
      }
    }

    show(shown) {
      const input = this._input;
      if (!input) return;
      let start = null;
      let end = null;
      let direction = null;
      try {
        start = input.selectionStart;
        end = input.selectionEnd;
        direction = input.selectionDirection;
      } catch (e) {
        start = null;
      }
      input.type = shown ? "text" : "password";
      if (shown) {
        input.setAttribute("autocapitalize", "off");
        input.setAttribute("autocorrect", "off");
        input.spellcheck = false;
      }
      const root = this.getRootNode();
      const focused = (root && root.activeElement) || document.activeElement;
      if (focused === input && start !== null) {
        try {
          input.setSelectionRange(start, end, direction || "none");
        } catch (e) {
          // a field type without a selection
        }
      }
      this._stroke.style.display = shown ? "" : "none";
      const label = shown ? "Hide password" : "Show password";
      this._eye.setAttribute("aria-label", label);
      this._eye.title = label;
      this._eye.setAttribute("aria-pressed", shown ? "true" : "false");
    }

    place() {
      const input = this._input;
      if (!input) return;
      input.style.paddingRight = "44px";
      const height = input.offsetHeight;
      if (!height) {
        requestAnimationFrame(() => requestAnimationFrame(() => { if (input.offsetHeight) this.place(); }));
        return;
      }
      this._eye.style.height = height + "px";
      this._eye.style.top = input.offsetTop + "px";
      this._eye.style.left = (input.offsetLeft + input.offsetWidth - 40) + "px";
    }
  }

  window.customElements.define("qv-password", QvPassword);
  window.QvPassword = QvPassword;
})();
