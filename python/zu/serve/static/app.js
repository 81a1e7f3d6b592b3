// The page of zu-serve: one WebRTC connection to the server, the avatar's video (and the Say sound)
// on the video element, the microphone as the Talk track, Say and Interrupt as small JSON requests,
// and a status line from the server's counters and the browser's own WebRTC statistics.
"use strict";

const $ = (id) => document.getElementById(id);
const state = { pc: null, session: null, mic: null, talking: false, timer: null,
                lastFrames: null, lastTime: null };
// What the status line shows, also readable by scripts driving the page.
window.zuStatus = { connection: "new", fps: 0, rtt_ms: null, latency_ms: null, late_frames: 0,
                    server: null, error: "" };

function showError(text) {
  window.zuStatus.error = text || "";
  $("error").textContent = text || "";
}

function setControls(connected) {
  $("connect").textContent = connected ? "Hang up" : "Connect";
  for (const id of ["interrupt", "say", "say-text"]) $(id).disabled = !connected;
  $("talk").disabled = !connected || !state.mic;
  if (!connected) setTalking(false);
}

function setTalking(on) {
  state.talking = on;
  if (state.mic) state.mic.enabled = on;  // a disabled track sends silence: the gate closes the utterance
  $("talk").classList.toggle("on", on);
  $("talk").textContent = on ? "Talking…" : "Talk";
}

function iceGathered(pc) {
  if (pc.iceGatheringState === "complete") return Promise.resolve();
  return new Promise((resolve) => {
    const done = () => { if (pc.iceGatheringState === "complete") { pc.removeEventListener("icegatheringstatechange", done); resolve(); } };
    pc.addEventListener("icegatheringstatechange", done);
    setTimeout(resolve, 3000);  // answer with what was gathered
  });
}

async function post(path, body) {
  const response = await fetch(path, { method: "POST", headers: { "Content-Type": "application/json" },
                                       body: JSON.stringify(body || {}) });
  let reply = {};
  try { reply = await response.json(); } catch (e) { reply = { error: `${response.status} ${response.statusText}` }; }
  if (!response.ok) throw new Error(reply.error || `${response.status} ${response.statusText}`);
  return reply;
}

async function connect() {
  showError("");
  const pc = new RTCPeerConnection({ iceServers: [] });
  state.pc = pc;
  try {
    const stream = await navigator.mediaDevices.getUserMedia({
      audio: { echoCancellation: true, noiseSuppression: false, autoGainControl: false } });
    state.mic = stream.getAudioTracks()[0];
    state.mic.enabled = false;
    pc.addTransceiver(state.mic, { direction: "sendrecv", streams: [stream] });
  } catch (e) {
    state.mic = null;
    showError(`no microphone (${e.name}): Talk is off, Say still works`);
    pc.addTransceiver("audio", { direction: "recvonly" });
  }
  pc.addTransceiver("video", { direction: "recvonly" });
  pc.ontrack = (event) => {
    const video = $("avatar");
    if (!video.srcObject) video.srcObject = event.streams[0] || new MediaStream();
    if (!event.streams[0]) video.srcObject.addTrack(event.track);
    video.play().catch(() => {});
  };
  pc.onconnectionstatechange = () => {
    window.zuStatus.connection = pc.connectionState;
    if (pc.connectionState === "failed" || pc.connectionState === "closed") hangUp(false);
  };
  await pc.setLocalDescription(await pc.createOffer());
  await iceGathered(pc);
  let answer;
  try {
    answer = await post("/offer", { sdp: pc.localDescription.sdp, type: "offer" });
  } catch (e) {
    showError(e.message);
    hangUp(false);
    return;
  }
  state.session = answer.session;
  await pc.setRemoteDescription({ sdp: answer.sdp, type: answer.type });
  setControls(true);
  state.timer = setInterval(refreshStatus, 1000);
}

function hangUp(tellServer) {
  if (state.timer) clearInterval(state.timer);
  state.timer = null;
  if (tellServer && state.session) post(`/session/${state.session}/close`).catch(() => {});
  if (state.pc) state.pc.close();
  if (state.mic) state.mic.stop();
  Object.assign(state, { pc: null, session: null, mic: null, lastFrames: null, lastTime: null });
  $("avatar").srcObject = null;
  window.zuStatus.connection = "closed";
  setControls(false);
  $("status").textContent = "not connected";
}

async function refreshStatus() {
  const pc = state.pc;
  if (!pc) return;
  const s = window.zuStatus;
  const stats = await pc.getStats();
  stats.forEach((r) => {
    if (r.type === "inbound-rtp" && r.kind === "video") {
      const now = r.timestamp, frames = r.framesDecoded || 0;
      if (state.lastFrames !== null && now > state.lastTime) s.fps = (frames - state.lastFrames) * 1000 / (now - state.lastTime);
      state.lastFrames = frames; state.lastTime = now;
    }
    if (r.type === "candidate-pair" && r.nominated && r.currentRoundTripTime !== undefined) s.rtt_ms = r.currentRoundTripTime * 1000;
  });
  if (state.session) {
    try {
      const response = await fetch(`/session/${state.session}/status`);
      if (response.ok) s.server = await response.json();
    } catch (e) { /* the next refresh tries again */ }
  }
  const server = s.server || {};
  s.latency_ms = server.first_frame_latency_ms ?? null;
  s.late_frames = server.late_frames ?? 0;
  const fmt = (v, unit) => (v === null || v === undefined) ? "–" : `${Number(v).toFixed(0)} ${unit}`;
  $("status").textContent =
    `connection ${pc.connectionState} · ${s.fps.toFixed(1)} fps received · ` +
    `first-frame latency ${fmt(s.latency_ms, "ms")} (last: ${(server.latencies_ms || []).join(", ") || "–"}) · ` +
    `late frames ${s.late_frames} · RTT ${fmt(s.rtt_ms, "ms")}\n` +
    `session ${server.ready ? server.state : "warming up"}${server.say_playing ? " (Say sound playing)" : ""}` +
    ` · utterances ${server.utterances ?? 0}`;
}

$("connect").addEventListener("click", () => (state.pc ? hangUp(true) : connect().catch((e) => { showError(e.message); hangUp(false); })));
$("talk").addEventListener("click", () => setTalking(!state.talking));
$("interrupt").addEventListener("click", () => {
  if (state.session) post(`/session/${state.session}/interrupt`).catch((e) => showError(e.message));
});
$("say-form").addEventListener("submit", (event) => {
  event.preventDefault();
  if (!state.session) return;
  showError("");
  post(`/session/${state.session}/say`, { text: $("say-text").value }).catch((e) => showError(e.message));
});
window.addEventListener("pagehide", () => {
  if (state.session) navigator.sendBeacon(`/session/${state.session}/close`);
});
