#!/usr/bin/env python3
"""Fits and measures the certainty of brindle's accurate mode.

Renders pairs with an exact truth (make_demo_pair's similarity and multi-motion
pairs, and, made here with OpenCV, perspective pairs, stereo-like layered pairs with
occlusions, photometric changes, and the real graf wall pair with its homography),
runs the accurate mode through the Python module and compares the dense field with
the truth: a pixel is right when its match lies within 3 px of the true one.

  fit       a logistic model of "right" over result.certainty_evidence (each
            channel and its square), on the
            training pairs (every kind, two seeds each; each run weighs the same),
            printed as the C++ array for brindle/certainty.cpp
  evaluate  on the held-back pairs (other photos, motions and seed), for the
            built-in certainty and for the model just fitted: area under the ROC
            curve, and per pair and pooled the fraction of pixels at certainty
            >= 0.5, the fraction of those that are right (precision) and the
            fraction of the right pixels they hold (recall); a calibration table;
            the certainty of the pixels whose match is hidden or outside the target

Scored pixels are those whose truth is known; pixels whose truth is unknown (their
match leaves the target or is hidden under another part) are reported apart, and
count as wrong in the fit.

Usage: /usr/bin/python3 bench/certainty_fit.py [--keep DIR] [--quick] [--threads N]
Needs a Release build in build/ with the Python module and the photos of opencv-doc
(bash scripts/setup.sh --photos).
"""
import argparse
import os
import subprocess
import sys
import tempfile

import cv2
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "build", "python"))
import brindle  # noqa: E402

WIDTH, HEIGHT = 400, 300
RIGHT_PX = 3.0
PER_RUN = 20000  # pixels per run in the fit

# ------------------------------------------------------------------ pairs
# (name, kind, parameters). Kinds: sim (make_demo_pair), multi, persp, stereo,
# photo (photometric change on a sim pair), graf (the real pair), unrelated (two
# images that do not match at all: every pixel is wrong).
TRAIN = [
    ("sim 0 x1", "sim", dict(angle=0, scale=1.0)),
    ("sim 60 x0.8", "sim", dict(angle=60, scale=0.8)),
    ("sim 150 x1.3", "sim", dict(angle=150, scale=1.3)),
    ("sim 250 x0.6", "sim", dict(angle=250, scale=0.6)),
    ("sim 20 x1.8", "sim", dict(angle=20, scale=1.8)),
    ("fruits 100 x1.1", "sim", dict(angle=100, scale=1.1, photo="fruits.jpg")),
    ("building 200 x0.7", "sim", dict(angle=200, scale=0.7, photo="building.jpg")),
    ("baboon 330 x1.5", "sim", dict(angle=330, scale=1.5, photo="baboon.jpg")),
    ("multi", "multi", dict()),
    ("multi basketball", "multi", dict(photo="basketball1.png")),
    ("multi home", "multi", dict(photo="home.jpg")),
    ("persp building", "persp", dict(photo="building.jpg", tilt=(0.0007, 0.0002), angle=10, scale=1.0)),
    ("persp fruits", "persp", dict(photo="fruits.jpg", tilt=(-0.0005, 0.0006), angle=-20, scale=0.9)),
    ("steep persp baboon", "persp", dict(photo="baboon.jpg", tilt=(0.0016, 0.0004), angle=15, scale=1.0)),
    ("steep persp messi", "persp", dict(photo="messi5.jpg", tilt=(-0.0012, -0.0012), angle=-35, scale=1.1)),
    ("steep persp building", "persp", dict(photo="building.jpg", tilt=(0.0004, 0.0018), angle=160, scale=0.85)),
    ("stereo baboon/fruits", "stereo", dict(bg="baboon.jpg", fg="fruits.jpg", dbg=(-8, 0.03), dfg=-30)),
    ("stereo home/messi", "stereo", dict(bg="home.jpg", fg="messi5.jpg", dbg=(-5, -0.02), dfg=-24)),
    ("photometric sim 45", "photo", dict(angle=45, scale=1.0, gain=0.7, bias=40, noise=6)),
    ("photometric messi 120", "photo", dict(angle=120, scale=1.2, photo="messi5.jpg", gain=1.3, bias=-20, noise=4)),
    ("unrelated noise", "unrelated", dict()),
    ("unrelated photos", "unrelated", dict(photos=("fruits.jpg", "baboon.jpg"))),
]
TRAIN_SEEDS = (1, 2)

HELD_BACK = [
    ("sim 90 x1", "sim", dict(angle=90, scale=1.0)),
    ("sim 30 x0.5", "sim", dict(angle=30, scale=0.5)),
    ("sim 30 x2", "sim", dict(angle=30, scale=2.0)),
    ("butterfly 135 x1", "sim", dict(angle=135, scale=1.0, photo="butterfly.jpg")),
    ("graf 30 x0.7", "sim", dict(angle=30, scale=0.7, photo="graf1.png")),
    ("multi fruits", "multi", dict(photo="fruits.jpg")),
    ("multi building", "multi", dict(photo="building.jpg")),
    ("persp home", "persp", dict(photo="home.jpg", tilt=(0.0006, -0.0004), angle=25, scale=1.1)),
    ("persp butterfly", "persp", dict(photo="butterfly.jpg", tilt=(-0.0008, -0.0003), angle=-5, scale=0.8)),
    ("stereo fruits/baboon", "stereo", dict(bg="fruits.jpg", fg="baboon.jpg", dbg=(-6, 0.02), dfg=-28)),
    ("stereo building/butterfly", "stereo", dict(bg="building.jpg", fg="butterfly.jpg", dbg=(-10, 0.0), dfg=-20)),
    ("photometric baboon 200", "photo", dict(angle=200, scale=0.9, photo="baboon.jpg", gain=0.6, bias=60, noise=5)),
    ("graf wall (real)", "graf", dict()),
]
HELD_BACK_SEEDS = (3,)

QUICK_TRAIN = [TRAIN[1], TRAIN[9], TRAIN[11], TRAIN[13]]
QUICK_HELD_BACK = [HELD_BACK[1], HELD_BACK[5], HELD_BACK[-1]]


def photo_dir():
    return subprocess.run(["bash", os.path.join(ROOT, "bench", "photos.sh")], check=True, capture_output=True,
                          text=True).stdout.strip()


def read_photo(name):
    image = cv2.imread(os.path.join(photo_dir(), name))
    if image is None:
        sys.exit(f"certainty_fit.py: cannot read photo {name}")
    return image


def demo_pair(work, options):
    out = tempfile.mkdtemp(dir=work)
    subprocess.run([os.path.join(ROOT, "build", "bin", "make_demo_pair"), "--out", out, "--width", str(WIDTH),
                    "--height", str(HEIGHT)] + options, check=True, capture_output=True)
    source = cv2.imread(os.path.join(out, "source.png"))
    target = cv2.imread(os.path.join(out, "target.png"))
    truth = cv2.readOpticalFlow(os.path.join(out, "truth.flo"))
    truth[np.abs(truth) > 1e9] = np.nan
    mask_path = os.path.join(out, "truth_mask.png")
    if os.path.exists(mask_path):
        truth[cv2.imread(mask_path, cv2.IMREAD_GRAYSCALE) == 0] = np.nan
    return source, target, truth


def similarity_options(p):
    options = ["--angle", str(p["angle"]), "--scale", str(p["scale"])]
    if "photo" in p:
        options += ["--image", os.path.join(photo_dir(), p["photo"])]
    return options


def cover(photo, width, height):
    """The photo's centre, scaled to cover width x height: a map from pixels to photo coordinates."""
    f = max(width / photo.shape[1], height / photo.shape[0]) * 1.05
    cx, cy = photo.shape[1] / 2, photo.shape[0] / 2
    return lambda x, y: ((x - width / 2) / f + cx, (y - height / 2) / f + cy)


def sample(photo, px, py):
    return cv2.remap(photo, px.astype(np.float32), py.astype(np.float32), cv2.INTER_CUBIC,
                     borderMode=cv2.BORDER_CONSTANT, borderValue=(128, 128, 128))


def grid():
    return np.meshgrid(np.arange(WIDTH, dtype=np.float64), np.arange(HEIGHT, dtype=np.float64))


def inside(x, y):
    return (x >= 0) & (x <= WIDTH - 1) & (y >= 0) & (y <= HEIGHT - 1)


def perspective_pair(p):
    """The source is a photo; the target the same photo through a homography about the centre."""
    photo = read_photo(p["photo"])
    to_photo = cover(photo, WIDTH, HEIGHT)
    a = np.deg2rad(p["angle"])
    c = np.array([[1, 0, -WIDTH / 2], [0, 1, -HEIGHT / 2], [0, 0, 1]])
    r = np.array([[p["scale"] * np.cos(a), p["scale"] * np.sin(a), 0],
                  [-p["scale"] * np.sin(a), p["scale"] * np.cos(a), 0], [p["tilt"][0], p["tilt"][1], 1]])
    h = np.linalg.inv(c) @ r @ c
    x, y = grid()
    source = sample(photo, *to_photo(x, y))
    inv = np.linalg.inv(h)
    w = inv[2, 0] * x + inv[2, 1] * y + inv[2, 2]
    sx = (inv[0, 0] * x + inv[0, 1] * y + inv[0, 2]) / w
    sy = (inv[1, 0] * x + inv[1, 1] * y + inv[1, 2]) / w
    target = sample(photo, *to_photo(sx, sy))
    w = h[2, 0] * x + h[2, 1] * y + h[2, 2]
    tx = (h[0, 0] * x + h[0, 1] * y + h[0, 2]) / w
    ty = (h[1, 0] * x + h[1, 1] * y + h[1, 2]) / w
    truth = np.dstack([tx - x, ty - y]).astype(np.float32)
    truth[~inside(tx, ty)] = np.nan
    return source, target, truth


def stereo_pair(p):
    """A slanted background and a nearer rectangle, shifted horizontally by their disparities."""
    bg, fg = read_photo(p["bg"]), read_photo(p["fg"])
    bg_map, fg_map = cover(bg, WIDTH, HEIGHT), cover(fg, WIDTH, HEIGHT)
    a, b = p["dbg"]  # background disparity a + b * x
    d = p["dfg"]
    x0, x1, y0, y1 = int(0.35 * WIDTH), int(0.7 * WIDTH), int(0.25 * HEIGHT), int(0.8 * HEIGHT)
    x, y = grid()
    in_fg = (x >= x0) & (x < x1) & (y >= y0) & (y < y1)
    source = np.where(in_fg[..., None], sample(fg, *fg_map(x, y)), sample(bg, *bg_map(x, y)))
    t_in_fg = (x - d >= x0) & (x - d < x1) & (y >= y0) & (y < y1)
    bx = (x - a) / (1 + b)
    target = np.where(t_in_fg[..., None], sample(fg, *fg_map(x - d, y)), sample(bg, *bg_map(bx, y)))
    tx = np.where(in_fg, x + d, x + a + b * x)
    truth = np.dstack([tx - x, np.zeros_like(x)]).astype(np.float32)
    txi = np.round(tx)
    hidden = ~in_fg & (txi - d >= x0) & (txi - d < x1) & (y >= y0) & (y < y1)
    truth[hidden | ~inside(tx, y)] = np.nan
    return source.astype(np.uint8), target.astype(np.uint8), truth


def photometric(target, p, seed):
    rng = np.random.default_rng(seed)
    changed = target.astype(np.float64) * p["gain"] + p["bias"] + rng.normal(0, p["noise"], target.shape)
    return np.clip(np.round(changed), 0, 255).astype(np.uint8)


def graf_pair():
    """graf1 -> graf3 (a real wall seen from two viewpoints) with the homography H1to3p, halved."""
    source, target = read_photo("graf1.png"), read_photo("graf3.png")
    fs = cv2.FileStorage(os.path.join(photo_dir(), "H1to3p.xml"), cv2.FILE_STORAGE_READ)
    h = fs.getNode("H13").mat()
    f = 0.5
    size = (int(source.shape[1] * f), int(source.shape[0] * f))
    source = cv2.resize(source, size, interpolation=cv2.INTER_AREA)
    target = cv2.resize(target, size, interpolation=cv2.INTER_AREA)
    x, y = np.meshgrid(np.arange(size[0], dtype=np.float64), np.arange(size[1], dtype=np.float64))
    ix, iy = (x + 0.5) / f - 0.5, (y + 0.5) / f - 0.5
    w = h[2, 0] * ix + h[2, 1] * iy + h[2, 2]
    tx = ((h[0, 0] * ix + h[0, 1] * iy + h[0, 2]) / w + 0.5) * f - 0.5
    ty = ((h[1, 0] * ix + h[1, 1] * iy + h[1, 2]) / w + 0.5) * f - 0.5
    truth = np.dstack([tx - x, ty - y]).astype(np.float32)
    truth[~((tx >= 0) & (tx <= size[0] - 1) & (ty >= 0) & (ty <= size[1] - 1))] = np.nan
    return source, target, truth


def make_pair(work, kind, p):
    if kind == "sim":
        return demo_pair(work, similarity_options(p))
    if kind == "multi":
        return demo_pair(work, ["--scene", "multi"] + (["--image", os.path.join(photo_dir(), p["photo"])]
                                                        if "photo" in p else []))
    if kind == "persp":
        return perspective_pair(p)
    if kind == "stereo":
        return stereo_pair(p)
    if kind == "photo":
        source, target, truth = demo_pair(work, similarity_options(p))
        return source, photometric(target, p, 5), truth
    if kind == "graf":
        return graf_pair()
    if kind == "unrelated":
        x, y = grid()
        if "photos" in p:
            a, b = (read_photo(name) for name in p["photos"])
            source, target = sample(a, *cover(a, WIDTH, HEIGHT)(x, y)), sample(b, *cover(b, WIDTH, HEIGHT)(x, y))
        else:
            rng = np.random.default_rng(5)
            source, target = (rng.integers(0, 256, (HEIGHT, WIDTH, 3), dtype=np.uint8) for _ in range(2))
        return source, target, np.full((HEIGHT, WIDTH, 2), np.nan, np.float32)
    raise ValueError(kind)


# ------------------------------------------------------------------ runs
def run(work, name, kind, p, seed, threads, keep):
    cache = os.path.join(keep, f"{name.replace(' ', '_').replace('/', '-')}_{seed}.npz") if keep else None
    if cache and os.path.exists(cache):
        return dict(np.load(cache))
    source, target, truth = make_pair(work, kind, p)
    result = brindle.match(source, target, seed=seed, threads=threads)
    assert result.normalised_source_size == (source.shape[1], source.shape[0]), "pairs must not be resized"
    h, w = truth.shape[:2]
    x, y = np.meshgrid(np.arange(w), np.arange(h))
    field = result.dense_field
    error = np.hypot(field[..., 0] - (x + truth[..., 0]), field[..., 1] - (y + truth[..., 1]))
    known = np.isfinite(truth[..., 0])
    out = dict(evidence=result.certainty_evidence, certainty=result.certainty, known=known,
               right=known & (error <= RIGHT_PX), outside=~np.isfinite(field[..., 0]),
               occluded=result.occluded, seconds=np.float64(result.total_seconds))
    if cache:
        np.savez_compressed(cache, **out)
    print(f"  {name} seed {seed}: {out['right'][known].mean():.1%} right, {result.total_seconds:.2f} s",
          file=sys.stderr)
    return out


# ------------------------------------------------------------------ model
def terms(evidence):
    """The model's terms: every evidence channel, then every channel squared."""
    e = evidence.reshape(-1, evidence.shape[-1]).astype(np.float64)
    return np.hstack([e, e * e])


def model_certainty(evidence, outside, weights):
    logit = terms(evidence) @ weights[:-1] + weights[-1]
    c = 1 / (1 + np.exp(-logit))
    c = c.reshape(evidence.shape[:2])
    c[outside] = 0
    return c


def fit(runs):
    rng = np.random.default_rng(0)
    xs, ys, ws = [], [], []
    for r in runs:
        usable = np.flatnonzero(~r["outside"].ravel())
        pick = rng.choice(usable, size=min(PER_RUN, usable.size), replace=False)
        xs.append(terms(r["evidence"])[pick])
        ys.append(r["right"].ravel()[pick])
        ws.append(np.full(pick.size, 1.0 / pick.size))
    x = np.hstack([np.vstack(xs), np.ones((sum(len(v) for v in ys), 1))])
    y = np.concatenate(ys).astype(np.float64)
    sw = np.concatenate(ws)
    sw *= len(sw) / sw.sum()
    beta = np.zeros(x.shape[1])
    ridge = 1e-3 * np.eye(x.shape[1])
    ridge[-1, -1] = 0
    for _ in range(50):  # Newton's method (iteratively reweighted least squares)
        p = 1 / (1 + np.exp(-(x @ beta)))
        grad = x.T @ (sw * (y - p)) - ridge @ beta * len(y)
        hess = (x * (sw * p * (1 - p))[:, None]).T @ x + ridge * len(y)
        step = np.linalg.solve(hess, grad)
        beta += step
        if np.abs(step).max() < 1e-8:
            break
    return beta


# ------------------------------------------------------------------ measures
def roc_area(score, label):
    order = np.argsort(score, kind="mergesort")
    ranks = np.empty(len(score))
    sorted_scores = score[order]
    # Average ranks of ties.
    _, first, counts = np.unique(sorted_scores, return_index=True, return_counts=True)
    average = first + (counts - 1) / 2.0 + 1
    ranks[order] = np.repeat(average, counts)
    positives = label.sum()
    negatives = len(label) - positives
    if positives == 0 or negatives == 0:
        return float("nan")
    return (ranks[label].sum() - positives * (positives + 1) / 2) / (positives * negatives)


def at_half(c, right):
    sure = c >= 0.5
    precision = right[sure].mean() if sure.any() else float("nan")
    recall = (sure & right).sum() / max(1, right.sum())
    return sure.mean(), precision, recall


def report(title, runs, names, which):
    print(f"\n### {title}\n")
    print("| pair | right | at >= 0.5 | right of those | of the right | ROC area | hidden: mean c | hidden >= 0.5 |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    pooled_c, pooled_r, hidden_c = [], [], []
    for name, r in zip(names, runs):
        c = which(r)
        k = r["known"]
        frac, precision, recall = at_half(c[k], r["right"][k])
        hidden = c[~k]
        pooled_c.append(c[k])
        pooled_r.append(r["right"][k])
        hidden_c.append(hidden)
        hmean = f"{hidden.mean():.3f}" if hidden.size else "-"
        hsure = f"{(hidden >= 0.5).mean():.1%}" if hidden.size else "-"
        print(f"| {name} | {r['right'][k].mean():.1%} | {frac:.1%} | {precision:.2%} | {recall:.1%} | "
              f"{roc_area(c[k], r['right'][k]):.3f} | {hmean} | {hsure} |")
    c, right, hidden = np.concatenate(pooled_c), np.concatenate(pooled_r), np.concatenate(hidden_c)
    frac, precision, recall = at_half(c, right)
    print(f"| **pooled** | {right.mean():.1%} | {frac:.1%} | {precision:.2%} | {recall:.1%} | "
          f"{roc_area(c, right):.3f} | {hidden.mean():.3f} | {(hidden >= 0.5).mean():.1%} |")
    print("\n| certainty | pixels | right |\n|---|---:|---:|")
    edges = np.linspace(0, 1, 11)
    for lo, hi in zip(edges[:-1], edges[1:]):
        inbin = (c >= lo) & ((c < hi) if hi < 1 else (c <= hi))
        share = inbin.mean()
        rate = f"{right[inbin].mean():.1%}" if inbin.any() else "-"
        print(f"| {lo:.1f} .. {hi:.1f} | {share:.1%} | {rate} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--keep", help="keep every run's evidence here (and reuse it)")
    parser.add_argument("--quick", action="store_true", help="a few pairs only")
    parser.add_argument("--threads", type=int, default=0)
    args = parser.parse_args()
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    train = QUICK_TRAIN if args.quick else TRAIN
    held = QUICK_HELD_BACK if args.quick else HELD_BACK
    with tempfile.TemporaryDirectory() as work:
        print("training runs", file=sys.stderr)
        train_runs = [run(work, n, k, p, s, args.threads, args.keep) for n, k, p in train for s in TRAIN_SEEDS]
        print("held-back runs", file=sys.stderr)
        held_runs = [run(work, n, k, p, s, args.threads, args.keep) for n, k, p in held for s in HELD_BACK_SEEDS]
    weights = fit(train_runs)
    n = train_runs[0]["evidence"].shape[-1]
    print("Fitted weights, for brindle/certainty.cpp:\n")
    print("constexpr double kLinear[kEvidenceChannels] = {" + ", ".join(f"{w:.5g}" for w in weights[:n]) + "};")
    print("constexpr double kSquare[kEvidenceChannels] = {" + ", ".join(f"{w:.5g}" for w in weights[n:2 * n]) + "};")
    print(f"constexpr double kIntercept = {weights[-1]:.5g};")
    held_names = [f"{n} (seed {s})" for n, _, _ in held for s in HELD_BACK_SEEDS]
    train_names = [f"{n} (seed {s})" for n, _, _ in train for s in TRAIN_SEEDS]
    report("Held-back pairs, built-in certainty (result.certainty)", held_runs, held_names, lambda r: r["certainty"])
    report("Held-back pairs, the model just fitted", held_runs, held_names,
           lambda r: model_certainty(r["evidence"], r["outside"], weights))
    report("Training pairs, the model just fitted", train_runs, train_names,
           lambda r: model_certainty(r["evidence"], r["outside"], weights))


if __name__ == "__main__":
    main()
