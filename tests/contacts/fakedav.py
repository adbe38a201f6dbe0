#!/usr/bin/env python3
"""A WebDAV peer that misbehaves on purpose, for the CardDAV client's tests: it listens on HOST:PORT (plain
HTTP, or TLS with --tls) and answers every request the way MODE says.

  fakedav.py PORT MODE [--host ADDRESS] [--tls CERT KEY] [--target URL] [--record FILE] [--refs N]
  flood     a multistatus that never ends
  junk      a multistatus of random octets
  laughs    a multistatus whose document type makes a few bytes expand to gigabytes
  entities  a multistatus whose document type declares one entity of 64 KiB, referenced N times (30000)
            inside one card's address-data: small on the wire, gigabytes once expanded
  bigcard   a multistatus with one card of 5 MiB
  silent    takes the request and never answers
  trickle   answers one byte a second
  redirect  answers every request with 307 to URL
  elsewhere an address book that names URL as the user's principal
  book      a well-behaved address book of one card (Erika Muster, 030 1234567)

With --record, each request is appended to FILE as one line "METHOD PATH AUTHORIZATION" ("-" without one);
the file exists (maybe empty) once the peer listens.
"""
import os
import socket
import socketserver
import ssl
import sys
import time

args = sys.argv[1:]
port, mode = int(args[0]), args[1]
options = {"--host": ["127.0.0.1"], "--tls": None, "--target": [""], "--record": None, "--refs": ["30000"]}
i = 2
while i < len(args):
    width = 2 if args[i] == "--tls" else 1
    options[args[i]] = args[i + 1:i + 1 + width]
    i += 1 + width

LAUGHS = (b'<?xml version="1.0"?><!DOCTYPE d:multistatus [<!ENTITY a "aaaaaaaaaa">'
          + b"".join(b'<!ENTITY %c "&%c;&%c;&%c;&%c;&%c;&%c;&%c;&%c;&%c;&%c;">' % ((c,) + (c - 1,) * 10)
                     for c in range(ord("b"), ord("k")))
          + b']><d:multistatus xmlns:d="DAV:"><d:response><d:href>/a/x.vcf</d:href><d:propstat><d:prop>'
          + b'<d:getetag>&j;</d:getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>'
          + b'</d:response><d:sync-token>&j;</d:sync-token></d:multistatus>')

ENTITIES = (b'<?xml version="1.0"?><!DOCTYPE d:multistatus [<!ENTITY e "' + b"TEL:0301234567\n" * 4096
            + b'">]><d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav"><d:response>'
            + b'<d:href>/erika/kontakte/x.vcf</d:href><d:propstat><d:prop><d:getetag>"1"</d:getetag>'
            + b'<c:address-data>BEGIN:VCARD\nVERSION:3.0\nFN:X\n' + b"&e;" * int(options["--refs"][0])
            + b'END:VCARD\n</c:address-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>'
            + b'</d:response><d:sync-token>t1</d:sync-token></d:multistatus>')

BIGCARD = (b'<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav">'
           + b'<d:response><d:href>/erika/kontakte/x.vcf</d:href><d:propstat><d:prop><d:getetag>"1"</d:getetag>'
           + b'<c:address-data>BEGIN:VCARD\nVERSION:3.0\nFN:X\n' + (b"NOTE:" + b"x" * 1000 + b"\n") * 5000
           + b'END:VCARD\n</c:address-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>'
           + b'</d:response><d:sync-token>t1</d:sync-token></d:multistatus>')

PROP_OK = b"<d:status>HTTP/1.1 200 OK</d:status>"


def multistatus(inner):
    return (b'<?xml version="1.0" encoding="utf-8"?><d:multistatus xmlns:d="DAV:" '
            b'xmlns:c="urn:ietf:params:xml:ns:carddav">' + inner + b"</d:multistatus>")


def book_answer(method, path):
    if method == b"PROPFIND":
        return multistatus(b"<d:response><d:href>" + path + b"</d:href><d:propstat><d:prop><d:resourcetype>"
                           b"<d:collection/><c:addressbook/></d:resourcetype></d:prop>" + PROP_OK
                           + b"</d:propstat></d:response>")
    return multistatus(b"<d:response><d:href>" + path + b"erika.vcf</d:href><d:propstat><d:prop>"
                       b'<d:getetag>"1"</d:getetag><c:address-data>BEGIN:VCARD\nVERSION:3.0\n'
                       b"FN:Erika Muster\nTEL:030 1234567\nEND:VCARD\n</c:address-data></d:prop>" + PROP_OK
                       + b"</d:propstat></d:response><d:sync-token>t1</d:sync-token>")


def elsewhere_answer(path):
    return multistatus(b"<d:response><d:href>" + path + b"</d:href><d:propstat><d:prop><d:resourcetype>"
                       b"<d:collection/></d:resourcetype><d:current-user-principal><d:href>"
                       + options["--target"][0].encode() + b"</d:href></d:current-user-principal></d:prop>"
                       + PROP_OK + b"</d:propstat></d:response>")


def record(method, path, authorization):
    if options["--record"]:
        with open(options["--record"][0], "ab") as out:
            out.write(method + b" " + path + b" " + (authorization or b"-") + b"\n")


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        try:
            while True:
                length = 0
                authorization = None
                line = self.rfile.readline()
                if not line:
                    return
                method, path = (line.split(b" ") + [b"", b""])[:2]
                line = self.rfile.readline()
                while line not in (b"\r\n", b"\n", b""):
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                    if name.strip().lower() == b"authorization":
                        authorization = value.strip().replace(b" ", b"_")
                    line = self.rfile.readline()
                self.rfile.read(length)
                record(method, path, authorization)
                if mode == "silent":
                    time.sleep(3600)
                    return
                if mode == "trickle":
                    self.wfile.write(b"HTTP/1.1 207 Multi-Status\r\nContent-Length: 100000\r\n\r\n")
                    while True:
                        self.wfile.write(b" ")
                        self.wfile.flush()
                        time.sleep(1)
                if mode == "redirect":
                    self.wfile.write(b"HTTP/1.1 307 Temporary Redirect\r\nLocation: "
                                     + options["--target"][0].encode() + b"\r\nContent-Length: 0\r\n\r\n")
                    continue
                head = b"HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\n"
                if mode == "flood":
                    self.wfile.write(head + b"\r\n<d:multistatus xmlns:d=\"DAV:\">")
                    chunk = b"<d:response><d:href>/a/x.vcf</d:href></d:response>" * 1000
                    while True:
                        self.wfile.write(chunk)
                body = {"junk": lambda: os.urandom(100000), "laughs": lambda: LAUGHS,
                        "entities": lambda: ENTITIES, "bigcard": lambda: BIGCARD, "book": lambda: book_answer(method, path),
                        "elsewhere": lambda: elsewhere_answer(path)}[mode]()
                self.wfile.write(head + b"Content-Length: %d\r\n\r\n" % len(body) + body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            return


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


with Server((options["--host"][0], port), Handler) as server:
    if options["--tls"]:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*options["--tls"])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    if options["--record"]:
        open(options["--record"][0], "ab").close()
    server.serve_forever()
