#!/usr/bin/python3
"""A scripted WebSocket peer for the frame socket tests.

Serves one path on 127.0.0.1 with per-message deflate (context takeover both
ways), prints "PORT <n>" on stdout once listening, and exits on its own after
--lifetime seconds so that a crashed test never leaves it behind.

The client's first message must start with the 4-byte connection header
"WA" 6 3; every message then carries frames of [length:3 big-endian][payload].
Each frame payload is a command (after decryption when --noise is given):

  echo:<bytes>        answer one frame holding <bytes>
  raw:<hex>           send exactly these bytes as one binary message
  text:<text>         send a text message
  big:<n>             send one binary message of n zero bytes
  stats               answer a JSON frame: wire bytes received, header seen,
                      frame lengths so far, negotiated extension parameters
  close:<code>        close the connection with that code
  garbage             (noise) send a frame that does not decrypt, then "after-garbage"
  drop                drop the TCP connection without a close frame

With --noise WRITEKEY READKEY (hex) frames are AES-256-GCM sealed with a
12-byte nonce of 8 zero bytes and a 32-bit big-endian counter per direction.
With --status CODE every upgrade request is refused with that HTTP status.
"""

import argparse
import asyncio
import http
import json
import ssl
import sys

import websockets
from websockets.legacy.server import WebSocketServerProtocol

try:
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:  # only --noise needs it
    AESGCM = None


class CountingProtocol(WebSocketServerProtocol):
    """Counts the bytes that arrive on the wire, before inflation."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.wire_bytes = 0

    def data_received(self, data):
        self.wire_bytes += len(data)
        super().data_received(data)


def frame(payload: bytes) -> bytes:
    return len(payload).to_bytes(3, "big") + payload


def nonce(counter: int) -> bytes:
    return b"\x00" * 8 + counter.to_bytes(4, "big")


class Session:
    def __init__(self, ws, args):
        self.ws = ws
        self.args = args
        self.header_ok = None
        self.frame_lengths = []
        self.buffer = b""
        self.write_counter = 0
        self.read_counter = 0
        if args.noise:
            self.write_key = AESGCM(bytes.fromhex(args.noise[0]))
            self.read_key = AESGCM(bytes.fromhex(args.noise[1]))

    async def send_frame(self, payload: bytes):
        if self.args.noise:
            payload = self.write_key.encrypt(nonce(self.write_counter), payload, None)
            self.write_counter += 1
        await self.ws.send(frame(payload))

    def extensions(self):
        out = []
        for ext in self.ws.extensions:
            out.append({
                "name": ext.name,
                "remote_no_context_takeover": ext.remote_no_context_takeover,
                "local_no_context_takeover": ext.local_no_context_takeover,
                "remote_max_window_bits": ext.remote_max_window_bits,
                "local_max_window_bits": ext.local_max_window_bits,
            })
        return out

    async def handle(self, payload: bytes):
        if self.args.noise:
            payload = self.read_key.decrypt(nonce(self.read_counter), payload, None)
            self.read_counter += 1
        cmd, _, arg = payload.partition(b":")
        if cmd == b"echo":
            await self.send_frame(arg)
        elif cmd == b"raw":
            await self.ws.send(bytes.fromhex(arg.decode()))
        elif cmd == b"big":
            await self.ws.send(b"\x00" * int(arg))
        elif cmd == b"text":
            await self.ws.send(arg.decode())
        elif cmd == b"stats":
            await self.send_frame(json.dumps({
                "wire_bytes": self.ws.wire_bytes,
                "header_ok": self.header_ok,
                "frame_lengths": self.frame_lengths,
                "request_headers": {k: v for k, v in self.ws.request_headers.raw_items()},
                "extensions": self.extensions(),
            }).encode())
        elif cmd == b"close":
            await self.ws.close(int(arg))
        elif cmd == b"garbage":
            await self.ws.send(frame(b"\x00" * 40))
            self.write_counter += 1  # that nonce is used up on both sides
            await self.send_frame(b"after-garbage")
        elif cmd == b"drop":
            self.ws.transport.abort()
        else:
            await self.send_frame(b"unknown command")

    async def run(self):
        async for message in self.ws:
            if isinstance(message, str):
                continue
            data = message
            if self.header_ok is None:
                self.header_ok = data[:4] == b"WA\x06\x03"
                data = data[4:]
            self.buffer += data
            while len(self.buffer) >= 3:
                length = int.from_bytes(self.buffer[:3], "big")
                if len(self.buffer) < 3 + length:
                    break
                payload = self.buffer[3:3 + length]
                self.buffer = self.buffer[3 + length:]
                self.frame_lengths.append(length)
                await self.handle(payload)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--noise", nargs=2, metavar=("WRITEKEY", "READKEY"))
    parser.add_argument("--status", type=int)
    parser.add_argument("--lifetime", type=float, default=60)
    args = parser.parse_args()

    ssl_context = None
    if args.tls:
        ssl_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ssl_context.load_cert_chain(args.tls[0], args.tls[1])

    async def handler(ws, path):
        try:
            await Session(ws, args).run()
        except websockets.exceptions.ConnectionClosed:
            pass  # the tests drop connections on purpose

    async def refuse(path, headers):
        if args.status:
            return http.HTTPStatus(args.status), [("Content-Type", "text/plain")], b"refused\n"
        return None

    server = await websockets.serve(
        handler, "127.0.0.1", 0, ssl=ssl_context, compression="deflate",
        max_size=1 << 25, create_protocol=CountingProtocol, process_request=refuse)
    port = server.sockets[0].getsockname()[1]
    print(f"PORT {port}", flush=True)
    await asyncio.sleep(args.lifetime)
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
