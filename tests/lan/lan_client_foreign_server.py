#!/usr/bin/env python3
"""A Motion-JPEG server that nobody on this project wrote the parts of: Python's own
HTTP server writes the heads, GStreamer's multipartmux writes the stream.

Usage: lan_client_foreign_server.py PIN FRAMES [png]
Prints the port it listens on (127.0.0.1 only), then serves until killed.
/stream?pin=PIN streams FRAMES red 160x120 JPEGs and closes; any other PIN gets 401.
With "png" the pictures are PNGs instead, 30 a second: a stream the program cannot show.
"""
import http.server
import subprocess
import sys
import urllib.parse

PIN, FRAMES = sys.argv[1], int(sys.argv[2])
PNG = len(sys.argv) > 3 and sys.argv[3] == "png"


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        if url.path != "/stream":
            self.send_error(404)
            return
        if query.get("pin", [""])[0] != PIN:
            self.send_error(401)
            return
        self.send_response(200)
        self.send_header("Content-Type", "multipart/x-mixed-replace;boundary=ThisRandomString")
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        pipeline = subprocess.Popen(
            ["gst-launch-1.0", "-q", "videotestsrc", "is-live=%s" % ("true" if PNG else "false"),
             "num-buffers=%d" % FRAMES, "pattern=red", "!",
             "video/x-raw,width=160,height=120,framerate=30/1", "!", "pngenc" if PNG else "jpegenc", "!",
             "multipartmux", "!", "fdsink", "fd=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            while True:
                chunk = pipeline.stdout.read1(4096)
                if not chunk:
                    break
                self.wfile.write(chunk)
                self.wfile.flush()
        except OSError:
            pass
        finally:
            pipeline.kill()
            pipeline.wait()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
