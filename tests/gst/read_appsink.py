"""Reads frames of a kelvanesrc pipeline from an appsink, as an application does with
python3-gst-1.0, and prints one JSON object: the caps, per frame its offsets, time stamp and
first 32-bit word, then how the pipeline ended (EOS, and the bus's error messages).

    read_appsink.py FRAMES 'kelvanesrc ... ! appsink name=sink' [PROPERTY=VALUE at frame N ...]

A third argument `integration-time=US@N` sets the source's integration time once N frames
are in, while the pipeline plays; `pause@N` pauses the pipeline there and plays it again."""
import json
import struct
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstApp", "1.0")
from gi.repository import Gst, GstApp  # noqa: E402,F401  (GstApp: the appsink methods)

PULL_TIMEOUT = 30 * Gst.SECOND


def act(pipeline, source, what):
    if what == "pause":
        pipeline.set_state(Gst.State.PAUSED)
        pipeline.get_state(PULL_TIMEOUT)
        pipeline.set_state(Gst.State.PLAYING)
    else:
        name, value = what.split("=")
        source.set_property(name, int(value))


def main():
    frames, description = int(sys.argv[1]), sys.argv[2]
    change = sys.argv[3] if len(sys.argv) > 3 else None
    Gst.init(None)
    pipeline = Gst.parse_launch(description)
    sink = pipeline.get_by_name("sink")
    source = pipeline.get_by_name("src")
    pipeline.set_state(Gst.State.PLAYING)
    result = {"frames": [], "eos": False, "errors": [], "caps": None}
    while len(result["frames"]) < frames:
        sample = sink.try_pull_sample(PULL_TIMEOUT)
        if sample is None:
            result["eos"] = sink.is_eos()
            break
        if result["caps"] is None:
            result["caps"] = sample.get_caps().to_string()
        buffer = sample.get_buffer()
        ok, info = buffer.map(Gst.MapFlags.READ)
        first = struct.unpack_from("<I", info.data, 0)[0]
        buffer.unmap(info)
        result["frames"].append({"offset": buffer.offset, "offset_end": buffer.offset_end, "pts": buffer.pts,
                                 "first_word": first, "size": buffer.get_size()})
        if change and len(result["frames"]) == int(change.split("@")[1]):
            act(pipeline, source, change.split("@")[0])
    bus = pipeline.get_bus()
    while True:
        message = bus.pop_filtered(Gst.MessageType.ERROR | Gst.MessageType.WARNING)
        if message is None:
            break
        error, debug = message.parse_error() if message.type == Gst.MessageType.ERROR else message.parse_warning()
        kind = "errors" if message.type == Gst.MessageType.ERROR else "warnings"
        result.setdefault(kind, []).append({"source": message.src.get_name(), "message": error.message})
    pipeline.set_state(Gst.State.NULL)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
