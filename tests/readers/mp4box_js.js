// mp4box.js's verdict on each file: onReady with no onError, the expected
// tracks, codec strings, sample counts and durations, and every sample
// extracted, each exactly as long as the sample table says and, for video,
// made of whole NAL units or OBUs (a wrong offset or size splits them).
//   node mp4box_js.js FILES_DIR
'use strict';

const fs = require('fs');
const MP4Box = require('mp4box');
const {WIDTH, HEIGHT, SAMPLE_RATE, CHANNELS, CODECS, near, lengthProblem, videoFramesProblem, audioSeconds} =
  require('./cases');
const {judgeFiles} = require('./verdicts');

// Why the sample is not whole length-prefixed NAL units, or null.
function nalProblem(data, lengthSize) {
  let pos = 0;
  while (pos < data.length) {
    if (pos + lengthSize > data.length) return `a NAL length cut off at byte ${pos}`;
    let length = 0;
    for (let i = 0; i < lengthSize; i++) length = length * 256 + data[pos + i];
    pos += lengthSize;
    if (length === 0 || pos + length > data.length) return `a NAL unit of ${length} bytes at byte ${pos} of ${data.length}`;
    if (data[pos] & 0x80) return `a NAL header with its forbidden bit set at byte ${pos}`;
    pos += length;
  }
  return null;
}

// Why the sample is not whole OBUs, or null. An OBU without a size field runs
// to the end of the sample.
function obuProblem(data) {
  let pos = 0;
  while (pos < data.length) {
    const header = data[pos];
    if (header & 0x80) return `an OBU header with its forbidden bit set at byte ${pos}`;
    pos += 1 + ((header >> 2) & 1);
    let size = data.length - pos;
    if (header & 0x02) {
      size = 0;
      for (let i = 0, more = true; more; i++) {
        if (pos >= data.length || i === 8) return `an OBU size cut off at byte ${pos}`;
        size += (data[pos] & 0x7f) * 2 ** (7 * i);
        more = (data[pos] & 0x80) !== 0;
        pos++;
      }
    }
    if (pos + size > data.length) return `an OBU of ${size} bytes at byte ${pos} of ${data.length}`;
    pos += size;
  }
  return null;
}

function sampleChecker(codec, entry) {
  if (codec === 'h264' && entry.avcC) return data => nalProblem(data, entry.avcC.lengthSizeMinusOne + 1);
  if (codec === 'hevc' && entry.hvcC) return data => nalProblem(data, entry.hvcC.lengthSizeMinusOne + 1);
  if (codec === 'av1') return obuProblem;
  return () => null;
}

// Parses the file, then extracts every sample of every track. mp4box.js's
// own log lines are kept for the details, not judged.
function readFile(filePath) {
  const logged = [];
  // Drops the time and module columns; shows control characters (a zero box type).
  const keep = (...args) => logged.push(args.slice(2).join(' ').replace(/[\x00-\x1f]/g,
    c => `\\x${c.charCodeAt(0).toString(16).padStart(2, '0')}`));
  const saved = {warn: console.warn, error: console.error};
  console.warn = console.error = keep;
  try {
    const file = MP4Box.createFile();
    const result = {errors: [], info: null, tracks: new Map(), logged};
    file.onError = (...args) => result.errors.push(args.join(': '));
    file.onReady = info => {
      result.info = info;
      for (const track of info.tracks) {
        const entry = file.getTrackById(track.id).mdia.minf.stbl.stsd.entries[0];
        const check = sampleChecker(codecOf(track.codec), entry);
        result.tracks.set(track.id, {track, check, extracted: 0, bytesWrong: 0, firstSync: null, shape: null, end: 0});
        file.setExtractionOptions(track.id, null, {nbSamples: 1000});
      }
      file.start();
    };
    file.onSamples = (id, user, samples) => {
      const t = result.tracks.get(id);
      for (const sample of samples) {
        if (t.extracted === 0) t.firstSync = sample.is_sync;
        t.extracted++;
        t.end = Math.max(t.end, (sample.dts + sample.duration) / sample.timescale);
        if (!sample.data || sample.data.length !== sample.size) {
          t.bytesWrong++;
        } else if (!t.shape) {
          const problem = t.check(sample.data);
          if (problem) t.shape = `sample ${sample.number}: ${problem}`;
        }
      }
      file.releaseUsedSamples(id, samples[samples.length - 1].number + 1);
    };
    const bytes = fs.readFileSync(filePath);
    const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
    buffer.fileStart = 0;
    file.appendBuffer(buffer);
    file.flush();
    return result;
  } finally {
    Object.assign(console, saved);
  }
}

function codecOf(codecString) {
  return Object.keys(CODECS).find(name => CODECS[name].mp4box.test(codecString || '')) || null;
}

function judge(file) {
  const r = readFile(file.path);
  const problems = r.errors.map(e => `onError: ${e}`);
  if (!r.info) return {problems: problems.concat('onReady never fired'), details: r.logged.join('; ')};
  const details = [];
  const total = r.info.duration / r.info.timescale;
  const totalLength = lengthProblem(file, total);
  if (totalLength) problems.push(`movie duration ${totalLength}`);

  const tracks = [...r.tracks.values()];
  for (const kind of ['video', 'audio']) {
    const codec = kind === 'video' ? file.video : file.audio;
    const want = codec && CODECS[codec];
    // mp4box.js calls a QuickTime PCM track 'metadata': tracks are told apart by codec first.
    const found = tracks.filter(t => {
      const c = codecOf(t.track.codec);
      return c ? CODECS[c].kind === kind : t.track.type === kind;
    });
    if (found.length !== (codec ? 1 : 0)) problems.push(`${found.length} ${kind} tracks, expected ${codec ? 1 : 0}`);
    if (!codec || found.length !== 1) continue;
    const {track, extracted, bytesWrong, firstSync, shape, end} = found[0];
    const where = `${kind} ${track.codec}`;
    if (!want.mp4box.test(track.codec)) problems.push(`${kind} codec '${track.codec}', expected ${want.mp4box}`);
    const seconds = track.duration / track.timescale;
    const length = lengthProblem(file, seconds, true);
    if (length) problems.push(`${where} lasts ${length}`);
    // The samples' own durations, as against the track's.
    const endLength = lengthProblem(file, end, true);
    if (endLength) problems.push(`${where}: its samples end at ${endLength}`);
    if (kind === 'video') {
      const frames = videoFramesProblem(file, track.nb_samples, seconds);
      if (frames) problems.push(`${where} has ${frames}`);
      if (track.video.width !== WIDTH || track.video.height !== HEIGHT) {
        problems.push(`${where} is ${track.video.width}x${track.video.height}, expected ${WIDTH}x${HEIGHT}`);
      }
      if (firstSync === false) problems.push(`${where}: the first sample is not a sync sample`);
      if (shape) problems.push(`${where} ${shape}`);
    } else {
      // Audio packets depend on the encoder's priming and padding.
      const packets = audioSeconds(file, seconds) * want.packetsPerSecond;
      if (!near(track.nb_samples, packets)) problems.push(`${where} has ${track.nb_samples} samples, expected ~${Math.round(packets)}`);
      // Not reported for QuickTime PCM.
      const audio = track.audio;
      if (audio && (audio.sample_rate !== SAMPLE_RATE || audio.channel_count !== CHANNELS)) {
        problems.push(`${where} is ${audio.sample_rate} Hz ${audio.channel_count} ch, expected ${SAMPLE_RATE} Hz ${CHANNELS} ch`);
      }
    }
    if (extracted !== track.nb_samples) problems.push(`${where}: ${extracted} of ${track.nb_samples} samples extracted`);
    if (bytesWrong > 0) problems.push(`${where}: ${bytesWrong} samples not as long as the sample table says`);
    details.push(`${where} ${track.nb_samples} samples ${seconds.toFixed(3)} s, ${extracted} extracted`);
  }
  const others = tracks.filter(t => !codecOf(t.track.codec) && !['video', 'audio'].includes(t.track.type));
  if (others.length > 0) details.push(`also ${others.map(t => `${t.track.type} ${t.track.codec}`).join(', ')}`);
  if (r.logged.length > 0) details.push(`logged: ${[...new Set(r.logged)].join(' | ')}`);
  return {problems, details: details.join(', ')};
}

judgeFiles({
  reader: 'mp4box.js',
  filesDir: process.argv[2],
  notGiven: () => null,
  judge: (file, filePath) => judge({...file, path: filePath}),
}).then(code => process.exit(code));
