"""The remote-desktop session's sound end to end: the real `Velmora` on
"desk" (test_remote_host.py's machines) records the default output's
monitor of the user's sound server and sends it as Opus to a scripted
viewer on "laptop".

- Without a sound server the session goes on silent and the app says why.
- With a private PulseAudio (its socket in the user's runtime folder, a
  null sink as the default output) playing a 1 kHz tone, the viewer gets
  stream 0's "audio-config" and sound frames that libopus decodes to that
  tone; when the viewer goes, the app stops recording."""

import array
import ctypes
import ctypes.util
import json
import math
import os
import subprocess
import wave

import pytest

import netrig
from test_daemon_localapi import NSENTER
from test_remote_host import APP_ORIGIN, PORT, PYTHON, hosted  # noqa: F401 (fixture)

PULSEAUDIO = "/usr/bin/pulseaudio"
PAPLAY = "/usr/bin/paplay"
PACTL = "/usr/bin/pactl"
RATE = 48000
TONE_HZ = 1000
TONE_LEVEL = 8000
PACKETS = 100  # two seconds of sound

# A viewer that asks for sound once accepted, then prints the text messages
# and the sound frames (as hex) until it has `want` of them; wanting none,
# it holds the session after the pong until its standard input closes.
SOUND_VIEWER = r"""
import asyncio, json, sys
import websockets

async def main(url, origin, want):
    async with websockets.connect(url, origin=origin, open_timeout=20, close_timeout=2, max_size=None) as ws:
        first = await asyncio.wait_for(ws.recv(), timeout=20)
        print(first, flush=True)
        if json.loads(first).get("t") != "accepted":
            return
        await ws.send(json.dumps({"t": "audio", "on": True}))
        await ws.send(json.dumps({"t": "ping", "n": 1}))
        got = 0
        while True:
            m = await asyncio.wait_for(ws.recv(), timeout=30)
            if isinstance(m, bytes):
                if m[:1] == b"\x02":
                    print(json.dumps({"sound": m.hex()}), flush=True)
                    got += 1
                    if got >= want:
                        return
            else:
                print(m, flush=True)
                if want == 0 and json.loads(m) == {"t": "pong", "n": 1}:
                    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
                    return

asyncio.run(main(sys.argv[1], sys.argv[2], int(sys.argv[3])))
"""


def viewer(laptop, ip, want):
    return subprocess.Popen(["/usr/bin/ip", "netns", "exec", laptop.m.ns.name, PYTHON, "-c", SOUND_VIEWER,
                             f"ws://{ip}:{PORT}/remote/v0/connect", APP_ORIGIN, str(want)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def session(laptop, ip, want):
    """One viewer session; its messages, parsed, or [] when it failed."""
    out, _ = viewer(laptop, ip, want).communicate(timeout=90)
    return [json.loads(l) for l in out.splitlines() if l.strip()]


def accepted(msgs):
    return msgs[:1] == [{"t": "accepted", "viewOnly": False, "clipboard": True}]


def tone_wav(path, seconds):
    period = array.array("h")  # 1 kHz at 48 kHz: exactly 48 samples
    for i in range(RATE // TONE_HZ):
        s = int(TONE_LEVEL * math.sin(2 * math.pi * TONE_HZ * i / RATE))
        period.extend((s, s))
    frames = period * (TONE_HZ * seconds)
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(frames.tobytes())


def decode(packets):
    """Interleaved stereo samples of the Opus packets, through libopus."""
    lib = ctypes.CDLL(ctypes.util.find_library("opus") or "libopus.so.0")
    lib.opus_decoder_create.restype = ctypes.c_void_p
    lib.opus_decoder_create.argtypes = [ctypes.c_int32, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
    lib.opus_decode.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32, ctypes.POINTER(ctypes.c_int16),
                                ctypes.c_int, ctypes.c_int]
    lib.opus_decoder_destroy.argtypes = [ctypes.c_void_p]
    err = ctypes.c_int()
    dec = lib.opus_decoder_create(RATE, 2, ctypes.byref(err))
    assert err.value == 0 and dec
    buf = (ctypes.c_int16 * (5760 * 2))()
    pcm = []
    for p in packets:
        n = lib.opus_decode(dec, p, len(p), buf, 5760, 0)
        assert n == 960, f"a 20 ms packet decodes to 960 samples, not {n}"
        pcm.extend(buf[:n * 2])
    lib.opus_decoder_destroy(dec)
    return pcm


def frequency(pcm):
    """The left channel's frequency from its rising zero crossings over the
    loud part (silence before the tone reached the monitor doesn't count)."""
    left = pcm[0::2]
    loud = [i for i, s in enumerate(left) if abs(s) > TONE_LEVEL / 4]
    assert loud, "the sound is silent"
    rises = [i for i in range(loud[0] + 1, loud[-1] + 1) if left[i - 1] < 0 <= left[i]]
    assert len(rises) > 100, f"{len(rises)} periods of sound"
    return (len(rises) - 1) / ((rises[-1] - rises[0]) / RATE)


def test_session_sound(hosted, tmp_path):
    desk, laptop, app, peer = hosted
    ip = desk.mesh_ip
    app.settings(allowed=[peer["fqdn"]], keys={peer["fqdn"]: peer["nodeKey"]})
    for p in (PULSEAUDIO, PAPLAY, PACTL):
        if not os.access(p, os.X_OK):
            pytest.fail(f"{p} is missing (scripts/setup installs it)")

    # No sound server: the session goes on, and the app says why it's silent.
    since = app.proc.mark()
    v = viewer(laptop, ip, 0)
    try:
        msgs = [json.loads(v.stdout.readline())]
        assert accepted(msgs), msgs
        while msgs[-1] != {"t": "pong", "n": 1}:
            msgs.append(json.loads(v.stdout.readline()))
        netrig.wait_until(lambda: "remote sound: connect to the sound server: " in app.proc.output(since),
                          timeout=30, what="the app's line on the missing sound server")
        out, _ = v.communicate(input="", timeout=30)
    finally:
        v.kill()
        v.wait()
    msgs += [json.loads(l) for l in out.splitlines() if l.strip()]
    assert not any(m.get("t") == "audio-config" or "sound" in m for m in msgs), msgs

    # The user's sound server, found where every client of the session
    # finds it, playing a tone into its default output.
    env = {"HOME": app.env["HOME"], "XDG_RUNTIME_DIR": app.env["XDG_RUNTIME_DIR"]}
    app._spawn([PULSEAUDIO, "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=false",
                "--log-target=stderr", "-L", f"module-null-sink sink_name=out rate={RATE} channels=2",
                "-L", "module-native-protocol-unix auth-anonymous=1"], "pulseaudio", env)
    ctl = [NSENTER, "--target", str(desk.pid), "--mount", "--net", "--", "/usr/bin/env", "-i",
           *[f"{k}={v}" for k, v in env.items()], PACTL]
    netrig.wait_until(lambda: subprocess.run([*ctl, "info"], capture_output=True).returncode == 0, timeout=30,
                      what="the sound server answering")
    wav = tmp_path / "tone.wav"
    tone_wav(wav, 120)
    app._spawn([PAPLAY, "--device=out", str(wav)], "paplay", env)
    netrig.wait_until(lambda: subprocess.run([*ctl, "list", "short", "sink-inputs"], capture_output=True,
                                             text=True).stdout.strip(), timeout=30, what="the tone playing")

    msgs = netrig.wait_until(lambda: (m := session(laptop, ip, PACKETS)) and accepted(m) and m, timeout=90,
                             interval=0.5, what="a session with sound")
    configs = [m for m in msgs if m.get("t") == "audio-config"]
    assert configs == [{"t": "audio-config", "sampleRate": RATE, "channels": 2}]
    sound = [bytes.fromhex(m["sound"]) for m in msgs if "sound" in m]
    assert len(sound) == PACKETS
    # Sound frames carry no stream index: the kind byte, then the packet.
    pcm = decode([s[1:] for s in sound])
    assert abs(frequency(pcm) - TONE_HZ) < 10

    # The viewer has gone: the app records no more.
    netrig.wait_until(lambda: subprocess.run([*ctl, "list", "short", "source-outputs"], capture_output=True,
                                             text=True, check=True).stdout.strip() == "", timeout=30,
                      what="the app's recording stream gone with the session")
