#!/usr/bin/env python3
"""A WebDAV peer that misbehaves on purpose, for the CardDAV client's tests: it listens on 127.0.0.1:PORT
(plain HTTP) and answers every request the way MODE says.

  fakedav.py PORT MODE
  flood   a multistatus that never ends
  junk    a multistatus of random octets
  laughs  a multistatus whose document type makes a few bytes expand to gigabytes
  silent  takes the request and never answers
"""
import os
import socket
import socketserver
import sys
import time

port, mode = int(sys.argv[1]), sys.argv[2]

LAUGHS = (b'<?xml version="1.0"?><!DOCTYPE d:multistatus [<!ENTITY a "aaaaaaaaaa">'
          + b"".join(b'<!ENTITY %c "&%c;&%c;&%c;&%c;&%c;&%c;&%c;&%c;&%c;&%c;">' % ((c,) + (c - 1,) * 10)
                     for c in range(ord("b"), ord("k")))
          + b']><d:multistatus xmlns:d="DAV:"><d:response><d:href>/a/x.vcf</d:href><d:propstat><d:prop>'
          + b'<d:getetag>&j;</d:getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>'
          + b'</d:response><d:sync-token>&j;</d:sync-token></d:multistatus>')


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        try:
            while True:
                length = 0
                line = self.rfile.readline()
                if not line:
                    return
                while line not in (b"\r\n", b"\n", b""):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                    line = self.rfile.readline()
                self.rfile.read(length)
                if mode == "silent":
                    time.sleep(3600)
                    return
                head = b"HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\n"
                if mode == "flood":
                    self.wfile.write(head + b"\r\n<d:multistatus xmlns:d=\"DAV:\">")
                    chunk = b"<d:response><d:href>/a/x.vcf</d:href></d:response>" * 1000
                    while True:
                        self.wfile.write(chunk)
                body = os.urandom(100000) if mode == "junk" else LAUGHS
                self.wfile.write(head + b"Content-Length: %d\r\n\r\n" % len(body) + body)
        except (BrokenPipeError, ConnectionResetError):
            return


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


with Server(("127.0.0.1", port), Handler) as server:
    server.serve_forever()
