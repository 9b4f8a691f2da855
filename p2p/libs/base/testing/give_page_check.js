// Runs the giver page's own script against a running page server, with a
// release key made here, and checks what the page shows for good and bad
// release lists. Prints "ok <case>" or "FAIL <case>: ..." per case and exits
// non-zero on any failure.
//
// node give_page_check.js PAGE_FILE BASE_URL FOLDER FILE
"use strict";
const fs = require("fs");
const path = require("path");
const vm = require("vm");
const crypto = require("crypto");

const [pageFile, base, folder, file] = process.argv.slice(2);
const html = fs.readFileSync(pageFile, "utf8");
const script = html.slice(html.indexOf("<script>") + 8, html.lastIndexOf("</script>"));
let failed = 0;
const report = (name, problem) => {
  if (problem) { failed++; console.log(`FAIL ${name}: ${problem}`); } else console.log(`ok ${name}`);
};

class El {
  constructor() { this.parts = []; this.className = ""; }
  set textContent(t) { this.parts = [String(t)]; }
  get textContent() { return this.parts.map((p) => (typeof p === "string" ? p : p.textContent)).join(""); }
  append(...xs) { this.parts.push(...xs); }
  click() {}
}

// A fresh page: the script with `key` in place of the built-in one.
function load(keyB64) {
  const els = { state: new El(), detail: new El(), save: new El() };
  const context = vm.createContext({
    document: { getElementById: (id) => els[id], createElement: () => new El() },
    fetch: (p, o) => fetch(base + p, o),
    URL, Blob, TextDecoder, atob, console,
  });
  const text = keyB64 === null ? script : script.replace(/const KEY = "[^"]*";/, `const KEY = "${keyB64}";`);
  vm.runInContext(text, context);
  return { els, context };
}

async function settled(els) {
  for (let i = 0; i < 2000; i++) {
    const s = els.state.textContent;
    if (s.startsWith("Checked.") || s.startsWith("Refused.")) return;
    await new Promise((r) => setTimeout(r, 5));
  }
}

const spki = (k) => k.export({ type: "spki", format: "der" });
const sha = (b) => crypto.createHash("sha256").update(b).digest("hex");

async function main() {
  // The built-in key block as the page carries it: a P-256 key whose DER
  // hashes to the fingerprint shown.
  {
    const key = /const KEY = "([^"]*)";/.exec(script)[1];
    const der = Buffer.from(key, "base64");
    const shown = /fingerprint is <code>([0-9a-f]{64})<\/code>/.exec(html);
    const pub = crypto.createPublicKey({ key: der, format: "der", type: "spki" });
    report("built-in key", pub.asymmetricKeyDetails.namedCurve !== "prime256v1" ? "not P-256"
      : !shown || shown[1] !== sha(der) ? "fingerprint does not match the key" : "");
  }

  // The script's SHA-256 at every padding boundary.
  {
    const { context } = load(null);
    const bad = [0, 1, 55, 56, 63, 64, 65, 119, 120, 1000].filter((n) => {
      const b = crypto.randomBytes(n);
      return vm.runInContext(`hex(sha256(new Uint8Array([${[...b]}])))`, context) !== sha(b);
    });
    report("sha256", bad.length ? `wrong for lengths ${bad}` : "");
  }

  const { publicKey, privateKey } = crypto.generateKeyPairSync("ec", { namedCurve: "P-256" });
  const other = crypto.generateKeyPairSync("ec", { namedCurve: "P-256" });
  const keyB64 = spki(publicKey).toString("base64");
  const data = fs.readFileSync(path.join(folder, file));
  const list = (lines) => Buffer.from(lines.join("\n"));
  const row = (hash, size, name) => `${hash}  ${size}  ${name}`;
  const good = list(["Brannoc release manifest 1", "made by the release", row("00".repeat(32), 1, "other.apk"), row(sha(data), data.length, file), ""]);
  const sign = (bytes, k = privateKey) => crypto.sign("sha256", bytes, { key: k, dsaEncoding: "der" }).toString("base64");
  const refused = "Refused. This isn't the file Brannoc released, so it isn't offered.";

  const cases = [];
  // Several signatures, so that both integer lengths of DER turn up.
  for (let i = 0; i < 8; i++) {
    cases.push({ name: `good ${i}`, list: good, sig: sign(good).replace(/(.{20})/g, "$1\n"),
      state: "Checked. This is the file Brannoc released.",
      detail: `${file}, ${(data.length / 1e6).toFixed(1)} MB, fingerprint ${sha(data).slice(0, 16)}…`, save: `Save ${file}` });
  }
  const sigRefusal = "The release list isn't signed by Brannoc's key.";
  cases.push({ name: "changed after signing", list: Buffer.concat([good, Buffer.from(" ")]), sig: sign(good), state: refused, detail: sigRefusal });
  cases.push({ name: "other key", list: good, sig: sign(good, other.privateKey), state: refused, detail: sigRefusal });
  cases.push({ name: "not a signature", list: good, sig: "bm90IGEgc2lnbmF0dXJl", state: refused, detail: sigRefusal });
  const v2 = list(["Brannoc release manifest 2", "", row(sha(data), data.length, file)]);
  cases.push({ name: "not a release list", list: v2, sig: sign(v2), state: refused, detail: "This isn't a Brannoc release list." });
  const missing = list(["Brannoc release manifest 1", "", row(sha(data), data.length, file + "x")]);
  cases.push({ name: "not listed", list: missing, sig: sign(missing), state: refused, detail: `${file} isn't in Brannoc's signed release.` });
  const wrongHash = list(["Brannoc release manifest 1", "", row("ab".repeat(32), data.length, file)]);
  cases.push({ name: "other fingerprint", list: wrongHash, sig: sign(wrongHash), state: refused,
    detail: `Its fingerprint is ${sha(data).slice(0, 16)}…, the signed one is ${"ab".repeat(8)}….` });
  const wrongSize = list(["Brannoc release manifest 1", "", row(sha(data), data.length + 1, file)]);
  cases.push({ name: "other size", list: wrongSize, sig: sign(wrongSize), state: refused, detail: "It has the wrong size." });

  for (const c of cases) {
    fs.writeFileSync(path.join(folder, "manifest.txt"), c.list);
    fs.writeFileSync(path.join(folder, "manifest.sig"), c.sig);
    const { els } = load(keyB64);
    await settled(els);
    const got = { state: els.state.textContent, detail: els.detail.textContent, save: els.save.textContent };
    const want = { state: c.state, detail: c.detail, save: c.save || "" };
    report(c.name, JSON.stringify(got) === JSON.stringify(want) ? "" : `got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
  }

  // The server drops a request for a file that is not there.
  fs.unlinkSync(path.join(folder, "manifest.sig"));
  {
    const { els } = load(keyB64);
    await settled(els);
    report("no signature file", els.state.textContent === refused && els.detail.textContent !== "" ? "" : `got ${els.state.textContent} / ${els.detail.textContent}`);
  }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => { console.log(`FAIL harness: ${e.stack}`); process.exit(1); });
