#!/usr/bin/python3
"""The peer of bench/html-scan.sh: Python's html.parser over one file,
counting start and end tags; prints the same columns as html_scan_bench."""
import resource
import sys
import time
from html.parser import HTMLParser


class Counter(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=False)
        self.tags = 0

    def handle_starttag(self, tag, attrs):
        self.tags += 1

    def handle_endtag(self, tag):
        self.tags += 1


def main():
    path = sys.argv[1]
    with open(path, "rb") as f:
        data = f.read()
    text = data.decode("utf-8", "replace")
    p = Counter()
    t0 = time.monotonic()
    p.feed(text)
    p.close()
    secs = time.monotonic() - t0
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print("%-28s %11d bytes %9d tags  best %7.0f MB/s  (python html.parser)"
          "  peak RSS %6.1f MB" % (path + " [peer]", len(data), p.tags,
                                    len(data) / 1e6 / secs, rss))


main()
