// Headless Chromium as a WebRTC viewer for the connection tests, driven by JSON lines.
//
// stdin, one request a line, each answered by {"event":"reply","id":N,"ok":true|false,...}:
//   {"id":N,"op":"offer","channels":["label",...]}   recvonly video+audio, the viewer's own data
//                                                     channels; replies {"description":{type,sdp}}.
//                                                     With "stamps":true the page takes every decoded
//                                                     video frame and reads its latency stamp
//   {"id":N,"op":"answer","description":{type,sdp}}
//   {"id":N,"op":"candidate","candidate":{candidate,sdpMid,sdpMLineIndex}}
//   {"id":N,"op":"send","label":L,"text":"..."} or {...,"base64":"..."}
// stdout, besides the replies:
//   {"event":"ready"}                                 the page is up
//   {"event":"candidate","candidate":{...}}           a local candidate; {"event":"candidates-done"}
//   {"event":"connection","state":S} / {"event":"ice","state":S}
//   {"event":"channel","label":L,"state":S,"origin":"viewer"|"host"}
//   {"event":"message","label":L,"text":bool,"size":bytes,"length":chars,"sha256":hex}
//   {"event":"video","framesDecoded":N,"framesReceived":R,"width":W,"height":H,"codec":"video/H264",
//    "statsMs":T}                                      R: frames assembled from the packets, T: the
//                                                     statistics' timestamp (ms)
//   {"event":"decoded","frames":N,"firstMs":W,"stamps":[ms,...],"unread":K}
//                                                     frames taken since the last report (with
//                                                     "stamps"): W the Unix time (ms) of the first ever,
//                                                     each readable stamp's age (ms) when its frame
//                                                     came, K frames whose stamp could not be read
//   {"event":"fatal","message":M}                     then the viewer exits
// The viewer exits when stdin closes, and in any case after kLifetimeMs.

import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

// Any single step (launch, offer, a send) that takes longer has hung.
const kStepDeadlineMs = 20_000;
// A test that forgets its viewer does not leave a browser behind for long.
const kLifetimeMs = 600_000;
const kPageUrl = 'http://localhost/viewer';
// How often decoded-frame counts are read from the receiver's statistics, and shown frames reported.
const kStatsIntervalMs = 200;

function emit(message) {
  process.stdout.write(JSON.stringify(message) + '\n');
}

function withDeadline(promise, what) {
  let timer;
  const expiry = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not finish within ${kStepDeadlineMs} ms`)), kStepDeadlineMs);
  });
  return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

// Runs in the page: the peer connection and everything it reports.
function installViewer(statsIntervalMs) {
  const report = (message) => window.velkorReport(message);
  const channels = new Map();
  let pc = null;
  // Digests resolve out of order; messages are reported in arrival order.
  let reported = Promise.resolve();

  const hex = (buffer) => [...new Uint8Array(buffer)].map((b) => b.toString(16).padStart(2, '0')).join('');

  function watchChannel(channel, origin) {
    channel.binaryType = 'arraybuffer';
    channels.set(channel.label, channel);
    const state = () => report({ event: 'channel', label: channel.label, state: channel.readyState, origin });
    state();
    channel.onopen = state;
    channel.onclose = state;
    channel.onmessage = (e) => {
      const text = typeof e.data === 'string';
      const bytes = text ? new TextEncoder().encode(e.data) : new Uint8Array(e.data);
      const length = text ? e.data.length : bytes.length;
      const digest = crypto.subtle.digest('SHA-256', bytes);
      reported = reported.then(async () =>
        report({ event: 'message', label: channel.label, text, size: bytes.length, length, sha256: hex(await digest) }));
    };
  }

  async function pollVideo() {
    let last = -1;
    while (pc && pc.connectionState !== 'closed') {
      const stats = await pc.getStats();
      for (const s of stats.values()) {
        if (s.type !== 'inbound-rtp' || s.kind !== 'video') continue;
        const decoded = s.framesDecoded ?? 0;
        if (decoded === last) continue;
        last = decoded;
        const codec = s.codecId ? stats.get(s.codecId) : undefined;
        report({ event: 'video', framesDecoded: decoded, framesReceived: s.framesReceived ?? 0,
                 width: s.frameWidth ?? 0, height: s.frameHeight ?? 0, codec: codec?.mimeType ?? '',
                 statsMs: s.timestamp });
      }
      await new Promise((resolve) => setTimeout(resolve, statsIntervalMs));
    }
  }

  // The host's latency stamp (server/include/server/display_state/latency_stamp.h): 48 blocks of
  // 32 x 32 in the top-left corner, white for 1, black for 0; the marker, T (Unix time in 100 us
  // units, low 32 bits, big-endian) and the XOR of T's bytes.
  const kStampBlock = 32;
  const kStampBits = 48;
  const kStampMarker = 0xa5;
  const kStampWrap = 2 ** 32;
  const frameSources = [];

  // T from the luma plane (8-bit samples, `stride` bytes a row) holding the strip, or null; each
  // block judged by the mean of its centre.
  function readStamp(luma, offset, stride) {
    const code = new Uint8Array(kStampBits / 8);
    for (let bit = 0; bit < kStampBits; ++bit) {
      let sum = 0;
      let count = 0;
      for (let y = kStampBlock / 4; y < (kStampBlock * 3) / 4; ++y) {
        const row = offset + y * stride + bit * kStampBlock;
        for (let x = kStampBlock / 4; x < (kStampBlock * 3) / 4; ++x) {
          sum += luma[row + x];
          ++count;
        }
      }
      if (sum / count >= 128) code[bit >> 3] |= 0x80 >> (bit & 7);
    }
    if (code[0] !== kStampMarker || (code[1] ^ code[2] ^ code[3] ^ code[4]) !== code[5]) return null;
    return code[1] * 2 ** 24 + code[2] * 2 ** 16 + code[3] * 2 ** 8 + code[4];
  }

  // Takes every decoded frame of the track as it comes and reads its stamp from the frame's own
  // luma plane (a headless page composites nothing, so its frames are never shown).
  async function readFrames(track) {
    // Held for the page's life, so that the processor is never collected while its stream is read.
    const processor = new MediaStreamTrackProcessor({ track });
    frameSources.push(processor);
    const reader = processor.readable.getReader();
    const rect = { x: 0, y: 0, width: kStampBits * kStampBlock, height: kStampBlock };
    let frames = 0;
    let firstMs = null;
    let stamps = [];
    let unread = 0;
    setInterval(() => {
      if (frames === 0) return;
      report({ event: 'decoded', frames, firstMs, stamps, unread });
      frames = 0;
      stamps = [];
      unread = 0;
    }, statsIntervalMs);
    for (;;) {
      const { value: frame, done } = await reader.read();
      if (done) return;
      const nowMs = Date.now();
      firstMs ??= nowMs;
      ++frames;
      let stamped = null;
      try {
        if (frame.codedWidth >= rect.width && frame.codedHeight >= rect.height && frame.format !== null) {
          const bytes = new Uint8Array(frame.allocationSize({ rect }));
          const layout = await frame.copyTo(bytes, { rect });
          stamped = readStamp(bytes, layout[0].offset, layout[0].stride);
        }
      } finally {
        frame.close();
      }
      if (stamped === null) {
        ++unread;
      } else {
        const now = Math.floor(nowMs * 10) % kStampWrap;
        stamps.push(((now - stamped + kStampWrap) % kStampWrap) / 10);
      }
    }
  }

  window.velkorOffer = async (labels, readStamps) => {
    if (pc) throw new Error('an offer was already made');
    pc = new RTCPeerConnection();
    if (readStamps) {
      pc.ontrack = (e) => {
        // An error shows in the viewer's log as a page error.
        if (e.track.kind === 'video') readFrames(e.track).catch((error) => setTimeout(() => { throw error; }));
      };
    }
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    for (const label of labels) watchChannel(pc.createDataChannel(label), 'viewer');
    pc.ondatachannel = (e) => watchChannel(e.channel, 'host');
    pc.onicecandidate = (e) =>
      report(e.candidate ? { event: 'candidate', candidate: e.candidate.toJSON() } : { event: 'candidates-done' });
    pc.onconnectionstatechange = () => report({ event: 'connection', state: pc.connectionState });
    pc.oniceconnectionstatechange = () => report({ event: 'ice', state: pc.iceConnectionState });
    await pc.setLocalDescription(await pc.createOffer());
    pollVideo();
    return pc.localDescription.toJSON();
  };

  window.velkorAnswer = async (description) => {
    await pc.setRemoteDescription(description);
  };

  window.velkorCandidate = async (candidate) => {
    await pc.addIceCandidate(candidate);
  };

  window.velkorSend = async (label, text, base64) => {
    const channel = channels.get(label);
    if (!channel) throw new Error(`no data channel "${label}"`);
    if (channel.readyState !== 'open') throw new Error(`data channel "${label}" is ${channel.readyState}`);
    const limit = pc.sctp?.maxMessageSize ?? 0;
    const size = text !== null ? new TextEncoder().encode(text).length
                               : (base64.length * 3) / 4 - (base64.match(/=*$/)[0].length);
    if (size > limit) throw new Error(`a message of ${size} bytes passes the channel's max-message-size ${limit}`);
    if (text !== null) {
      channel.send(text);
    } else {
      const raw = atob(base64);
      const bytes = new Uint8Array(raw.length);
      for (let i = 0; i < raw.length; ++i) bytes[i] = raw.charCodeAt(i);
      channel.send(bytes);
    }
    return { bufferedAmount: channel.bufferedAmount };
  };
}

async function handle(page, request) {
  switch (request.op) {
    case 'offer':
      return { description: await page.evaluate(([labels, stamps]) => window.velkorOffer(labels, stamps),
                                                [request.channels ?? [], request.stamps ?? false]) };
    case 'answer':
      await page.evaluate((d) => window.velkorAnswer(d), request.description);
      return {};
    case 'candidate':
      await page.evaluate((c) => window.velkorCandidate(c), request.candidate);
      return {};
    case 'send':
      return await page.evaluate(
        ([label, text, base64]) => window.velkorSend(label, text, base64),
        [request.label, request.text ?? null, request.base64 ?? null]);
    default:
      throw new Error(`unknown op "${request.op}"`);
  }
}

let browser = null;

async function shutDown(code) {
  if (browser) await withDeadline(browser.close(), 'closing the browser').catch(() => {});
  process.exit(code);
}

// An error's message without the page's stack.
function firstLine(error) {
  return String(error?.message ?? error).split('\n')[0];
}

function fatal(error) {
  emit({ event: 'fatal', message: firstLine(error) });
  shutDown(1);
}

process.on('unhandledRejection', fatal);
setTimeout(() => fatal(new Error(`lifetime of ${kLifetimeMs} ms passed`)), kLifetimeMs).unref();

const root = process.getuid?.() === 0;
browser = await withDeadline(
  chromium.launch({
    executablePath: '/usr/bin/chromium',
    chromiumSandbox: !root,
    args: [
      '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      // The tests' namespace has no mDNS responder: candidates must carry the real addresses.
      '--disable-features=WebRtcHideLocalIpsWithMdns',
    ],
  }),
  'launching Chromium').catch(fatal);
const page = await withDeadline(browser.newPage(), 'opening the page').catch(fatal);
// Errors of the page's own handlers (a message it could not take) show in the viewer's log.
page.on('pageerror', (error) => process.stderr.write(`page error: ${firstLine(error)}\n`));
await page.exposeFunction('velkorReport', emit);
// A page of a secure context (crypto.subtle), served by the browser's request routing: nothing goes
// to the network.
await page.route(kPageUrl, (route) => route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>viewer</title>' }));
await withDeadline(page.goto(kPageUrl), 'loading the page');
await page.evaluate(installViewer, kStatsIntervalMs);
emit({ event: 'ready' });

const lines = createInterface({ input: process.stdin });
const pending = new Set();
lines.on('line', (line) => {
  let request;
  try {
    request = JSON.parse(line);
  } catch (error) {
    emit({ event: 'reply', id: null, ok: false, error: `unreadable request: ${error.message}` });
    return;
  }
  const done = withDeadline(handle(page, request), request.op)
    .then((result) => emit({ event: 'reply', id: request.id, ok: true, ...result }))
    .catch((error) => emit({ event: 'reply', id: request.id, ok: false, error: firstLine(error) }))
    .finally(() => pending.delete(done));
  pending.add(done);
});
// Requests still running are answered before the browser goes.
lines.on('close', () => Promise.allSettled([...pending]).then(() => shutDown(0)));
