"""A Tango client in a process of its own: reads a device's Spectrum by name, writes its
IntegrationTime, counts Spectrum events; prints what it saw as JSON."""

import json
import sys
import time

import numpy
import tango

name, new_time, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
proxy = tango.DeviceProxy(name)
seen = {"state": str(proxy.state()), "serial": proxy.Serial}


def level():
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        value = proxy.Spectrum
        if value is not None and len(value):
            return float(numpy.mean(value))
        time.sleep(0.05)
    raise RuntimeError("no spectrum")


proxy.Average = 5
seen["level_before"] = level()
proxy.IntegrationTime = new_time
seen["integration_time"] = proxy.IntegrationTime
time.sleep(0.3)
seen["level_after"] = level()
events = []
ident = proxy.subscribe_event("Spectrum", tango.EventType.CHANGE_EVENT,
                              lambda e: events.append(time.monotonic()) if not e.err else None)
time.sleep(seconds)
proxy.unsubscribe_event(ident)
seen["events"] = len(events)
seen["pixels"] = proxy.Pixels
print(json.dumps(seen))
