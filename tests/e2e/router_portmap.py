"""A scripted home router's port mapping, run inside the router's namespace:
NAT-PMP (RFC 6886), PCP (RFC 6887) on UDP 5351 and UPnP IGD (SSDP on UDP
1900, a device description and the SOAP control of WANIPConnection:1) on
the LAN address. A granted mapping becomes a real DNAT rule from the WAN
port to the client, so the client is reachable from outside; a delete takes
the rule away again.

    router_portmap.py --mode pmp|pcp|upnp --lan 10.1.0.1 --wan 198.18.2.2 --log FILE
                      [--result N]    # answer every mapping with result/error code N

Each event is one JSON line in the log: {"proto", "op" (map, delete,
refused), "internal", "external", "client", "lifetime"}. The line "ready"
on stdout says every socket is bound."""

from __future__ import annotations

import argparse
import json
import re
import socket
import struct
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

NFT = "/usr/sbin/nft"
IGD = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
WANIP = "urn:schemas-upnp-org:service:WANIPConnection:1"
HTTP_PORT = 5000
EPOCH = time.monotonic()


class Router:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.maps: dict[int, tuple[str, int]] = {}  # external port -> (client, internal port)
        nft("table ip rigpm {\n"
            "  chain prerouting { type nat hook prerouting priority dstnat; policy accept; }\n"
            "}\n"
            # A mapped port passes the router's firewall, as on a real router.
            "add rule inet rigfw forward ct status dnat accept\n")

    def log(self, **event):
        with self.lock, open(self.args.log, "a") as f:
            f.write(json.dumps(event) + "\n")

    def map(self, proto: str, client: str, internal: int, external: int, lifetime: int):
        with self.lock:
            self.maps[external] = (client, internal)
            self._rules()
        self.log(proto=proto, op="map", client=client, internal=internal, external=external, lifetime=lifetime)

    def delete(self, proto: str, client: str, internal: int, external: int | None = None):
        with self.lock:
            for ext, (c, i) in list(self.maps.items()):
                if c == client and (i == internal if external is None else ext == external):
                    del self.maps[ext]
                    external = ext
            self._rules()
        self.log(proto=proto, op="delete", client=client, internal=internal, external=external)

    def _rules(self):
        script = "flush chain ip rigpm prerouting\n"
        for ext, (client, internal) in self.maps.items():
            script += f'add rule ip rigpm prerouting iifname "wan" udp dport {ext} dnat to {client}:{internal}\n'
        nft(script)


def nft(script: str):
    subprocess.run([NFT, "-f", "-"], input=script, text=True, check=True, env={})


def secs() -> int:
    return int(time.monotonic() - EPOCH)


def serve_pmp(r: Router):
    a = r.args
    wan = socket.inet_aton(a.wan)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((a.lan, 5351))
    ready.release()
    while True:
        b, src = s.recvfrom(1100)
        client = src[0]
        if a.mode == "upnp":
            continue  # this router speaks neither NAT-PMP nor PCP
        if len(b) >= 2 and b[0] == 0 and a.mode == "pcp":
            # A PCP server answers NAT-PMP with its own version.
            s.sendto(struct.pack("!BBBBII", 2, 0x80 | b[1], 0, 1, 0, secs()) + bytes(12), src)
        elif len(b) == 2 and b[:2] == b"\x00\x00":
            # Refusals come with the mapping, after the address.
            s.sendto(struct.pack("!BBHI", 0, 128, 0, secs()) + wan, src)
        elif len(b) == 12 and b[:2] == b"\x00\x01":
            internal, suggested, life = struct.unpack("!HHI", b[4:12])
            ext = suggested or internal
            if a.result:
                r.log(proto="NAT-PMP", op="refused", client=client, internal=internal, code=a.result)
            elif life == 0:
                r.delete("NAT-PMP", client, internal)
                ext = 0
            else:
                r.map("NAT-PMP", client, internal, ext, life)
            s.sendto(struct.pack("!BBHIHHI", 0, 129, a.result, secs(), internal, ext, life), src)
        elif len(b) == 60 and b[0] == 2 and b[1] == 1:
            life = struct.unpack("!I", b[4:8])[0]
            nonce, internal, suggested = b[24:36], *struct.unpack("!HH", b[40:44])
            ext = suggested or internal
            if a.result:
                r.log(proto="PCP", op="refused", client=client, internal=internal, code=a.result)
                life = 0
            elif life == 0:
                r.delete("PCP", client, internal)
            else:
                r.map("PCP", client, internal, ext, life)
            s.sendto(struct.pack("!BBBBII", 2, 0x81, 0, a.result, life, secs()) + bytes(12) + nonce +
                     struct.pack("!B3xHH", 17, internal, ext) + bytes(10) + b"\xff\xff" + wan, src)


def serve_ssdp(r: Router):
    a = r.args
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 1900))
    ready.release()
    while True:
        b, src = s.recvfrom(2048)
        st = re.search(rb"(?im)^ST:\s*(\S+)", b)
        if a.mode != "upnp" or not st or st.group(1).decode() != WANIP:
            continue
        s.sendto((f"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nEXT:\r\n"
                  f"LOCATION: http://{a.lan}:{HTTP_PORT}/rootDesc.xml\r\nSERVER: rig router\r\n"
                  f"ST: {WANIP}\r\nUSN: uuid:rig-igd::{WANIP}\r\n\r\n").encode(), src)


DESCRIPTION = f"""<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
 <device><deviceType>{IGD}</deviceType>
  <deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
   <deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
    <serviceList><service><serviceType>{WANIP}</serviceType>
     <serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
     <controlURL>/ctl/IPConn</controlURL><SCPDURL>/WANIPCn.xml</SCPDURL>
    </service></serviceList>
   </device></deviceList>
  </device></deviceList>
 </device>
</root>
"""


def soap(action: str, body: str) -> bytes:
    return (f'<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            f's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            f'<u:{action}Response xmlns:u="{WANIP}">{body}</u:{action}Response></s:Body></s:Envelope>\r\n').encode()


def fault(code: int) -> bytes:
    return (f'<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">'
            f'<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
            f'<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>{code}</errorCode>'
            f'<errorDescription>scripted refusal</errorDescription></UPnPError></detail></s:Fault>'
            f'</s:Body></s:Envelope>\r\n').encode()


def make_handler(r: Router):
    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, status: int, body: bytes, kind: str = 'text/xml; charset="utf-8"'):
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path == "/rootDesc.xml":
                self.answer(200, DESCRIPTION.encode())
            else:
                self.answer(404, b"")

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
            action = (self.headers.get("SOAPAction", "").strip('"').split("#") + [""])[1]
            arg = lambda k: (re.search(rf"<{k}>([^<]*)</{k}>", body) or [None, ""])[1]
            client = self.client_address[0]
            if self.path != "/ctl/IPConn":
                self.answer(404, b"")
            elif action == "GetExternalIPAddress":
                self.answer(200, soap(action, f"<NewExternalIPAddress>{r.args.wan}</NewExternalIPAddress>"))
            elif action == "AddPortMapping":
                internal, ext = int(arg("NewInternalPort")), int(arg("NewExternalPort"))
                if r.args.result:
                    r.log(proto="UPnP", op="refused", client=client, internal=internal, code=r.args.result)
                    self.answer(500, fault(r.args.result))
                    return
                r.map("UPnP", arg("NewInternalClient"), internal, ext, int(arg("NewLeaseDuration") or 0))
                self.answer(200, soap(action, ""))
            elif action == "DeletePortMapping":
                r.delete("UPnP", client, 0, int(arg("NewExternalPort")))
                self.answer(200, soap(action, ""))
            else:
                self.answer(500, fault(401))
    return Handler


ready = threading.Semaphore(0)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", choices=("pmp", "pcp", "upnp"), required=True)
    p.add_argument("--lan", required=True)
    p.add_argument("--wan", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--result", type=int, default=0)
    r = Router(p.parse_args())
    httpd = ThreadingHTTPServer((r.args.lan, HTTP_PORT), make_handler(r))
    for f in (serve_pmp, serve_ssdp):
        threading.Thread(target=f, args=(r,), daemon=True).start()
    ready.acquire()
    ready.acquire()
    print("ready", flush=True)
    httpd.serve_forever()


if __name__ == "__main__":
    main()
