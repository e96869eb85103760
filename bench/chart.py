#!/usr/bin/env python3
"""Draws the load matrix as an SVG bar chart from raw measure.sh output.

    bench/chart.py OUT.svg LABEL=RESULTS.txt [LABEL=RESULTS.txt ...]

Each RESULTS.txt is what ../shared/yardstick/measure.sh printed (its
"round N CELL SERVER rc=0 RATE msgs/s ..." lines are read, nothing else). Per
cell, every server's messages/s is taken as a ratio to the epoll reference of
the same round; a bar is the geometric mean over the rounds, its whisker the
range. One panel per results file, servers side by side per cell.
"""
import math
import re
import sys
from collections import defaultdict

ROW = re.compile(r"^round (\d+)\s+(\S+)\s+(\S+)\s+rc=(\d+)\s+(\d+) msgs/s")
REFERENCE = "epoll"
COLOURS = {"epoll": "#9e9e9e", "iocp-uring": "#1f77b4", "iocp-epoll": "#aec7e8", "twin": "#ff7f0e"}


def read_ratios(path):
    """{cell: {server: [ratio per round]}}, cells and servers in first-seen order."""
    rates = defaultdict(dict)  # (round, cell) -> {server: rate}
    cells, servers = [], []
    with open(path) as f:
        for line in f:
            m = ROW.match(line)
            if not m or m.group(4) != "0":
                continue
            rnd, cell, server, rate = m.group(1), m.group(2), m.group(3), int(m.group(5))
            rates[(rnd, cell)][server] = rate
            if cell not in cells:
                cells.append(cell)
            if server not in servers:
                servers.append(server)
    ratios = {c: defaultdict(list) for c in cells}
    for (_, cell), by_server in rates.items():
        ref = by_server.get(REFERENCE)
        if not ref:
            continue
        for server, rate in by_server.items():
            ratios[cell][server].append(rate / ref)
    return cells, servers, ratios


def geo(values):
    return math.exp(sum(math.log(v) for v in values) / len(values))


def panel(out, top, label, cells, servers, ratios, width):
    left, height = 60, 230
    top_ratio = max([1.2] + [max(v) for c in cells for v in ratios[c].values() if v])
    top_ratio = math.ceil(top_ratio * 5) / 5
    y = lambda r: top + 30 + height - r / top_ratio * height
    out.append(f'<text x="{left}" y="{top + 18}" font-size="14" font-weight="bold">{label}</text>')
    for i in range(int(top_ratio * 5) + 1):
        r = i / 5
        out.append(f'<line x1="{left}" x2="{width - 10}" y1="{y(r):.1f}" y2="{y(r):.1f}" '
                   f'stroke="{"#444" if abs(r - 1) < 1e-9 else "#ddd"}" stroke-width="1"/>')
        out.append(f'<text x="{left - 6}" y="{y(r) + 4:.1f}" font-size="10" text-anchor="end">{r:.1f}</text>')
    slot = (width - 10 - left) / len(cells)
    bar = slot * 0.8 / len(servers)
    for ci, cell in enumerate(cells):
        x0 = left + ci * slot + slot * 0.1
        for si, server in enumerate(servers):
            values = ratios[cell].get(server)
            if not values:
                continue
            g, lo, hi = geo(values), min(values), max(values)
            x = x0 + si * bar
            out.append(f'<rect x="{x:.1f}" y="{y(g):.1f}" width="{bar - 1:.1f}" '
                       f'height="{y(0) - y(g):.1f}" fill="{COLOURS.get(server, "#666")}">'
                       f'<title>{server} {cell}: {g:.2f} ({lo:.2f}-{hi:.2f})</title></rect>')
            xm = x + (bar - 1) / 2
            out.append(f'<line x1="{xm:.1f}" x2="{xm:.1f}" y1="{y(lo):.1f}" y2="{y(hi):.1f}" '
                       f'stroke="#000" stroke-width="1"/>')
        out.append(f'<text x="{left + ci * slot + slot / 2:.1f}" y="{y(0) + 14:.1f}" '
                   f'font-size="10" text-anchor="middle">{cell}</text>')
    return top + 30 + height + 30


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    width = 900
    panels = [(arg.split("=", 1)[0], read_ratios(arg.split("=", 1)[1])) for arg in argv[2:]]
    servers = []
    for _, (_, s, _) in panels:
        servers += [x for x in s if x not in servers]
    body, top = [], 30
    for i, server in enumerate(servers):
        body.append(f'<rect x="{60 + i * 130}" y="8" width="12" height="12" fill="{COLOURS.get(server, "#666")}"/>')
        body.append(f'<text x="{76 + i * 130}" y="18" font-size="12">{server}</text>')
    for label, (cells, _, ratios) in panels:
        top = panel(body, top, label, cells, servers, ratios, width)
    with open(argv[1], "w") as f:
        f.write(f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{top}" '
                f'font-family="sans-serif">\n<rect width="100%" height="100%" fill="white"/>\n')
        f.write("\n".join(body))
        f.write("\n</svg>\n")


if __name__ == "__main__":
    main(sys.argv)
