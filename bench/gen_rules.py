#!/usr/bin/env python3
"""Writes a realistic routing rule set for the engine's benchmarks.

The set is shaped like the public block and direct lists a catalogue carries:
suffix rules of varied depth over many registrable domains, a few exact names,
a few hundred keyword and regular-expression rules, network prefixes of
country-sized lists and local (geoip) ranges. It also writes the names and
addresses the benchmarks route: hits at several depths below a rule, exact and
pattern hits, and misses.

Output: one record per line, fields separated by a tab:
  service <name> <proxy|direct>     a service entry and how it routes
  rule    <service> <rule text>     "domain:", "full:", "regexp:" or "cidr:" rule
  geoip   <first>,<last>            a local range (IPv4 numbers)
  name    <name>                    a name the benchmarks query or route
  addr    <address>                 an address the benchmarks route

Deterministic for a given --seed, so figures of two runs compare.
"""
import argparse
import random

TLDS = ["com", "net", "org", "io", "cn", "de", "ru", "jp", "co.uk", "com.cn", "com.br", "fr", "info", "xyz"]
SYL = ["ad", "ads", "track", "cdn", "img", "api", "stat", "log", "pix", "tag", "metric", "beacon", "srv",
       "static", "media", "video", "app", "cloud", "edge", "push", "mail", "shop", "news", "game", "web"]


def label(rng):
    n = rng.randint(1, 3)
    s = "".join(rng.choice(SYL) for _ in range(n))
    if rng.random() < 0.3:
        s += str(rng.randint(0, 999))
    if rng.random() < 0.1:
        s += "-" + rng.choice(SYL)
    return s


def registrable(rng):
    return label(rng) + "." + rng.choice(TLDS)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--domains", type=int, required=True, help="number of suffix rules")
    ap.add_argument("--patterns", type=int, default=300, help="keyword and regular-expression rules")
    ap.add_argument("--prefixes", type=int, default=None, help="network prefixes (default: domains/10, at most 10000)")
    ap.add_argument("--geoip", type=int, default=5000, help="local ranges")
    ap.add_argument("--names", type=int, default=4096, help="names to route")
    ap.add_argument("--addrs", type=int, default=4096, help="addresses to route")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    prefixes = a.prefixes if a.prefixes is not None else min(10000, max(100, a.domains // 10))

    services = [("Block%d" % i, "proxy") for i in range(8)] + [("Stream%d" % i, "proxy") for i in range(8)] + \
               [("Direct%d" % i, "direct") for i in range(4)]
    weights = [6] * 8 + [2] * 8 + [3] * 4
    lines = ["service\t%s\t%s" % s for s in services]

    def pick():
        return rng.choices(services, weights)[0][0]

    suffixes, seen = [], set()
    while len(suffixes) < a.domains:
        d = registrable(rng)
        r = rng.random()
        if r < 0.35:
            d = label(rng) + "." + d  # depth 3, as block lists name ad hosts
        elif r < 0.45:
            d = label(rng) + "." + label(rng) + "." + d
        if d in seen:
            continue
        seen.add(d)
        suffixes.append(d)
        lines.append("rule\t%s\tdomain:%s" % (pick(), d))
    fulls = []
    for _ in range(max(1, a.domains // 20)):
        d = label(rng) + "." + registrable(rng)
        fulls.append(d)
        lines.append("rule\t%s\tfull:%s" % (pick(), d))
    keywords = []
    for k in range(a.patterns):
        if k % 2 == 0:
            w = rng.choice(SYL) + rng.choice(SYL) + str(k)
            keywords.append(w)
            lines.append("rule\t%s\tregexp:%s" % (pick(), w))
        else:
            w = rng.choice(SYL) + str(k)
            lines.append("rule\t%s\tregexp:^(.+\\.)?%s[0-9]*\\.%s$" % (pick(), w, rng.choice(TLDS).replace(".", "\\.")))
    nets = []
    for _ in range(prefixes):
        length = rng.choice([12, 14, 16, 18, 20, 22, 22, 24, 24, 24])
        v = rng.randrange(1 << 32) & ~((1 << (32 - length)) - 1)
        if (v >> 24) in (0, 10, 127, 198, 224) or (v >> 24) >= 224:
            continue
        nets.append((v, length))
        ip = "%d.%d.%d.%d" % (v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255)
        lines.append("rule\t%s\tcidr:%s/%d" % (pick(), ip, length))
    for _ in range(max(1, prefixes // 50)):
        lines.append("rule\t%s\tcidr:2001:%x:%x::/48" % (pick(), rng.randrange(1 << 16), rng.randrange(1 << 16)))
    starts = sorted(rng.sample(range(1 << 20, (1 << 32) - (1 << 20), 4096), a.geoip))
    for s in starts:
        lines.append("geoip\t%d,%d" % (s, s + rng.choice([255, 1023, 4095])))

    for _ in range(a.names):
        r = rng.random()
        if r < 0.55:
            base = rng.choice(suffixes)
            depth = rng.choice([0, 1, 1, 2])
            name = ".".join([label(rng) for _ in range(depth)] + [base])
        elif r < 0.65:
            name = rng.choice(fulls)
        elif r < 0.72 and keywords:
            name = label(rng) + rng.choice(keywords) + "." + registrable(rng)
        else:
            name = "www." + label(rng) + "x." + rng.choice(TLDS)
        lines.append("name\t%s" % name)
    for _ in range(a.addrs):
        if nets and rng.random() < 0.5:
            v, length = rng.choice(nets)
            v |= rng.randrange(1 << (32 - length))
        else:
            v = rng.randrange(1 << 32)
        lines.append("addr\t%d.%d.%d.%d" % (v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255))

    with open(a.out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
