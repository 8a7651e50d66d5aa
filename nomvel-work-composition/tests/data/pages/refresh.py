#!/usr/bin/env python3
"""Captures the golden pages' observation wires: each NAME.html here is served on a made-up host to Chromium, the
page runtime's semantic observation is asked for the whole page once it has loaded, and its reply is written to
NAME.wire. The unit tests read the wires and never start a browser; run this again after a page or the runtime
changes.

    python3 refresh.py [--chromium /usr/bin/chromium]
"""

import argparse
import html
import json
import http.server
import pathlib
import re
import subprocess
import sys
import threading

HERE = pathlib.Path(__file__).resolve().parent
RUNTIME = HERE.parents[3] / "nomvel-engine" / "src" / "page_runtime" / "semantic_runtime.js"
# The consent page is served by a consent host; every other page by the shop.
HOSTS = {"consent_host": "consent.shop.example"}
DEFAULT_HOST = "shop.example"
# Invocation 1, generation 1, the initial scope and the runtime's largest bounds, with geometry.
REQUEST = '{"v":1,"i":1,"g":1,"s":{"k":"initial"},"b":{"n":512,"t":131072,"w":262144,"x":32768,"geo":true}}'
CAPTURE = """<script src="/__runtime.js"></script><script>
addEventListener("load", () => setTimeout(() => {
  const reply = globalThis.__calvornSemanticRuntimeV1.invoke(%s);
  const out = document.createElement("textarea");
  out.id = "__wire";
  out.textContent = typeof reply === "string" ? reply : "E1:pending";
  document.documentElement.appendChild(out);
}, 0));
</script>""" % json.dumps(REQUEST)


class Pages(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/__runtime.js":
            body, kind = RUNTIME.read_bytes(), "text/javascript"
        else:
            page = HERE / (self.path.lstrip("/").split("?")[0])
            if page.suffix != ".html" or not page.is_file():
                self.send_error(404)
                return
            text = page.read_text(encoding="utf-8").replace("</body>", CAPTURE + "</body>")
            body, kind = text.encode("utf-8"), "text/html; charset=utf-8"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def capture(chromium, port, name):
    host = HOSTS.get(name, DEFAULT_HOST)
    dom = subprocess.run(
        [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--window-size=1280,800",
         "--virtual-time-budget=5000", f"--host-resolver-rules=MAP *.example 127.0.0.1:{port}, MAP shop.example 127.0.0.1:{port}",
         "--dump-dom", f"http://{host}/{name}.html"],
        capture_output=True, text=True, timeout=120, check=True).stdout
    found = re.search(r'<textarea id="__wire">(.*?)</textarea>', dom, re.S)
    if not found:
        sys.exit(f"{name}: the page gave no wire")
    wire = html.unescape(found.group(1))
    if not wire.startswith("{"):
        sys.exit(f"{name}: the runtime answered {wire[:80]}")
    (HERE / f"{name}.wire").write_text(wire + "\n", encoding="utf-8")
    print(f"{name}.wire: {len(wire)} bytes from http://{host}/")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        for page in sorted(HERE.glob("*.html")):
            capture(args.chromium, server.server_address[1], page.stem)
    finally:
        server.shutdown()


if __name__ == "__main__":
    main()
