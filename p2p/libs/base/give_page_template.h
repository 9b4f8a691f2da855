// Internal to the giver page: the page's template. Everything the phone needs
// is inline (style, script, its own SHA-256 and P-256 signature check), as
// the page is opened on a local network, often without internet, and over
// plain HTTP, where browsers withhold their cryptography interface.
//
// Placeholders: {{GIVER}}, {{CIRCLE}}, {{FILE}} (HTML-escaped texts), {{KEY}}
// and {{FINGERPRINT}} (from the release key block), and in the script
// {{FILE_JSON}} and {{KEY_JSON}} (JSON string literals that no HTML
// character ends); {{FINGERPRINT_START}} is the fingerprint's first eight
// characters, for the reader to compare with what they were told. The eight characters in
// the fingerprint paragraph are the release key's own and change with it.
#pragma once

#include <string_view>

namespace qiv_p2p_base::give::detail {

// Runs its own check as soon as the script loads. It fetches the list and its signature, verifies
// an ECDSA P-256 signature over the list's SHA-256 digest, and only then looks up FILE's row
// (hash, size, name) from the list's third line on. The file itself is fetched last and compared
// by hash and by byte count. The save button hands out the very bytes that were hashed, from
// memory, rather than fetching them again. Every failure throws to the one catch in check(), which
// adds no button. The text must not contain the raw string's closing mark.
inline constexpr std::string_view kPageTemplate = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Brannoc from a friend</title>
<style>
:root { color-scheme: light dark; --bg: #fafaf7; --fg: #1d1d1b; --card: #ffffff; --line: #d9d9d2; --dim: #6b6b66; --good: #1f7a3a; --bad: #b3261e; --button: #1d4ed8; }
@media (prefers-color-scheme: dark) { :root { --bg: #151514; --fg: #ecece6; --card: #1f1f1d; --line: #3a3a36; --dim: #a3a39c; --good: #5cc47e; --bad: #f2877f; --button: #6d94f5; } }
body { margin: 0; background: var(--bg); color: var(--fg); font: 16px/1.5 system-ui, -apple-system, sans-serif; }
main { max-width: 34rem; margin: 0 auto; padding: 1.5rem 1rem 3rem; }
h1 { font-size: 1.5rem; margin: 0 0 .75rem; }
.card { background: var(--card); border: 1px solid var(--line); border-radius: .75rem; padding: 1rem; margin: 1rem 0; }
.dim { color: var(--dim); font-size: .9rem; }
.good { color: var(--good); font-weight: 600; }
.bad { color: var(--bad); font-weight: 600; }
.button { display: inline-block; margin-top: .75rem; padding: .6rem 1rem; border: 0; border-radius: .5rem; background: var(--button); color: #fff; font: inherit; text-decoration: none; cursor: pointer; }
code { font-family: ui-monospace, monospace; word-break: break-all; }
</style>
</head>
<body>
<main>
<h1>Brannoc, from {{GIVER}}</h1>
<p>{{GIVER}} hands you the Brannoc app and an invitation to the Circle <b>{{CIRCLE}}</b>. Nothing here comes from a store or the internet: it all comes from {{GIVER}}'s computer on this network.</p>
<div class="card">
<div id="state">Checking the app against Brannoc's signature…</div>
<div id="detail" class="dim"></div>
<div id="save"></div>
</div>
<div class="card">
<div>The invitation lets this phone join <b>{{CIRCLE}}</b>, once and for a short while. Don't share it.</div>
<a class="button" href="invite.json" download="brannoc-invite.json">Save the invitation</a>
</div>
<p class="dim">The app is checked right here on the phone: the release list must carry the signature of Brannoc's release key, whose fingerprint is <code>{{FINGERPRINT}}</code>, and the app must match its line in that list. This page came over the local network without encryption, so make sure the fingerprint begins with <code>{{FINGERPRINT_START}}</code>. Once the app is installed, Android checks every update against the app's own signature.</p>
</main>
<script>
"use strict";
const FILE = {{FILE_JSON}};
const KEY = {{KEY_JSON}};

const K256 = new Uint32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2]);

function sha256(bytes) {
  const h = new Uint32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
  const len = bytes.length, total = Math.ceil((len + 9) / 64) * 64;
  const m = new Uint8Array(total);
  m.set(bytes);
  m[len] = 0x80;
  const dv = new DataView(m.buffer);
  dv.setUint32(total - 8, Math.floor(len / 0x20000000));
  dv.setUint32(total - 4, (len * 8) >>> 0);
  const w = new Uint32Array(64);
  const ror = (x, n) => (x >>> n) | (x << (32 - n));
  for (let o = 0; o < total; o += 64) {
    for (let i = 0; i < 16; i++) w[i] = dv.getUint32(o + 4 * i);
    for (let i = 16; i < 64; i++) {
      const a = w[i - 15], b = w[i - 2];
      w[i] = w[i - 16] + (ror(a, 7) ^ ror(a, 18) ^ (a >>> 3)) + w[i - 7] + (ror(b, 17) ^ ror(b, 19) ^ (b >>> 10));
    }
    let [a, b, c, d, e, f, g, k] = h;
    for (let i = 0; i < 64; i++) {
      const t1 = (k + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + K256[i] + w[i]) >>> 0;
      const t2 = ((ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) >>> 0;
      k = g; g = f; f = e; e = (d + t1) >>> 0; d = c; c = b; b = a; a = (t1 + t2) >>> 0;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += k;
  }
  const out = new Uint8Array(32);
  const ov = new DataView(out.buffer);
  for (let i = 0; i < 8; i++) ov.setUint32(4 * i, h[i]);
  return out;
}

const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
const big = (bytes) => bytes.length ? BigInt("0x" + hex(bytes)) : 0n;

// P-256 in affine coordinates; null is the point at infinity.
const P = 0xffffffff00000001000000000000000000000000ffffffffffffffffffffffffn;
const N = 0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551n;
const B = 0x5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604bn;
const G = [0x6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296n,
           0x4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5n];
const mod = (x, m) => ((x % m) + m) % m;
function inv(x, m) {
  let [r0, r1, s0, s1] = [m, mod(x, m), 0n, 1n];
  while (r1 !== 0n) { const q = r0 / r1; [r0, r1] = [r1, r0 - q * r1]; [s0, s1] = [s1, s0 - q * s1]; }
  return mod(s0, m);
}
function add(p, q) {
  if (p === null) return q;
  if (q === null) return p;
  let l;
  if (p[0] === q[0]) {
    if (mod(p[1] + q[1], P) === 0n) return null;
    l = mod(3n * (p[0] * p[0] - 1n) * inv(2n * p[1], P), P);
  } else {
    l = mod((q[1] - p[1]) * inv(q[0] - p[0], P), P);
  }
  const x = mod(l * l - p[0] - q[0], P);
  return [x, mod(l * (p[0] - x) - p[1], P)];
}
function times(k, p) {
  let r = null;
  for (; k > 0n; k >>= 1n, p = add(p, p)) if (k & 1n) r = add(r, p);
  return r;
}
const onCurve = ([x, y]) => x < P && y < P && mod(y * y - (x * x * x - 3n * x + B), P) === 0n;
const unbase64 = (text) => Uint8Array.from(atob(text.replace(/\s+/g, "")), (c) => c.charCodeAt(0));

// The two integers of a DER signature, or null when it is not one.
function derSignature(d) {
  if (d.length < 8 || d[0] !== 0x30 || d[1] !== d.length - 2 || d[1] > 0x7f) return null;
  const ints = [];
  let at = 2;
  for (let i = 0; i < 2; i++) {
    if (at + 2 > d.length || d[at] !== 0x02) return null;
    const n = d[at + 1];
    if (n === 0 || n > 33 || at + 2 + n > d.length || (d[at + 2] & 0x80)) return null;
    ints.push(big(d.subarray(at + 2, at + 2 + n)));
    at += 2 + n;
  }
  return at === d.length ? ints : null;
}

function verify(digest, sigText, keyText) {
  let key, sig;
  try { key = unbase64(keyText); sig = derSignature(unbase64(sigText)); } catch (e) { return false; }
  if (!sig || key.length < 65 || key[key.length - 65] !== 0x04) return false;
  const q = [big(key.subarray(key.length - 64, key.length - 32)), big(key.subarray(key.length - 32))];
  const [r, s] = sig;
  if (!onCurve(q) || r < 1n || r >= N || s < 1n || s >= N) return false;
  const w = inv(s, N);
  const x = add(times(mod(big(digest) * w, N), G), times(mod(r * w, N), q));
  return x !== null && mod(x[0], N) === r;
}

const $ = (id) => document.getElementById(id);
function say(id, cls, bold, rest) {
  const el = $(id), b = document.createElement("span");
  b.className = cls;
  b.textContent = bold;
  el.textContent = "";
  el.append(b, rest);
}

async function get(path) {
  const res = await fetch(path, { cache: "no-store" });
  if (!res.ok) throw new Error(path + " isn't here (" + res.status + ")");
  return new Uint8Array(await res.arrayBuffer());
}

async function check() {
  try {
    const list = await get("manifest.txt");
    const sig = await get("manifest.sig");
    if (!verify(sha256(list), new TextDecoder().decode(sig), KEY)) throw new Error("The release list isn't signed by Brannoc's key.");
    const lines = new TextDecoder().decode(list).split("\n");
    if (lines[0] !== "Brannoc release manifest 1") throw new Error("This isn't a Brannoc release list.");
    const row = lines.slice(2).map((l) => l.trim().split(/\s+/)).find((f) => f[2] === FILE);
    if (!row) throw new Error(FILE + " isn't in Brannoc's signed release.");
    $("state").textContent = "The release list is signed by Brannoc. Checking " + FILE + "…";
    const data = await get("file/" + encodeURIComponent(FILE));
    const sum = hex(sha256(data));
    if (sum !== row[0]) throw new Error("Its fingerprint is " + sum.slice(0, 16) + "…, the signed one is " + row[0].slice(0, 16) + "….");
    if (String(data.length) !== row[1]) throw new Error("It has the wrong size.");
    say("state", "good", "Checked.", " This is the file Brannoc released.");
    $("detail").textContent = FILE + ", " + (data.length / 1000000).toFixed(1) + " MB, fingerprint " + sum.slice(0, 16) + "…";
    const button = document.createElement("button");
    button.className = "button";
    button.textContent = "Save " + FILE;
    button.onclick = () => {
      const a = document.createElement("a");
      a.href = URL.createObjectURL(new Blob([data], { type: "application/octet-stream" }));
      a.download = FILE;
      a.click();
    };
    $("save").append(button);
  } catch (e) {
    say("state", "bad", "Refused.", " This isn't the file Brannoc released, so it isn't offered.");
    $("detail").textContent = e && e.message ? e.message : String(e);
  }
}
check();
</script>
</body>
</html>
)PAGE";

}  // namespace qiv_p2p_base::give::detail
