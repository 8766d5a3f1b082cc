#!/usr/bin/python3
"""python-zeroconf, an mDNS implementation of its own, looks for one Glimmora share.

  zeroconf_find.py INTERFACE_ADDR INSTANCE SECONDS

Prints "found INSTANCE ADDR PORT MS" (MS from the start of browsing to the resolved
service) and exits 0, or exits 1 when SECONDS pass first.
"""
import sys
import threading
import time

from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf

TYPE = "_glimmora._tcp.local."


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    iface, instance, seconds = argv[1], argv[2], float(argv[3])
    want = instance + "." + TYPE
    done = threading.Event()
    result = []
    start = time.monotonic()
    zc = Zeroconf(interfaces=[iface])

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is not ServiceStateChange.Added or name != want or done.is_set():
            return
        info = zeroconf.get_service_info(service_type, name, timeout=int(seconds * 1000))
        if info and info.parsed_addresses():
            result.append((info.parsed_addresses()[0], info.port, (time.monotonic() - start) * 1000))
            done.set()

    browser = ServiceBrowser(zc, TYPE, handlers=[on_change])
    done.wait(seconds)
    browser.cancel()
    zc.close()
    if not result:
        return 1
    addr, port, ms = result[0]
    print("found %s %s %d %d" % (instance, addr, port, ms), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
