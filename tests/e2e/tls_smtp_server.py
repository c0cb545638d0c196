#!/usr/bin/python3
"""An SMTP server for the end-to-end tests, built on aiosmtpd.

It listens on 127.0.0.1 with a port the system picks, prints that port on
its first line of output, and stores every message it takes as a file in
the output directory: a few lines of envelope ("X-Auth:", "X-Mail-From:",
"X-Rcpt-To:"), an empty line, then the message as it arrived.

--mode tls:      TLS from the first byte.
--mode starttls: a plain greeting; STARTTLS is required before anything
                 else, and AUTH is offered only inside TLS.
Either way every message needs AUTH PLAIN (or LOGIN) with --user/--password.
"""

import argparse
import asyncio
import os
import socket
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Store:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        path = os.path.join(self.directory, "msg%d.eml" % self.count)
        login = session.auth_data if session.authenticated and isinstance(session.auth_data, bytes) else b""
        head = b"X-Auth: " + login + b"\n"
        head += b"X-Mail-From: " + envelope.mail_from.encode() + b"\n"
        for rcpt in envelope.rcpt_tos:
            head += b"X-Rcpt-To: " + rcpt.encode() + b"\n"
        content = envelope.original_content or envelope.content
        if isinstance(content, str):
            content = content.encode()
        with open(path + ".tmp", "wb") as f:
            f.write(head + b"\n" + content)
        os.rename(path + ".tmp", path)
        return "250 2.0.0 Stored as msg%d" % self.count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=("tls", "starttls"), required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    args = parser.parse_args()

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)

    def authenticate(server, session, envelope, mechanism, auth_data):
        good = (isinstance(auth_data, LoginPassword)
                and auth_data.login == args.user.encode()
                and auth_data.password == args.password.encode())
        if good:
            return AuthResult(success=True, auth_data=auth_data.login)
        return AuthResult(success=False, handled=False)

    store = Store(args.out)
    implicit = args.mode == "tls"

    def factory():
        return SMTP(store,
                    hostname="mail.test",
                    tls_context=None if implicit else context,
                    require_starttls=not implicit,
                    authenticator=authenticate,
                    auth_required=True,
                    # With TLS from the first byte aiosmtpd does not know
                    # the connection is secured; it is.
                    auth_require_tls=not implicit)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    loop.run_until_complete(
        loop.create_server(factory, sock=listener, ssl=context if implicit else None))
    print(listener.getsockname()[1], flush=True)
    loop.run_forever()


if __name__ == "__main__":
    sys.exit(main())
