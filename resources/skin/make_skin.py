#!/usr/bin/python3
"""Draws the launcher's default skin: every image of the normal and the
loading look and every button state, written as 32-bit bottom-up BMP files
with premultiplied colours (the launcher composes them with the "over"
operation and shapes its window by the alpha of bg.bmp).

    make_skin.py OUTPUT_DIR    draw every picture into OUTPUT_DIR
    make_skin.py --list        print the file names, one a line

The art is made from code alone (gradients, shapes and the DejaVu fonts) with
a fixed random seed, so every run draws the same pictures. Positions of the
pieces inside the window are in config.xml; the constants below must agree
with it.
"""
import math
import os
import random
import struct
import sys

try:
    from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageFont
except ImportError:  # --list works without Pillow
    Image = None

FONT_DIRS = ["/usr/share/fonts/truetype/dejavu"]

# Normal skin: window size and the parts config.xml places on it.
WIN_W, WIN_H = 900, 580
MARGIN = 16              # soft shadow around the panel
RADIUS = 18
HEADER_H = 62
FOOTER_H = 84
TRACK = (40, 526, 700, 14)       # Config.Progress X, Y, progress.bmp width and height
CLOSE = (846, 32, 26, 26)        # Config.CloseButton X, Y
MINIMIZE = (814, 32, 26, 26)     # Config.MinimizeButton X, Y
LINK_SIZE = (92, 26)
LINKS = [("government", "Official site", 412), ("bbs", "Forum", 510),
         ("charge", "Top up", 608), ("custom_service", "Support", 706)]
LINK_Y = 32
CLEAN = (752, 519, 112, 34)      # Config.CleanCacheButton X, Y and size
REPAIR = (752, 482, 112, 34)     # Config.RepairButton X, Y and size (above the clean-cache button)

# Loading skin.
LOADING_W, LOADING_H = 1280, 720
BAR_BG = (640, 18)
BAR = (632, 10)
SUB_BG = (640, 10)
SUB = (636, 6)
AGE = (64, 64)

SCALE = 4  # shapes are drawn this much larger and scaled down: smooth edges

GOLD = (232, 186, 92)
GOLD_LIGHT = (255, 226, 150)
INK = (14, 18, 30)
PANEL = (22, 28, 44)


def font(name, size):
    for d in FONT_DIRS:
        path = os.path.join(d, name)
        if os.path.exists(path):
            return ImageFont.truetype(path, size)
    return ImageFont.load_default()


def lerp(a, b, t):
    return tuple(int(round(x + (y - x) * t)) for x, y in zip(a, b))


def vertical_gradient(size, stops):
    """stops: [(position 0..1, (r, g, b)), ...] top to bottom."""
    w, h = size
    img = Image.new("RGB", (1, h))
    px = img.load()
    for y in range(h):
        t = y / max(1, h - 1)
        for (p0, c0), (p1, c1) in zip(stops, stops[1:]):
            if p0 <= t <= p1:
                px[0, y] = lerp(c0, c1, (t - p0) / max(1e-6, p1 - p0))
                break
    return img.resize((w, h))


def smooth_mask(size, draw_fn):
    """A mask drawn at SCALE times the size by draw_fn(draw, scale), scaled down."""
    w, h = size
    big = Image.new("L", (w * SCALE, h * SCALE), 0)
    draw_fn(ImageDraw.Draw(big), SCALE)
    return big.resize((w, h), Image.LANCZOS)


def ridge(width, base, amplitude, seed, waves=5):
    rnd = random.Random(seed)
    parts = [(rnd.uniform(0.5, 3.5) * (i + 1), rnd.uniform(0, 6.28), amplitude / (i + 1.2))
             for i in range(waves)]
    out = []
    for x in range(width + 1):
        t = x / width * math.pi
        out.append(base - sum(a * math.sin(f * t + p) for f, p, a in parts))
    return out


def mountains(img, base, amplitude, colour, seed, haze=None):
    w, h = img.size
    ys = ridge(w, base, amplitude, seed)
    layer = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    d = ImageDraw.Draw(layer)
    d.polygon([(0, h)] + [(x, ys[x]) for x in range(w + 1)] + [(w, h)], fill=colour + (255,))
    if haze:
        fog = vertical_gradient((w, h), [(0, haze), (1, haze)]).convert("RGBA")
        fade = Image.new("L", (w, h), 0)
        fd = ImageDraw.Draw(fade)
        for x in range(0, w + 1, 2):
            fd.line([(x, ys[x]), (x, ys[x] + 60)], fill=70)
        fade = fade.filter(ImageFilter.GaussianBlur(18))
        layer = Image.composite(fog, layer, ImageChops.multiply(fade, layer.getchannel("A")))
    img.alpha_composite(layer)
    return ys


def pines(img, ys, colour, seed, count, min_h, max_h, keep_clear=None):
    rnd = random.Random(seed)
    w, h = img.size
    layer = Image.new("RGBA", (w * 2, h * 2), (0, 0, 0, 0))
    d = ImageDraw.Draw(layer)
    for _ in range(count):
        x = rnd.uniform(0, w - 1)
        if keep_clear and keep_clear[0] < x < keep_clear[1]:
            continue
        base = ys[int(x)] + rnd.uniform(4, 14)
        th = rnd.uniform(min_h, max_h)
        tw = th * rnd.uniform(0.28, 0.36)
        for tier in range(4):
            top = base - th + tier * th * 0.2
            bottom = base - th * 0.15 + tier * th * 0.05 - (3 - tier) * th * 0.12
            half = tw * (0.45 + tier * 0.18)
            d.polygon([(2 * x, 2 * top), (2 * (x - half), 2 * bottom), (2 * (x + half), 2 * bottom)],
                      fill=colour + (255,))
        d.rectangle([2 * (x - tw * 0.06), 2 * (base - th * 0.2), 2 * (x + tw * 0.06), 2 * base + 4],
                    fill=colour + (255,))
    img.alpha_composite(layer.resize((w, h), Image.LANCZOS))


def fireflies(img, seed, count, top, bottom):
    rnd = random.Random(seed)
    w, _ = img.size
    for _ in range(count):
        x, y = rnd.uniform(0, w), rnd.uniform(top, bottom - 10)
        glow(img, (x, y), rnd.uniform(3, 6), (255, 210, 120), 200)
        ImageDraw.Draw(img).ellipse([x - 1, y - 1, x + 1, y + 1], fill=(255, 240, 190, 255))


def starfield(img, seed, count, limit_y):
    rnd = random.Random(seed)
    d = ImageDraw.Draw(img)
    w, _ = img.size
    for _ in range(count):
        x, y = rnd.uniform(0, w), rnd.uniform(0, limit_y) ** 1.0
        b = int(rnd.uniform(120, 255) * (1 - y / limit_y * 0.6))
        r = rnd.choice([0.6, 0.8, 1.0, 1.4])
        d.ellipse([x - r, y - r, x + r, y + r], fill=(b, b, min(255, b + 20), 255))


def glow(img, centre, radius, colour, strength):
    w, h = img.size
    g = Image.new("L", (w, h), 0)
    ImageDraw.Draw(g).ellipse([centre[0] - radius, centre[1] - radius, centre[0] + radius,
                               centre[1] + radius], fill=strength)
    g = g.filter(ImageFilter.GaussianBlur(radius * 0.6))
    img.alpha_composite(Image.merge("RGBA", [Image.new("L", (w, h), c) for c in colour] + [g]))


def moon(img, centre, radius):
    glow(img, centre, radius * 2.2, (200, 220, 255), 110)
    m = smooth_mask(img.size, lambda d, s: d.ellipse(
        [(centre[0] - radius) * s, (centre[1] - radius) * s,
         (centre[0] + radius) * s, (centre[1] + radius) * s], fill=255))
    face = vertical_gradient(img.size, [(0, (250, 246, 228)), (1, (214, 220, 236))]).convert("RGBA")
    face.putalpha(m)
    img.alpha_composite(face)
    rnd = random.Random(7)
    craters = Image.new("RGBA", img.size, (0, 0, 0, 0))
    d = ImageDraw.Draw(craters)
    for _ in range(7):
        a, r = rnd.uniform(0, 6.28), rnd.uniform(0, radius * 0.6)
        cr = rnd.uniform(radius * 0.08, radius * 0.2)
        cx, cy = centre[0] + math.cos(a) * r, centre[1] + math.sin(a) * r
        d.ellipse([cx - cr, cy - cr, cx + cr, cy + cr], fill=(180, 186, 196, 70))
    img.alpha_composite(craters.filter(ImageFilter.GaussianBlur(1)))


def mist(img, y, height, colour, alpha, seed):
    w, h = img.size
    rnd = random.Random(seed)
    m = Image.new("L", (w, h), 0)
    d = ImageDraw.Draw(m)
    for _ in range(26):
        x = rnd.uniform(-100, w)
        yy = y + rnd.uniform(-height / 2, height / 2)
        d.ellipse([x, yy - height * 0.3, x + rnd.uniform(160, 420), yy + height * 0.3], fill=alpha)
    m = m.filter(ImageFilter.GaussianBlur(height * 0.45))
    img.alpha_composite(Image.merge("RGBA", [Image.new("L", (w, h), c) for c in colour] + [m]))


def cottage(img, x, ground, scale):
    d = ImageDraw.Draw(img)
    s = scale
    body = [x - 22 * s, ground - 26 * s, x + 22 * s, ground]
    d.rectangle(body, fill=(10, 12, 20, 255))
    d.polygon([(x - 28 * s, ground - 24 * s), (x, ground - 46 * s), (x + 28 * s, ground - 24 * s)],
              fill=(10, 12, 20, 255))
    d.rectangle([x + 10 * s, ground - 46 * s, x + 16 * s, ground - 32 * s], fill=(10, 12, 20, 255))
    glow(img, (x - 8 * s, ground - 13 * s), 14 * s, (255, 190, 90), 150)
    d = ImageDraw.Draw(img)
    d.rectangle([x - 13 * s, ground - 18 * s, x - 3 * s, ground - 8 * s], fill=(255, 214, 130, 255))
    d.line([(x - 8 * s, ground - 18 * s), (x - 8 * s, ground - 8 * s)], fill=(60, 40, 20, 255), width=1)


def landscape(size, seed, moon_at, horizon, cottage_at=None):
    w, h = size
    img = vertical_gradient(size, [(0, (8, 12, 34)), (0.45, (24, 44, 86)), (0.8, (70, 86, 120)),
                                   (1, (120, 110, 120))]).convert("RGBA")
    starfield(img, seed, int(w * h / 900), h * 0.6)
    moon(img, moon_at, max(18, int(h * 0.07)))
    mountains(img, horizon - h * 0.12, h * 0.12, (46, 60, 96), seed + 1, haze=(90, 104, 140))
    mist(img, horizon - h * 0.04, h * 0.1, (150, 164, 196), 90, seed + 2)
    ys = mountains(img, horizon + h * 0.02, h * 0.08, (28, 38, 66), seed + 3)
    pines(img, ys, (20, 28, 50), seed + 4, int(w / 26), h * 0.06, h * 0.12)
    mist(img, horizon + h * 0.1, h * 0.08, (120, 134, 170), 70, seed + 5)
    ys = mountains(img, horizon + h * 0.2, h * 0.05, (12, 16, 30), seed + 6)
    pines(img, ys, (8, 10, 20), seed + 7, int(w / 40), h * 0.1, h * 0.2,
          keep_clear=None if cottage_at is None else (cottage_at - h * 0.12, cottage_at + h * 0.12))
    if cottage_at is not None:
        cottage(img, cottage_at, ys[int(cottage_at)] + 6, max(1, h // 300))
    fireflies(img, seed + 8, int(w / 60), horizon + h * 0.15, h)
    return img


def text_shadowed(img, xy, text, fnt, fill, shadow=(0, 0, 0), blur=3, anchor="la", spacing=0):
    w, h = img.size
    sh = Image.new("L", (w, h), 0)
    ImageDraw.Draw(sh).text((xy[0] + 1, xy[1] + 2), text, font=fnt, fill=200, anchor=anchor)
    sh = sh.filter(ImageFilter.GaussianBlur(blur))
    img.alpha_composite(Image.merge("RGBA", [Image.new("L", (w, h), c) for c in shadow] + [sh]))
    ImageDraw.Draw(img).text(xy, text, font=fnt, fill=fill + (255,), anchor=anchor)


def title_text(img, xy, text, size, anchor="la"):
    fnt = font("DejaVuSerif-Bold.ttf", size)
    w, h = img.size
    glow_mask = Image.new("L", (w, h), 0)
    ImageDraw.Draw(glow_mask).text(xy, text, font=fnt, fill=160, anchor=anchor)
    glow_mask = glow_mask.filter(ImageFilter.GaussianBlur(size * 0.25))
    img.alpha_composite(Image.merge("RGBA", [Image.new("L", (w, h), c) for c in (255, 170, 60)] + [glow_mask]))
    gradient = vertical_gradient((w, h), [(0, GOLD_LIGHT), (1, GOLD_LIGHT)]).convert("RGBA")
    box = ImageDraw.Draw(img).textbbox(xy, text, font=fnt, anchor=anchor)
    gradient = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    g = vertical_gradient((box[2] - box[0], box[3] - box[1]), [(0, GOLD_LIGHT), (0.55, GOLD), (1, (170, 110, 40))])
    gradient.paste(g.convert("RGBA"), (box[0], box[1]))
    mask = Image.new("L", (w, h), 0)
    ImageDraw.Draw(mask).text(xy, text, font=fnt, fill=255, anchor=anchor)
    outline = mask.filter(ImageFilter.MaxFilter(3))
    img.alpha_composite(Image.merge("RGBA", [Image.new("L", (w, h), c) for c in (40, 24, 8)] + [outline]))
    gradient.putalpha(mask)
    img.alpha_composite(gradient)


# --- Output --------------------------------------------------------------------

def write_bmp(path, img):
    """32-bit BI_RGB bottom-up BMP with a 40-byte header and premultiplied BGRA."""
    r, g, b, a = img.convert("RGBA").split()
    premultiplied = Image.merge("RGBA", [ImageChops.multiply(c, a) for c in (r, g, b)] + [a])
    w, h = img.size
    pixels = premultiplied.transpose(Image.FLIP_TOP_BOTTOM).tobytes("raw", "BGRA")
    header = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 32, 0, len(pixels), 2834, 2834, 0, 0)
    file_header = struct.pack("<2sIHHI", b"BM", 14 + 40 + len(pixels), 0, 0, 14 + 40)
    with open(path, "wb") as out:
        out.write(file_header + header + pixels)


# --- Normal skin ---------------------------------------------------------------

def panel_mask():
    return smooth_mask((WIN_W, WIN_H), lambda d, s: d.rounded_rectangle(
        [MARGIN * s, MARGIN * s, (WIN_W - MARGIN) * s - 1, (WIN_H - MARGIN) * s - 1],
        radius=RADIUS * s, fill=255))


def background():
    inner = panel_mask()
    # Soft shadow: the panel's shape blurred and moved down a little.
    shadow = Image.new("L", (WIN_W, WIN_H), 0)
    shadow.paste(inner.point(lambda v: v * 150 // 255), (0, 4))
    shadow = shadow.filter(ImageFilter.GaussianBlur(7))
    img = Image.new("RGBA", (WIN_W, WIN_H), (0, 0, 0, 0))
    img.putalpha(shadow)

    panel = Image.new("RGBA", (WIN_W, WIN_H), PANEL + (255,))
    scene_box = (MARGIN, MARGIN + HEADER_H, WIN_W - MARGIN, WIN_H - MARGIN - FOOTER_H)
    sw, shh = scene_box[2] - scene_box[0], scene_box[3] - scene_box[1]
    scene = landscape((sw, shh), 11, (int(sw * 0.78), int(shh * 0.24)), int(shh * 0.55), cottage_at=sw * 0.3)
    # Vignette on the scene.
    vig = Image.new("L", (sw, shh), 0)
    ImageDraw.Draw(vig).rectangle([0, 0, sw, shh], outline=255, width=40)
    vig = vig.filter(ImageFilter.GaussianBlur(40)).point(lambda v: v * 140 // 255)
    scene.alpha_composite(Image.merge("RGBA", [Image.new("L", (sw, shh), 0)] * 3 + [vig]))
    panel.paste(scene, scene_box[:2])

    # Header: dark glass with a gold rule and the title.
    header = vertical_gradient((WIN_W, HEADER_H), [(0, (30, 36, 58)), (1, (14, 18, 32))])
    panel.paste(header, (0, MARGIN))
    footer = vertical_gradient((WIN_W, FOOTER_H), [(0, (18, 22, 38)), (1, (10, 12, 22))])
    panel.paste(footer, (0, WIN_H - MARGIN - FOOTER_H))
    d = ImageDraw.Draw(panel)
    for y, c in ((MARGIN + HEADER_H, GOLD), (WIN_H - MARGIN - FOOTER_H - 1, GOLD)):
        for x in range(MARGIN, WIN_W - MARGIN):
            t = abs((x - WIN_W / 2) / (WIN_W / 2 - MARGIN))
            a = max(0.0, 1 - t ** 2)
            base = panel.getpixel((x, y))
            panel.putpixel((x, y), lerp(base[:3], c, a * 0.9) + (255,))
    title_text(panel, (MARGIN + 26, MARGIN + HEADER_H // 2 + 2), "FAR HOLLOW", 30, anchor="lm")
    d = ImageDraw.Draw(panel)
    d.text((MARGIN + 262, MARGIN + HEADER_H // 2 + 7), "GAME LAUNCHER", font=font("DejaVuSans.ttf", 11),
           fill=(150, 160, 190), anchor="lm")

    # Progress track: an inset groove the filled bar lies in.
    x, y, w, h = TRACK
    groove = smooth_mask((WIN_W, WIN_H), lambda d, s: d.rounded_rectangle(
        [(x - 3) * s, (y - 3) * s, (x + w + 3) * s, (y + h + 3) * s], radius=(h + 6) * s // 2, fill=255))
    panel.alpha_composite(Image.merge("RGBA", [Image.new("L", (WIN_W, WIN_H), c) for c in (4, 6, 12)] +
                                      [groove]))
    rim = smooth_mask((WIN_W, WIN_H), lambda d, s: d.rounded_rectangle(
        [(x - 3) * s, (y - 3) * s, (x + w + 3) * s, (y + h + 3) * s], radius=(h + 6) * s // 2,
        outline=255, width=s))
    panel.alpha_composite(Image.merge("RGBA", [Image.new("L", (WIN_W, WIN_H), c) for c in (90, 80, 60)] +
                                      [rim.point(lambda v: v * 160 // 255)]))

    # A thin gold frame around the panel.
    frame = smooth_mask((WIN_W, WIN_H), lambda d, s: d.rounded_rectangle(
        [MARGIN * s, MARGIN * s, (WIN_W - MARGIN) * s - 1, (WIN_H - MARGIN) * s - 1],
        radius=RADIUS * s, outline=255, width=2 * s))
    panel.alpha_composite(Image.merge("RGBA", [Image.new("L", (WIN_W, WIN_H), c) for c in (150, 116, 60)] +
                                      [frame.point(lambda v: v * 200 // 255)]))
    panel.putalpha(inner)
    img.alpha_composite(panel)
    return img


def bar_image(size, top, bottom, radius=None):
    w, h = size
    radius = h // 2 if radius is None else radius
    body = vertical_gradient((w, h), [(0, top), (0.45, lerp(top, bottom, 0.5)), (1, bottom)]).convert("RGBA")
    shine = Image.new("L", (w, h), 0)
    ImageDraw.Draw(shine).rectangle([0, 1, w, max(1, h // 3)], fill=90)
    body.alpha_composite(Image.merge("RGBA", [Image.new("L", (w, h), 255)] * 3 + [shine]))
    body.putalpha(smooth_mask((w, h), lambda d, s: d.rounded_rectangle(
        [0, 0, w * s - 1, h * s - 1], radius=radius * s, fill=255)))
    return body


def star_image(size, core=(255, 255, 240), halo=(255, 196, 90)):
    w, h = size
    img = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    c = (w / 2, h / 2)
    glow(img, c, w * 0.3, halo, 230)
    rays = smooth_mask((w, h), lambda d, s: [
        d.polygon([(c[0] * s, (c[1] - h * 0.48) * s), ((c[0] + w * 0.07) * s, c[1] * s),
                   (c[0] * s, (c[1] + h * 0.48) * s), ((c[0] - w * 0.07) * s, c[1] * s)], fill=255),
        d.polygon([((c[0] - w * 0.48) * s, c[1] * s), (c[0] * s, (c[1] - h * 0.07) * s),
                   ((c[0] + w * 0.48) * s, c[1] * s), (c[0] * s, (c[1] + h * 0.07) * s)], fill=255)])
    img.alpha_composite(Image.merge("RGBA", [Image.new("L", (w, h), v) for v in core] + [rays]))
    glow(img, c, w * 0.1, (255, 255, 255), 255)
    return img


def round_button(kind, state):
    w, h = CLOSE[2], CLOSE[3]
    fills = {
        "normal": ((255, 255, 255), 30, (210, 214, 228)),
        "over": ((214, 64, 52) if kind == "close" else (86, 110, 160), 255, (255, 255, 255)),
        "down": ((150, 36, 30) if kind == "close" else (50, 66, 104), 255, (220, 220, 220)),
        "disable": ((90, 90, 90), 60, (120, 120, 120)),
    }
    colour, alpha, glyph = fills[state]
    img = Image.new("RGBA", (w, h), colour + (0,))
    circle = smooth_mask((w, h), lambda d, s: d.ellipse([s, s, (w - 1) * s - 1, (h - 1) * s - 1], fill=255))
    img.putalpha(circle.point(lambda v: v * alpha // 255))
    ring = smooth_mask((w, h), lambda d, s: d.ellipse([s, s, (w - 1) * s - 1, (h - 1) * s - 1],
                                                      outline=255, width=s))
    img.alpha_composite(Image.merge("RGBA", [Image.new("L", (w, h), c) for c in (200, 170, 110)] +
                                    [ring.point(lambda v: v * 150 // 255)]))
    off = 1 if state == "down" else 0
    if kind == "close":
        mark = smooth_mask((w, h), lambda d, s: [
            d.line([((9 + off) * s, (9 + off) * s), ((17 + off) * s, (17 + off) * s)], fill=255, width=2 * s),
            d.line([((17 + off) * s, (9 + off) * s), ((9 + off) * s, (17 + off) * s)], fill=255, width=2 * s)])
    else:
        mark = smooth_mask((w, h), lambda d, s: d.line([((8 + off) * s, (16 + off) * s),
                                                        ((18 + off) * s, (16 + off) * s)], fill=255, width=2 * s))
    img.alpha_composite(Image.merge("RGBA", [Image.new("L", (w, h), c) for c in glyph] + [mark]))
    return img


def pill_button(size, label, state, text_size=12):
    w, h = size
    styles = {
        "normal": ((20, 26, 44), 170, (180, 150, 96), 140, (226, 206, 160)),
        "over": ((118, 84, 34), 235, GOLD_LIGHT, 255, (255, 248, 228)),
        "down": (GOLD, 255, (255, 236, 190), 255, (36, 24, 8)),
        "disable": ((20, 24, 32), 120, (90, 90, 96), 110, (120, 120, 128)),
    }
    fill, fill_alpha, edge, edge_alpha, text = styles[state]
    img = Image.new("RGBA", (w, h), fill + (0,))
    body = smooth_mask((w, h), lambda d, s: d.rounded_rectangle([0, 0, w * s - 1, h * s - 1],
                                                                 radius=h * s // 2, fill=255))
    if state == "down":
        img = vertical_gradient((w, h), [(0, GOLD_LIGHT), (1, (190, 130, 50))]).convert("RGBA")
    img.putalpha(body.point(lambda v: v * fill_alpha // 255))
    ring = smooth_mask((w, h), lambda d, s: d.rounded_rectangle([0, 0, w * s - 1, h * s - 1],
                                                                 radius=h * s // 2, outline=255, width=s))
    img.alpha_composite(Image.merge("RGBA", [Image.new("L", (w, h), c) for c in edge] +
                                    [ring.point(lambda v: v * edge_alpha // 255)]))
    off = 1 if state == "down" else 0
    d = ImageDraw.Draw(img)
    d.text((w / 2 + off, h / 2 + off), label, font=font("DejaVuSans-Bold.ttf", text_size), fill=text + (255,),
           anchor="mm")
    return img


def age_badge():
    w, h = AGE
    img = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    shield = smooth_mask((w, h), lambda d, s: d.polygon(
        [(w * 0.5 * s, 2 * s), ((w - 4) * s, h * 0.18 * s), ((w - 6) * s, h * 0.6 * s),
         (w * 0.5 * s, (h - 2) * s), (6 * s, h * 0.6 * s), (4 * s, h * 0.18 * s)], fill=255))
    body = vertical_gradient((w, h), [(0, (60, 150, 90)), (1, (24, 80, 48))]).convert("RGBA")
    body.putalpha(shield)
    img.alpha_composite(body)
    edge = shield.filter(ImageFilter.FIND_EDGES).point(lambda v: min(255, v * 3))
    img.alpha_composite(Image.merge("RGBA", [Image.new("L", (w, h), c) for c in (220, 240, 220)] + [edge]))
    d = ImageDraw.Draw(img)
    d.text((w / 2, h * 0.44), "16+", font=font("DejaVuSans-Bold.ttf", 20), fill=(255, 255, 255, 255), anchor="mm")
    d.text((w / 2, h * 0.72), "AGE", font=font("DejaVuSans-Bold.ttf", 9), fill=(210, 240, 210, 255), anchor="mm")
    return img


def loading_background():
    img = landscape((LOADING_W, LOADING_H), 23, (int(LOADING_W * 0.2), int(LOADING_H * 0.2)),
                    int(LOADING_H * 0.58), cottage_at=LOADING_W * 0.64)
    title_text(img, (LOADING_W // 2, int(LOADING_H * 0.3)), "FAR HOLLOW", 84, anchor="mm")
    text_shadowed(img, (LOADING_W // 2, int(LOADING_H * 0.3) + 66), "the lanterns are being lit",
                  font("DejaVuSerif-Italic.ttf", 20), (214, 220, 236), anchor="mm")
    # Fade every edge into the black around the picture.
    fade = Image.new("L", (LOADING_W, LOADING_H), 0)
    ImageDraw.Draw(fade).rectangle([0, 0, LOADING_W, LOADING_H], outline=255, width=70)
    fade = fade.filter(ImageFilter.GaussianBlur(60))
    bottom = vertical_gradient((LOADING_W, LOADING_H), [(0, (0, 0, 0)), (0.7, (0, 0, 0)), (1, (255, 255, 255))])
    fade = ImageChops.lighter(fade, bottom.convert("L"))
    img.alpha_composite(Image.merge("RGBA", [Image.new("L", (LOADING_W, LOADING_H), 0)] * 3 + [fade]))
    return img


def track(size, alpha=200):
    w, h = size
    img = Image.new("RGBA", (w, h), (6, 8, 14, 0))
    img.putalpha(smooth_mask((w, h), lambda d, s: d.rounded_rectangle([0, 0, w * s - 1, h * s - 1],
                                                                      radius=h * s // 2, fill=alpha)))
    ring = smooth_mask((w, h), lambda d, s: d.rounded_rectangle([0, 0, w * s - 1, h * s - 1],
                                                                 radius=h * s // 2, outline=255, width=s))
    img.alpha_composite(Image.merge("RGBA", [Image.new("L", (w, h), c) for c in (150, 120, 70)] +
                                    [ring.point(lambda v: v * 170 // 255)]))
    return img


def pictures():
    """File name -> function drawing the picture."""
    out = {
        "bg.bmp": background,
        "progress.bmp": lambda: bar_image(TRACK[2:], GOLD_LIGHT, (200, 120, 40)),
        "progress_star.bmp": lambda: star_image((32, 32)),
        "sub_progress.bmp": lambda: bar_image((TRACK[2], 4), (160, 200, 255), (80, 120, 200)),
        "loading_bg.bmp": loading_background,
        "loading_progress_bg.bmp": lambda: track(BAR_BG),
        "loading_progress.bmp": lambda: bar_image(BAR, GOLD_LIGHT, (200, 120, 40)),
        "loading_progress_star.bmp": lambda: star_image((36, 36)),
        "loading_sub_progress_bg.bmp": lambda: track(SUB_BG, 170),
        "loading_sub_progress.bmp": lambda: bar_image(SUB, (190, 220, 255), (90, 130, 210)),
        "loading_sub_progress_star.bmp": lambda: star_image((20, 20), halo=(150, 190, 255)),
        "loading_age_button.bmp": age_badge,
    }
    for kind in ("close", "minimize"):
        for state in ("normal", "over", "down") + (("disable",) if kind == "close" else ()):
            out["%s_%s.bmp" % (kind, state)] = lambda k=kind, s=state: round_button(k, s)
    for prefix, label, _ in LINKS:
        for state in ("normal", "over", "down"):
            out["%s_%s.bmp" % (prefix, state)] = lambda l=label, s=state: pill_button(LINK_SIZE, l, s)
    # Clean cache throws the whole store away; Repair files checks it and
    # fetches only what is missing or damaged.
    for state in ("normal", "over", "down"):
        out["clean_%s.bmp" % state] = lambda s=state: pill_button(CLEAN[2:], "Clean cache", s, 13)
    for state in ("normal", "over", "down", "disable"):
        out["repair_%s.bmp" % state] = lambda s=state: pill_button(REPAIR[2:], "Repair files", s, 13)
    return out


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if sys.argv[1] == "--list":
        print("\n".join(sorted(pictures())))
        return
    if Image is None:
        sys.exit("make_skin.py: Pillow is missing (Debian package python3-pil)")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, draw in sorted(pictures().items()):
        write_bmp(os.path.join(out, name), draw())


if __name__ == "__main__":
    main()
