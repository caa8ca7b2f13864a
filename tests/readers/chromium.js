// Chromium's verdict on each file it can decode (H.264 or AV1 with AAC or
// Opus, and Opus alone): page.html, served from a loopback HTTP server, plays
// it muted in a <video> to its end; it must end with no error, last about as
// long as recorded (a cut-off row: within bounds), decode every video frame
// (a cut-off row: every one its file holds) and present most of them, and
// decode audio. canPlayType's answers for each file's codec strings (as
// mp4box.js derives them) are reported for every file, and a played file's
// must not be ''.
//   node chromium.js FILES_DIR
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');
const MP4Box = require('mp4box');
const puppeteer = require('puppeteer-core');
const {SECONDS, FPS, WIDTH, HEIGHT, CUT_OFF, CODECS, FILES, codecsOf, lengthProblem} = require('./cases');
const {judgeFiles} = require('./verdicts');

const CHROMIUM = '/usr/bin/chromium';
// Real time: at higher rates Chromium drops frames on purpose, and a 2 s file
// costs 2 s.
const RATE = 1;

const filesDir = process.argv[2];
const manifest = JSON.parse(fs.readFileSync(path.join(filesDir, 'manifest.json'), 'utf8'));

function notGiven(file) {
  const missing = codecsOf(file).filter(codec => !CODECS[codec].chromium);
  if (missing.includes('hevc')) return 'Chromium on Linux has no HEVC decoder';
  if (missing.length > 0) return `Chromium is judged on H.264 and AV1 with AAC and Opus, not ${missing.join(', ')}`;
  return null;
}

// What mp4box.js finds in the file: the MIME types for canPlayType (each
// codec string alone, then all of them) and the video samples.
function describe(filePath) {
  const file = MP4Box.createFile();
  let codecs = null;
  let videoSamples = 0;
  file.onReady = info => {
    codecs = info.tracks.map(t => t.codec);
    videoSamples = info.videoTracks.reduce((sum, t) => sum + t.nb_samples, 0);
  };
  const saved = {warn: console.warn, error: console.error};
  console.warn = console.error = () => {};
  try {
    const bytes = fs.readFileSync(filePath);
    const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
    buffer.fileStart = 0;
    file.appendBuffer(buffer);
    file.flush();
  } finally {
    Object.assign(console, saved);
  }
  if (!codecs) return {types: [], videoSamples};
  const container = codecs.some(c => CODECS.h264.mp4box.test(c) || CODECS.hevc.mp4box.test(c) || CODECS.av1.mp4box.test(c))
    ? 'video/mp4' : 'audio/mp4';
  const types = codecs.map(c => `${container}; codecs="${c}"`);
  if (codecs.length > 1) types.push(`${container}; codecs="${codecs.join(', ')}"`);
  return {types, videoSamples};
}

// page.html at /, each file of the manifest at /files/NAME, with byte ranges
// as a media element asks for them.
function serve() {
  const page = fs.readFileSync(path.join(__dirname, 'page.html'));
  const server = http.createServer((req, res) => {
    if (req.url === '/') {
      res.writeHead(200, {'Content-Type': 'text/html'});
      res.end(page);
      return;
    }
    const entry = manifest[decodeURIComponent(req.url.replace(/^\/files\//, ''))];
    if (!req.url.startsWith('/files/') || !entry || !fs.existsSync(entry.path)) {
      res.writeHead(404);
      res.end();
      return;
    }
    const size = fs.statSync(entry.path).size;
    // One range, as 'bytes=N-', 'bytes=N-M' or 'bytes=-K'.
    const m = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range || '');
    const range = m && (m[1] || m[2]) ? m : null;
    let start = 0;
    let end = size - 1;
    if (range && range[1]) {
      start = Number(range[1]);
      if (range[2]) end = Math.min(Number(range[2]), size - 1);
    } else if (range) {
      start = Math.max(0, size - Number(range[2]));
    }
    if (start > end) {
      res.writeHead(416, {'Content-Range': `bytes */${size}`});
      res.end();
      return;
    }
    const headers = {'Content-Type': 'video/mp4', 'Accept-Ranges': 'bytes', 'Content-Length': end - start + 1};
    if (range) headers['Content-Range'] = `bytes ${start}-${end}/${size}`;
    res.writeHead(range ? 206 : 200, headers);
    fs.createReadStream(entry.path, {start, end}).pipe(res);
  });
  return new Promise(resolve => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function main() {
  if (!fs.existsSync(CHROMIUM)) {
    console.error(`no ${CHROMIUM}: scripts/install-deps.sh installs Debian's chromium`);
    return 1;
  }
  const server = await serve();
  const base = `http://127.0.0.1:${server.address().port}`;
  let browser;
  try {
    browser = await puppeteer.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required', '--disable-dev-shm-usage'],
    });
    const page = await browser.newPage();
    const pageErrors = [];
    page.on('pageerror', e => pageErrors.push(String(e)));
    await page.goto(`${base}/`);
    console.log(`${await browser.version()}, playing at ${RATE}x`);

    // canPlayType, for every file made, played or not.
    const answers = {};
    const videoSamples = {};
    console.log('canPlayType:');
    for (const file of FILES) {
      const entry = manifest[file.name];
      if (!entry || entry.skip || entry.error) continue;
      const found = describe(entry.path);
      videoSamples[file.name] = found.videoSamples;
      answers[file.name] = await page.evaluate(types => canPlay(types), found.types);
      console.log(`  ${file.name.padEnd(26)} ${answers[file.name].map(a => `${a.type} -> '${a.answer}'`).join('; ')}`);
    }

    const judge = async file => {
      const problems = [];
      const all = answers[file.name] || [];
      const combined = all[all.length - 1];
      if (!combined) problems.push('mp4box.js gave no codec strings to ask canPlayType about');
      else if (combined.answer === '') problems.push(`canPlayType('${combined.type}') is ''`);

      const timeoutMs = (Math.max(SECONDS, CUT_OFF.maxSeconds) / RATE) * 1000 + 30000;
      const r = await page.evaluate((url, rate, ms) => play(url, rate, ms), `/files/${file.name}`, RATE, timeoutMs);
      if (r.outcome !== 'ended') problems.push(`playback ${r.outcome}`);
      if (r.error) problems.push(`video.error ${r.error}`);
      const length = lengthProblem(file, r.duration);
      if (length) problems.push(`duration ${length}`);
      if (!(r.currentTime >= 0.9 * r.duration)) problems.push(`stopped at ${r.currentTime} of ${r.duration} s`);
      // mp4box.js judges whether a cut-off file's frames fill its video track.
      const frames = file.cutOff ? videoSamples[file.name] : SECONDS * FPS;
      if (file.video) {
        if (r.width !== WIDTH || r.height !== HEIGHT) problems.push(`${r.width}x${r.height}, expected ${WIDTH}x${HEIGHT}`);
        if (r.decoded !== frames) problems.push(`${r.decoded} frames decoded, expected ${frames}`);
        // Some presentation slack for a loaded machine; late or misordered
        // time stamps make Chromium drop far more.
        if (r.presented < 0.8 * frames) problems.push(`${r.presented} frames presented, expected ~${frames}`);
      } else if (r.decoded !== 0) {
        problems.push(`${r.decoded} video frames in an audio-only file`);
      }
      if (file.audio && !(r.audioBytes > 0)) problems.push('no audio decoded');
      if (pageErrors.length > 0) problems.push(`page errors: ${pageErrors.splice(0).join('; ')}`);
      const video = file.video ? `${r.presented} frames presented, ${r.decoded} decoded, ${r.dropped} dropped, ` : '';
      return {problems, details: `${r.outcome} at ${r.currentTime} s of ${r.duration} s, ${video}${r.audioBytes} audio bytes`};
    };
    return await judgeFiles({reader: 'Chromium', filesDir, notGiven, judge});
  } finally {
    if (browser) await browser.close();
    server.close();
  }
}

main().then(code => process.exit(code), e => {
  console.error(`Chromium could not be driven: ${e && e.stack ? e.stack : e}`);
  process.exit(1);
});
