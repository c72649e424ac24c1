#!/bin/sh
# FTP benchmark against vsftpd on 127.0.0.1 (needs root for vsftpd): one
# large file next to curl, 2,000 files of 4 KiB over one connection next to
# curl, and the same files as a recursive tree next to lftp's mirror.
# After an untimed warm-up round, the clients alternate run by run.
# Prints every run, the medians and the quon/peer ratios.
#
#   sh bench/ftp.sh                 # 1 GiB, 2,000 files, 3 runs each
#   SIZE_MB=256 FILES=500 RUNS=1 sh bench/ftp.sh
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
QUON=${QUON:-$ROOT/build/quon}
exec /usr/bin/python3 "$ROOT/bench/ftp.py" "$QUON" "${SIZE_MB:-1024}" \
  "${FILES:-2000}" "${RUNS:-3}"
