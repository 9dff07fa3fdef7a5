// The inspector page's views of a message: headers, bodies (decoded, as a form, an image, text or
// a hex preview) and where an exchange's time went. Inlined into inspector.html when it is built.

// Where an exchange's time went: queued at the service (when it stamped the request), waited in the
// agent, the app's time to its answer's head, the answer's transfer.
function timingParts(x) {
  const first = Math.min(x.firstByteUs ?? x.durationUs, x.durationUs);
  return [["queued", x.queuedUs ?? 0], ["waited", x.waitedUs], ["first byte", first], ["transfer", x.durationUs - first]];
}
function timingText(x) {
  return (x.queuedUs === undefined ? "not stamped by the service; " : "queued at the service " + duration(x.queuedUs) + ", ") +
    "waited in the agent " + duration(x.waitedUs) + ", the app's first byte after " + duration(Math.min(x.firstByteUs ?? x.durationUs, x.durationUs)) +
    ", transfer " + duration(x.durationUs - Math.min(x.firstByteUs ?? x.durationUs, x.durationUs));
}
function timingBar(x) {
  const parts = timingParts(x), total = parts.reduce((n, [, us]) => n + us, 0) || 1;
  const bar = el("span", { class: "bar" });
  for (const [name, us] of parts) if (us > 0) bar.append(el("span", { class: "seg " + name.replace(" ", ""), style: "width:" + (100 * us / total).toFixed(1) + "%" }));
  return bar;
}

function bytesOf(b64) {
  const s = atob(b64), out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}
function base64Of(bytes) {
  let s = "";
  for (let i = 0; i < bytes.length; i += 32768) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
  return btoa(s);
}
function textOf(bytes) {
  try { return new TextDecoder("utf-8", { fatal: true }).decode(bytes); } catch { return null; }
}
function header(headers, name) {
  for (const [k, v] of Object.entries(headers || {})) if (k.toLowerCase() === name.toLowerCase() && v.length) return v[0];
  return "";
}

function headersView(headers) {
  const names = Object.keys(headers || {});
  if (!names.length) return el("div", { class: "note" }, "no headers");
  const t = el("table", { class: "headers" });
  for (const k of names) for (const v of headers[k]) t.append(el("tr", {}, el("td", {}, k), el("td", {}, v)));
  return t;
}

// The request's headers, as the visitor sent them or, behind a switch, as the agent sent them to
// the app: lines the agent added or changed are marked, and those it left out are named.
function requestHeadersView(x) {
  if (!x.sentToApp) return headersView(x.request.headers);
  const holder = el("div", {}), note = el("span", {});
  let sent = false;
  const toggle = el("button", { class: "toggle", type: "button", id: "sentToApp" });
  const draw = () => {
    note.textContent = sent ? "As sent to the app" : "As the visitor sent them";
    toggle.textContent = sent ? "Show as the visitor sent them" : "Show as sent to the app";
    holder.replaceChildren(sent ? sentHeadersView(x) : headersView(x.request.headers));
  };
  toggle.addEventListener("click", () => { sent = !sent; draw(); });
  draw();
  return el("div", { class: "sent" }, el("div", { class: "note" }, note, toggle), holder);
}
function sentHeadersView(x) {
  const visitor = new Set(), names = new Set();
  for (const [k, vs] of Object.entries(x.request.headers || {})) for (const v of vs) visitor.add(k.toLowerCase() + "\n" + v);
  const t = el("table", { class: "headers sent" });
  for (const [k, v] of x.sentToApp) {
    names.add(k.toLowerCase());
    const same = visitor.has(k.toLowerCase() + "\n" + v);
    t.append(el("tr", same ? {} : { class: "changed", title: "added or changed by the agent" }, el("td", {}, k), el("td", {}, v)));
  }
  const left = Object.keys(x.request.headers || {}).filter((k) => !names.has(k.toLowerCase()));
  return el("div", {}, t, left.length ? el("div", { class: "note" }, "Not sent to the app: " + left.join(", ")) : null);
}

// A form as a table of its fields; a file's bytes behind a switch, and the whole body behind another.
function formView(msg) {
  const box = el("div", { class: "body" });
  const bytes = bytesOf(msg.body);
  const t = el("table", { class: "headers form" });
  for (const f of msg.form) {
    if (f.fileName === undefined) { t.append(el("tr", {}, el("td", {}, f.name), el("td", {}, f.value))); continue; }
    const holder = el("div", {});
    const toggle = el("button", { class: "toggle", type: "button" }, "Show bytes");
    toggle.addEventListener("click", () => {
      if (holder.childElementCount) { holder.replaceChildren(); toggle.textContent = "Show bytes"; return; }
      const part = base64Of(bytes.subarray(f.offset, f.offset + f.size));
      holder.replaceChildren(plainBodyView({ headers: { "Content-Type": [f.contentType] }, body: part, bodySize: f.size, bodyCut: false }));
      toggle.textContent = "Hide bytes";
    });
    t.append(el("tr", {}, el("td", {}, f.name),
      el("td", {}, el("span", { class: "file" }, "file " + f.fileName + " \u00b7 " + (f.contentType || "no type") + " \u00b7 " + size(f.size) + " "), toggle, holder)));
  }
  const holder = el("div", {});
  const toggle = el("button", { class: "toggle", type: "button" }, "Show raw body");
  toggle.addEventListener("click", () => {
    if (holder.childElementCount) { holder.replaceChildren(); toggle.textContent = "Show raw body"; return; }
    holder.replaceChildren(plainBodyView(msg)); toggle.textContent = "Hide raw body";
  });
  box.append(el("div", { class: "note" }, "Form, " + msg.form.length + (msg.form.length === 1 ? " field, " : " fields, ") + size(msg.bodySize) + " ", toggle), t, holder);
  return box;
}

// A compressed body is shown decoded, with a switch to its bytes as they came.
function bodyView(msg) {
  if (msg.form) return formView(msg);
  const d = msg.decoded;
  if (!d) return plainBodyView(msg);
  const box = el("div", { class: "body" });
  const holder = el("div", {});
  let raw = false;
  const toggle = el("button", { class: "toggle", type: "button" }, "Show raw bytes");
  const draw = () => {
    toggle.textContent = raw ? "Show decoded" : "Show raw bytes";
    if (raw || d.error) { holder.replaceChildren(plainBodyView(msg)); return; }
    const bytes = bytesOf(d.body);
    holder.replaceChildren(plainBodyView({ headers: msg.headers, body: d.body, bodySize: bytes.length, bodyCut: false }));
  };
  toggle.addEventListener("click", () => { raw = !raw; draw(); });
  const note = d.error
    ? "Content-Encoding " + d.encoding + ", " + size(msg.bodySize) + ": not decoded: " + d.error
    : "Content-Encoding " + d.encoding + ": " + size(msg.bodySize) + " as sent, " + size(bytesOf(d.body).length) + " decoded" +
      (d.cut ? " (only the start could be decoded)" : "");
  box.append(el("div", { class: "note encoding" }, note, d.error ? null : toggle), holder);
  draw();
  return box;
}

function plainBodyView(msg) {
  const box = el("div", { class: "body" });
  if (msg.bodyCut) box.append(el("div", { class: "cut" }, "cut: the agent kept the first " + size(atob(msg.body).length) + " of " + size(msg.bodySize)));
  if (msg.bodySize === 0) { box.append(el("div", { class: "note" }, "no body")); return box; }
  const bytes = bytesOf(msg.body);
  const type = header(msg.headers, "Content-Type").toLowerCase();
  if (type.startsWith("image/") && !msg.bodyCut) {
    box.append(el("img", { class: "body", alt: "image body", src: "data:" + type.split(";")[0] + ";base64," + msg.body }));
    box.append(el("div", { class: "note" }, type.split(";")[0] + ", " + size(msg.bodySize)));
    return box;
  }
  const text = textOf(bytes);
  if (text !== null) {
    let shown = text;
    if (type.includes("json") || /^\s*[\[{]/.test(text)) {
      try { shown = JSON.stringify(JSON.parse(text), null, 2); } catch { /* not JSON after all: as text */ }
    }
    box.append(el("pre", {}, shown));
    return box;
  }
  const hex = [];
  for (let i = 0; i < Math.min(bytes.length, 512); i += 16) {
    const line = Array.from(bytes.subarray(i, i + 16), (b) => b.toString(16).padStart(2, "0")).join(" ");
    const ascii = Array.from(bytes.subarray(i, i + 16), (b) => b >= 32 && b < 127 ? String.fromCharCode(b) : ".").join("");
    hex.push(i.toString(16).padStart(8, "0") + "  " + line.padEnd(48) + "  " + ascii);
  }
  box.append(el("div", { class: "note" }, "binary, " + size(msg.bodySize) + (bytes.length > 512 ? "; the first 512 bytes:" : ":")));
  box.append(el("pre", { class: "hex" }, hex.join("\n")));
  return box;
}
