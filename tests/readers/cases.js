// The files the readers judge and what each codec should look like to them.
// ffmpeg makes a reference for every codec capmux writes: a reader that
// refuses a reference is a broken harness, not a capmux fault.
'use strict';

const SECONDS = 2;
const FPS = 30;
const WIDTH = 320;
const HEIGHT = 240;
const SAMPLE_RATE = 48000;
const CHANNELS = 2;

// A row with cutOff: `capmux record --realtime` for recordSeconds, killed
// with SIGKILL killAfterSeconds after its output appeared, then `capmux
// repair`. What the recovery dump vouched for is left, so only bounds of the
// file's length are known. Its video track ends earlier than its audio by
// the encoder's delay (SVT-AV1's is over a second), so a track need only
// hold something.
const CUT_OFF = {recordSeconds: 4, killAfterSeconds: 2.5, minSeconds: 1, maxSeconds: 2.6};

// mediainfo: the track's Format; mp4box: the codec string mp4box.js derives;
// packetsPerSecond: audio samples (packets) per second in the sample table;
// chromium: whether Chromium on Linux decodes it.
const CODECS = {
  h264: {kind: 'video', mediainfo: 'AVC', mp4box: /^avc1\.[0-9a-f]{6}$/i, chromium: true},
  hevc: {kind: 'video', mediainfo: 'HEVC', mp4box: /^hvc1\.[0-3]?\.[0-9a-f]+\.[LH]\d+/i, chromium: false},
  av1: {kind: 'video', mediainfo: 'AV1', mp4box: /^av01\.[0-2]\.\d\d[MH]\.\d\d/, chromium: true},
  aac: {kind: 'audio', mediainfo: 'AAC', mp4box: /^mp4a\.40\.2$/, packetsPerSecond: SAMPLE_RATE / 1024, chromium: true},
  opus: {kind: 'audio', mediainfo: 'Opus', mp4box: /^Opus$/, packetsPerSecond: 50, chromium: true},
  // QuickTime PCM: one sample per audio frame.
  pcm: {kind: 'audio', mediainfo: 'PCM', mp4box: /^(sowt|twos|lpcm|ipcm)$/, packetsPerSecond: SAMPLE_RATE, chromium: false},
};

const FILES = [
  {name: 'ref-h264-aac', maker: 'ffmpeg', video: 'h264', audio: 'aac'},
  {name: 'ref-hevc-opus', maker: 'ffmpeg', video: 'hevc', audio: 'opus'},
  {name: 'ref-av1-opus', maker: 'ffmpeg', video: 'av1', audio: 'opus'},
  {name: 'ref-opus', maker: 'ffmpeg', video: null, audio: 'opus'},
  // ffmpeg's mp4 muxer takes no PCM; its QuickTime muxer writes 'sowt' as capmux does.
  {name: 'ref-h264-pcm', maker: 'ffmpeg', video: 'h264', audio: 'pcm', ext: 'mov'},
  {name: 'capmux-h264-aac', maker: 'capmux', video: 'h264', audio: 'aac'},
  {name: 'capmux-hevc-opus', maker: 'capmux', video: 'hevc', audio: 'opus'},
  {name: 'capmux-av1-opus', maker: 'capmux', video: 'av1', audio: 'opus'},
  {name: 'capmux-av1-aac', maker: 'capmux', video: 'av1', audio: 'aac'},
  {name: 'capmux-h264-pcm', maker: 'capmux', video: 'h264', audio: 'pcm'},
  // As a GPU encoder hands the video over: no configuration, parameter sets
  // in the key frames.
  {name: 'capmux-hevc-opus-inband', maker: 'capmux', video: 'hevc', audio: 'opus', parameterSets: 'in-band'},
  {name: 'capmux-av1-opus-inband', maker: 'capmux', video: 'av1', audio: 'opus', parameterSets: 'in-band'},
  {name: 'repaired-hevc-opus-inband', maker: 'capmux', video: 'hevc', audio: 'opus', parameterSets: 'in-band', cutOff: true},
  {name: 'repaired-av1-opus-inband', maker: 'capmux', video: 'av1', audio: 'opus', parameterSets: 'in-band', cutOff: true},
];

// The codecs of a row, video first.
function codecsOf(file) {
  return [file.video, file.audio].filter(Boolean);
}

// The references holding any codec of a capmux row.
function referencesOf(file) {
  return FILES.filter(r => r.maker === 'ffmpeg' && codecsOf(r).some(c => codecsOf(file).includes(c)));
}

// Within 10 % of the expected value.
function near(value, expected) {
  return Number.isFinite(value) && Math.abs(value - expected) <= 0.1 * expected;
}

// Why `seconds`, the length a reader gives the file (or with `track`, one of
// its tracks), is not the row's, or null.
function lengthProblem(file, seconds, track = false) {
  if (!file.cutOff) return near(seconds, SECONDS) ? null : `${seconds} s, expected ~${SECONDS}`;
  const aboveMin = track ? seconds > 0 : seconds >= CUT_OFF.minSeconds;
  if (Number.isFinite(seconds) && aboveMin && seconds <= CUT_OFF.maxSeconds) return null;
  return `${seconds} s, expected ${track ? 'above 0' : CUT_OFF.minSeconds} up to ${CUT_OFF.maxSeconds}`;
}

// Why `frames` video frames are not the row's, or null: every frame
// recorded, or for a cut-off row, one per 1/FPS of `seconds` (the length the
// reader gives the track), one over at most, and short by at most the
// B-frames (two) whose later reference was cut off, which leave their places
// empty, and one.
function videoFramesProblem(file, frames, seconds) {
  if (!file.cutOff) return frames === SECONDS * FPS ? null : `${frames} frames, expected ${SECONDS * FPS}`;
  const slots = seconds * FPS;
  if (frames <= slots + 1 && frames >= slots - 3) return null;
  return `${frames} frames, expected ${Math.ceil(slots - 3)} to ${Math.floor(slots + 1)} for ${seconds} s`;
}

// The seconds of audio a row's packet count is judged on (the count also
// depends on the encoder's priming and padding): the track's own length when
// cut off.
function audioSeconds(file, trackSeconds) {
  return file.cutOff ? trackSeconds : SECONDS;
}

module.exports = {
  SECONDS, FPS, WIDTH, HEIGHT, SAMPLE_RATE, CHANNELS, CUT_OFF, CODECS, FILES,
  codecsOf, referencesOf, near, lengthProblem, videoFramesProblem, audioSeconds,
};
