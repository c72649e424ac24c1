"""Reference figures for bench/links.sh: the same documents read by Python's
html.parser, collecting the URL attributes of the same tags and the url(...)
and @import links of style attributes and style elements.  Prints one line
per document in the format of bench-links.

    python3 bench/links_reference.py RUNS FILE...
"""
import re
import statistics
import sys
import time
from html.parser import HTMLParser

URL_ATTRS = {
    "a": ("href",), "applet": ("code",), "area": ("href",), "bgsound": ("src",),
    "body": ("background",), "embed": ("href", "src"), "fig": ("src",),
    "frame": ("src",), "iframe": ("src",), "img": ("href", "lowsrc", "src"),
    "input": ("src",), "layer": ("src",), "object": ("data",), "overlay": ("src",),
    "script": ("src",), "table": ("background",), "td": ("background",),
    "th": ("background",), "video": ("src", "poster"), "audio": ("src", "poster"),
    "source": ("src",), "base": ("href",), "link": ("href",), "form": ("action",),
}
CSS_LINK = re.compile(r"""url\(\s*(?:"[^"]*"|'[^']*'|[^)\s]*)\s*\)|@import\s*(?:"[^"]*"|'[^']*')""", re.I)


class Links(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.links = []
        self.in_style = False

    def handle_starttag(self, tag, attrs):
        names = URL_ATTRS.get(tag, ())
        for name, value in attrs:
            if value is None:
                continue
            if name in names:
                self.links.append(value)
            elif name == "style":
                self.links.extend(CSS_LINK.findall(value))
        self.in_style = tag == "style"

    def handle_endtag(self, tag):
        self.in_style = False

    def handle_data(self, data):
        if self.in_style:
            self.links.extend(CSS_LINK.findall(data))


def main():
    runs = int(sys.argv[1])
    for name in sys.argv[2:]:
        with open(name, encoding="utf-8", errors="replace") as f:
            text = f.read()
        times = []
        for _ in range(runs):
            start = time.perf_counter()
            parser = Links()
            parser.feed(text)
            parser.close()
            times.append(time.perf_counter() - start)
        t = statistics.median(times)
        size = len(text.encode("utf-8", errors="replace"))
        n = len(parser.links)
        print("%s: %d bytes, %d links, median %.4f s, %.0f links/s, %.1f MB/s"
              % (name, size, n, t, n / t, size / t / 1e6))


if __name__ == "__main__":
    main()
