#!/usr/bin/env python3
"""Writes the power switch's two animations (Bodymovin, the older keyframe form with start and
end values in each keyframe, which Qt Lottie reads) into ../images/lottie.

The picture is the switch's glyph square, 100 x 100: a ring of radius 41.6 and stroke 8.5 (the
progress ring's) and the power symbol drawn from it (the ring open by 0.6 rad on each side of
the top, and the bar from the top to the centre).
  power-on.json  the white symbol (its first frame, the switch at rest) opens into the black
                 three-quarter ring the progress ring starts from;
  power-off.json that ring closes back into the black symbol, the still picture that follows.
"""
import json, math, os

R, C, W = 41.6, 50.0, 8.5
K = R * 0.5523
# The circle from the top, clockwise: 0 % is the top, 25 % three o'clock.
CIRCLE = {"c": True,
          "v": [[C, C - R], [C + R, C], [C, C + R], [C - R, C]],
          "i": [[-K, 0], [0, -K], [K, 0], [0, K]],
          "o": [[K, 0], [0, K], [-K, 0], [0, -K]]}
BAR = {"c": False, "v": [[C, C - R - 1.0], [C, C]], "i": [[0, 0], [0, 0]], "o": [[0, 0], [0, 0]]}
GAP = 0.6 / (2 * math.pi) * 100  # the symbol's opening on each side of the top, in % of the ring
WHITE, BLACK = [1, 1, 1, 1], [0, 0, 0, 1]
EASE = {"o": {"x": [0.42], "y": [0]}, "i": {"x": [0.58], "y": [1]}}


def still(v):
    return {"a": 0, "k": v}


def moving(keys):
    """keys: [(frame, value), ...] -> keyframes with start and end values."""
    out = []
    for (t0, v0), (t1, v1) in zip(keys, keys[1:]):
        a = v0 if isinstance(v0, list) else [v0]
        b = v1 if isinstance(v1, list) else [v1]
        out.append(dict({"t": t0, "s": a, "e": b}, **EASE))
    out.append({"t": keys[-1][0]})
    return {"a": 1, "k": out}


def transform():
    return {"ty": "tr", "a": still([0, 0]), "p": still([0, 0]), "s": still([100, 100]), "r": still(0), "o": still(100)}


def layer(ind, name, path, trim, colour, op, scale=None):
    shapes = [{"ty": "sh", "ks": still(path)},
              dict({"ty": "tm", "m": 1, "o": still(0)}, **trim),
              {"ty": "st", "c": colour, "o": still(100), "w": still(W), "lc": 2, "lj": 2},
              transform()]
    return {"ddd": 0, "ind": ind, "ty": 4, "nm": name, "sr": 1,
            "ks": {"a": still([C, C, 0]), "p": still([C, C, 0]), "s": scale or still([100, 100, 100]),
                   "r": still(0), "o": still(100)},
            "ao": 0, "shapes": [{"ty": "gr", "nm": name, "it": shapes}], "ip": 0, "op": op, "st": 0, "bm": 0}


def animation(name, op, layers):
    return {"v": "5.5.2", "fr": 60, "ip": 0, "op": op, "w": 100, "h": 100, "nm": name, "ddd": 0,
            "assets": [], "layers": layers}


# 21 and 15 frames at 60 per second: played at half speed, the 700 ms and 500 ms the switch
# gives its beginning and ending steps.
power_on = animation("power-on", 21, [
    # The bar draws back into the top of the ring.
    layer(1, "bar", BAR, {"s": still(0), "e": moving([(0, 100), (8, 0)])}, moving([(0, WHITE), (8, BLACK)]), 21),
    # The ring opens to three quarters from three o'clock and darkens.
    layer(2, "ring", CIRCLE, {"s": moving([(0, GAP), (18, 25)]), "e": moving([(0, 100 - GAP), (18, 100)])},
          moving([(3, WHITE), (15, BLACK)]), 21),
])
power_off = animation("power-off", 15, [
    layer(1, "bar", BAR, {"s": still(0), "e": moving([(4, 0), (11, 100)])}, still(BLACK), 15),
    layer(2, "ring", CIRCLE, {"s": moving([(0, 25), (10, GAP)]), "e": moving([(0, 100), (10, 100 - GAP)])},
          still(BLACK), 15, scale=moving([(0, [100, 100, 100]), (7, [108, 108, 100]), (14, [100, 100, 100])])),
])
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "images", "lottie")
for name, doc in (("power-on.json", power_on), ("power-off.json", power_off)):
    with open(os.path.join(out, name), "w") as f:
        json.dump(doc, f, separators=(",", ":"))
        f.write("\n")
