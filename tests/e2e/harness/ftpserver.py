#!/usr/bin/python3
"""Throw-away FTP server for tests (Debian python3-pyftpdlib; run with /usr/bin/python3).

  ftpserver.py --root DIR [--port 0] [--user NAME:PASS ...] [--anon]
               [--listing unix|msdos|eplf] [--listing-file FILE]
               [--syst 'UNIX Type: L8'] [--no-mlsd] [--passive-ports A-B]
               [--log FILE]
Prints 'READY <port>' on stdout (flushed) once listening; SIGTERM/SIGINT stop it.
--listing-file: every LIST reply is the exact bytes of FILE (any dir), for parser tests.
"""
import argparse, os, signal, sys, time, logging
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.servers import FTPServer

ap = argparse.ArgumentParser()
ap.add_argument('--root', required=True)
ap.add_argument('--host', default='127.0.0.1')
ap.add_argument('--port', type=int, default=0)
ap.add_argument('--user', action='append', default=[])
ap.add_argument('--anon', action='store_true')
ap.add_argument('--listing', choices=['unix', 'msdos', 'eplf'], default='unix')
ap.add_argument('--listing-file')
ap.add_argument('--syst')
ap.add_argument('--no-mlsd', action='store_true')
ap.add_argument('--passive-ports')
ap.add_argument('--log')
a = ap.parse_args()

class FS(AbstractedFS):
    def format_list(self, basedir, listing, ignore_err=True):
        if a.listing_file:
            with open(a.listing_file, 'rb') as f:
                yield f.read()
            return
        if a.listing == 'unix':
            yield from super().format_list(basedir, listing, ignore_err)
            return
        for name in listing:
            st = os.lstat(os.path.join(basedir, name))
            isdir = os.path.isdir(os.path.join(basedir, name))
            if a.listing == 'msdos':
                t = time.strftime('%m-%d-%y  %I:%M%p', time.gmtime(st.st_mtime))
                mid = '<DIR>         ' if isdir else '%14d' % st.st_size
                line = '%s       %s %s\r\n' % (t, mid, name)
            else:  # eplf
                facts = ['/' if isdir else 'r', 'm%d' % int(st.st_mtime), 'i%d.%d' % (st.st_dev, st.st_ino)]
                if not isdir:
                    facts.insert(1, 's%d' % st.st_size)
                line = '+%s,\t%s\r\n' % (','.join(facts), name)
            yield line.encode('utf8')

class Handler(FTPHandler):
    abstracted_fs = FS
    auth_failed_timeout = 0          # no sleep after a bad password
    banner = 'test ftp ready'
    if a.no_mlsd:
        proto_cmds = {k: v for k, v in FTPHandler.proto_cmds.items() if k not in ('MLSD', 'MLST')}
    if a.syst:
        def ftp_SYST(self, line):
            self.respond('215 ' + a.syst)

auth = DummyAuthorizer()
for u in a.user:
    name, pw = u.split(':', 1)
    auth.add_user(name, pw, a.root, perm='elradfmwMT')
if a.anon:
    auth.add_anonymous(a.root)
Handler.authorizer = auth
Handler.masquerade_address = None
if a.passive_ports:
    lo, hi = map(int, a.passive_ports.split('-'))
    Handler.passive_ports = range(lo, hi + 1)
logging.basicConfig(filename=a.log, level=logging.INFO if a.log else logging.WARNING)
server = FTPServer((a.host, a.port), Handler)
def stop(*_):
    server.close_all(); sys.exit(0)
signal.signal(signal.SIGTERM, stop)
print('READY', server.socket.getsockname()[1], flush=True)
server.serve_forever(handle_exit=False)
