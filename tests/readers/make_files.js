// Makes every file of cases.js into OUT (references with the ffmpeg CLI,
// the rest with `capmux record`, cut-off rows killed and `capmux repair`ed)
// and writes OUT/manifest.json, which tells the readers where each file is,
// or why it was skipped or could not be made.
//   node make_files.js CAPMUX OUT
// Fails only when a reference cannot be made: without it no reader can be
// judged. A capmux row that fails is left to the readers to report.
'use strict';

const fs = require('fs');
const path = require('path');
const {spawn, spawnSync} = require('child_process');
const {SECONDS, FPS, WIDTH, HEIGHT, SAMPLE_RATE, CHANNELS, CUT_OFF, FILES} = require('./cases');

const [capmux, out] = process.argv.slice(2);
if (!capmux || !out) {
  console.error('usage: node make_files.js CAPMUX OUT');
  process.exit(2);
}

const FFMPEG_VIDEO = {
  h264: ['-c:v', 'libx264', '-preset', 'veryfast'],
  hevc: ['-c:v', 'libx265', '-preset', 'fast', '-x265-params', 'log-level=error', '-tag:v', 'hvc1'],
  av1: ['-c:v', 'libsvtav1', '-preset', '10'],
};
const FFMPEG_AUDIO = {
  aac: ['-c:a', 'aac'],
  opus: ['-c:a', 'libopus'],
  pcm: ['-c:a', 'pcm_s16le'],
};

function ffmpegArgs(file, dest) {
  const args = ['-nostdin', '-v', 'error', '-y'];
  if (file.video) args.push('-f', 'lavfi', '-i', `testsrc2=size=${WIDTH}x${HEIGHT}:rate=${FPS}`);
  args.push('-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=${SAMPLE_RATE}`, '-t', String(SECONDS));
  if (file.video) args.push(...FFMPEG_VIDEO[file.video], '-pix_fmt', 'yuv420p');
  args.push(...FFMPEG_AUDIO[file.audio], '-ar', String(SAMPLE_RATE), '-ac', String(CHANNELS));
  args.push(dest);
  return args;
}

function lastLine(text) {
  const lines = String(text || '').trim().split('\n');
  return lines[lines.length - 1];
}

const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));

function sizeOf(file) {
  try {
    return fs.statSync(file).size;
  } catch {
    return null;
  }
}

// Runs `capmux ARGS` (a recording at real time), kills it with SIGKILL
// CUT_OFF.killAfterSeconds after its output appeared, and repairs the file.
// Resolves to {note} (what the repair recovered), {error}, or {ended}
// (status, signal and stderr) when the recording ended by itself. The timer
// starts once the output exists and has grown past empty: the muxer has
// opened it and the recording's clock runs (the encoders open first, which
// takes a varying while).
async function recordCutOff(args, dest) {
  const child = spawn(capmux, args, {stdio: ['ignore', 'ignore', 'pipe']});
  let stderr = '';
  child.stderr.on('data', chunk => { stderr += chunk; });
  let exit = null;
  const exited = new Promise(resolve => {
    child.on('error', e => resolve({error: e}));
    child.on('close', (code, signal) => resolve({code, signal}));
  }).then(e => (exit = e));
  const ended = e => (e.error ? {error: `capmux could not be run: ${e.error.message}`}
    : {ended: {status: e.code, signal: e.signal, stderr}});

  const deadline = Date.now() + 60000;
  let size = null;
  while (!exit && Date.now() < deadline && !(size > 0)) {
    await sleep(10);
    size = sizeOf(dest);
  }
  if (exit) return ended(exit);
  if (!(size > 0)) {
    child.kill('SIGKILL');
    await exited;
    return {error: `the output ${size === null ? 'was not made' : 'stayed empty'} within 60 s`};
  }
  await Promise.race([exited, sleep(CUT_OFF.killAfterSeconds * 1000)]);
  if (exit) return ended(exit);
  child.kill('SIGKILL');
  await exited;
  if (exit.signal !== 'SIGKILL') return ended(exit);

  const run = spawnSync(capmux, ['repair', dest], {encoding: 'utf8'});
  if (run.error) return {error: `capmux repair could not be run: ${run.error.message}`};
  if (run.status !== 0) return {error: `capmux repair exited with ${run.status}: ${lastLine(run.stderr)}`};
  // A file that needs no repair was not cut off, whatever it holds.
  const recovered = /recovered: (.*)/.exec(run.stdout);
  if (!recovered) return {error: `capmux repair recovered nothing: ${lastLine(run.stdout)}`};
  return {note: `cut off, repaired: ${recovered[1]}`};
}

// A usage error about the options of a row: this build of the tool does not
// offer them yet, which is no fault of the files.
function notOffered(run) {
  return run.status === 2 &&
    /--(video|audio|parameter-sets) must be|unknown option --(video|audio|parameter-sets)/.test(lastLine(run.stderr));
}

// Makes a capmux row; returns the manifest entry's skip, error or note.
async function makeCapmuxFile(file, dest) {
  const seconds = file.cutOff ? CUT_OFF.recordSeconds : SECONDS;
  const common = ['record', dest, '--seconds', String(seconds), '--size', `${WIDTH}x${HEIGHT}`, '--fps', String(FPS)];
  if (file.cutOff) common.push('--realtime');
  const options = ['--video', file.video, '--audio', file.audio];
  if (file.parameterSets) options.push('--parameter-sets', file.parameterSets);
  let run;
  if (file.cutOff) {
    const r = await recordCutOff([...common, ...options], dest);
    if (!r.ended) return r;
    run = r.ended;
  } else {
    run = spawnSync(capmux, [...common, ...options], {encoding: 'utf8'});
    // Its defaults, H.264 and AAC, need no options.
    const defaults = file.video === 'h264' && file.audio === 'aac' && !file.parameterSets;
    if (notOffered(run) && defaults) run = spawnSync(capmux, common, {encoding: 'utf8'});
  }
  const err = lastLine(run.stderr);
  if (run.error) return {error: `capmux could not be run: ${run.error.message}`};
  if (notOffered(run)) return {skip: `capmux record cannot make ${options.join(' ')} yet (${err})`};
  if (file.cutOff) {
    return {error: `capmux record ended (${run.signal || `status ${run.status}`}) before it was cut off${err ? `: ${err}` : ''}`};
  }
  if (run.status !== 0) return {error: `capmux record exited with ${run.status}: ${err}`};
  return {};
}

async function main() {
  fs.rmSync(out, {recursive: true, force: true});
  fs.mkdirSync(out, {recursive: true});
  const manifest = {};
  let referenceFailed = false;

  for (const file of FILES) {
    const dest = path.join(out, `${file.name}.${file.ext || 'mp4'}`);
    const entry = {path: dest};
    manifest[file.name] = entry;
    const started = Date.now();
    if (file.maker === 'ffmpeg') {
      // SVT-AV1 prints its configuration unless told to log errors only.
      const run = spawnSync('ffmpeg', ffmpegArgs(file, dest), {encoding: 'utf8', env: {...process.env, SVT_LOG: '1'}});
      if (run.error || run.status !== 0) {
        entry.error = `ffmpeg failed: ${run.error ? run.error.message : lastLine(run.stderr)}`;
        referenceFailed = true;
      }
    } else {
      Object.assign(entry, await makeCapmuxFile(file, dest));
    }
    if (!entry.skip && !entry.error && !fs.existsSync(dest)) entry.error = 'no file was written';
    const state = entry.skip ? `skipped: ${entry.skip}` : entry.error ? `FAILED: ${entry.error}`
      : `made${entry.note ? `, ${entry.note}` : ''}`;
    console.log(`${file.name.padEnd(26)} ${state} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
  }

  fs.writeFileSync(path.join(out, 'manifest.json'), JSON.stringify(manifest, null, 2));
  return referenceFailed ? 1 : 0;
}

main().then(code => process.exit(code), e => {
  console.error(`make_files.js: ${e && e.stack ? e.stack : e}`);
  process.exit(1);
});
