#!/usr/bin/python3
"""Draws the Kestrelon launcher's artwork and the demo's news pictures.

From the repository root:

    /usr/bin/python3 resources/art/make_artwork.py [--preview PATH]

Needs only Pillow with WebP support and the DejaVu fonts (Debian packages
python3-pil and fonts-dejavu-core). Everything is drawn from fixed numbers and
fixed random seeds, so two runs write byte-identical files.
"""

import argparse
import functools
import math
import os
import random

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.normpath(os.path.join(HERE, '..', 'demo'))
FONT_DIR = '/usr/share/fonts/truetype/dejavu'

# Shapes are drawn this many times larger and averaged down, which gives
# every edge the same soft anti-aliasing.
SS = 4

# Palette.
INK = (6, 8, 13)
NAVY_HI = (27, 37, 58)
NAVY = (16, 22, 36)
NAVY_LO = (9, 12, 19)
GOLD_HI = (255, 231, 160)
GOLD = (214, 168, 84)
BRONZE = (150, 104, 48)
BRONZE_LO = (82, 54, 26)
EMBER = (255, 132, 36)
LINK_TEXT = (200, 190, 168)

# Window positions the pictures must line up with.
PANEL = (395, 30, 1065, 595)   # its top edge hides under the header
HEADER = (248, 24, 1212, 70)
CLOSE_AT = (1176, 40)
LINK_BAR_AT = (417, 38)
LINK_CAP_TOP, LINK_CAP_H = 6, 9   # in link-bar rows; shared by every label
LINKS = [  # name, text, box (x, y, w, h) in link-bar coordinates
    ('website', 'WEBSITE', (0, 0, 54, 17)),
    ('register', 'REGISTER', (112, 2, 85, 15)),
    ('community', 'COMMUNITY', (256, 5, 39, 16)),
    ('topup', 'TOP-UP', (353, 3, 50, 14)),
    ('chat', None, (594, 0, 25, 19)),
    ('f', None, (633, 0, 20, 20)),
]
NEWS_CARDS = [(419, 176), (629, 176), (839, 176)]
NEWS_PICTURE_AT = (7, 8)
PLAY_AT = (624, 500)
PLATE = (18, 18, 194, 55)          # the Play button's clickable plate
REPAIR_AT = (938, 516)
REPAIR_SIZE = (116, 42)
REPAIR_PLATE = (10, 8, 106, 34)    # the Repair button's clickable plate
TRACKS = [(409, 493), (409, 503)]


# ---------------------------------------------------------------- colours

def rgba(c):
    return tuple(c) if len(c) == 4 else tuple(c) + (255,)


def mix(a, b, t):
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def ramp(stops, t):
    """Colour at t along stops [(t, colour), ...]."""
    t = min(max(t, 0.0), 1.0)
    for (t0, c0), (t1, c1) in zip(stops, stops[1:]):
        if t <= t1:
            return mix(rgba(c0), rgba(c1), 0.0 if t1 == t0 else (t - t0) / (t1 - t0))
    return rgba(stops[-1][1])


def lut_image(grey, stops):
    """Maps an L image through a colour ramp (0 -> first stop, 255 -> last)."""
    table = [ramp(stops, v / 255) for v in range(256)]
    bands = [grey.point([c[i] for c in table]) for i in range(4)]
    return Image.merge('RGBA', bands)


@functools.lru_cache(maxsize=None)
def unit_disc():
    """512 x 512 distance field: 0 at the centre, 255 at radius 256."""
    im = Image.new('L', (512, 512))
    im.putdata([min(255, round(math.hypot(x - 255.5, y - 255.5) * 255 / 256))
                for y in range(512) for x in range(512)])
    return im


def scale_alpha(mask, k):
    return mask.point([min(255, round(v * k)) for v in range(256)])


def shifted(mask, dx, dy):
    out = Image.new('L', mask.size, 0)
    out.paste(mask, (dx, dy))
    return out


def font(name, px):
    return ImageFont.truetype(os.path.join(FONT_DIR, name), round(px))


SERIF_BOLD = 'DejaVuSerif-Bold.ttf'
SANS_BOLD = 'DejaVuSans-Bold.ttf'
COND_BOLD = 'DejaVuSansCondensed-Bold.ttf'


# ---------------------------------------------------------------- geometry

def bezier(p0, p1, p2, p3, n=24):
    pts = []
    for i in range(n + 1):
        t = i / n
        u = 1 - t
        pts.append((u * u * u * p0[0] + 3 * u * u * t * p1[0] + 3 * u * t * t * p2[0] + t * t * t * p3[0],
                    u * u * u * p0[1] + 3 * u * u * t * p1[1] + 3 * u * t * t * p2[1] + t * t * t * p3[1]))
    return pts


def path(start, *curves, n=24):
    """Joins cubic curves; each curve is (c1, c2, end), a plain point is a line."""
    pts = [start]
    for c in curves:
        if len(c) == 3 and isinstance(c[0], tuple):
            pts += bezier(pts[-1], c[0], c[1], c[2], n)[1:]
        else:
            pts.append(c)
    return pts


def mirror(pts, axis):
    return [(2 * axis - x, y) for x, y in pts]


def leaf(base, angle_deg, length, width, power=2.2, n=28):
    """A feather or leaf: a pointed oval from base along angle."""
    a = math.radians(angle_deg)
    ux, uy = math.cos(a), math.sin(a)
    vx, vy = -uy, ux
    pts = []
    for i in range(n):
        s = 2 * math.pi * i / n
        c, d = math.cos(s), math.sin(s)
        along = (1 - c) / 2 * length
        # a sharper tip than a plain ellipse
        across = math.copysign(abs(d) ** (2 / power), d) * width / 2 * (1 - 0.35 * (along / length))
        pts.append((base[0] + ux * along + vx * across, base[1] + uy * along + vy * across))
    return pts


# ---------------------------------------------------------------- canvas

class Fill:
    """A fill that draws only the box (in canvas pixels) it is asked for."""

    def __init__(self, make):
        self.make = make


class Canvas:
    """An RGBA picture drawn SS times larger in its own window coordinates."""

    def __init__(self, w, h, origin=(0, 0), bg=(0, 0, 0, 0), ss=SS):
        self.w, self.h, self.ss = w, h, ss
        self.ox, self.oy = origin
        self.im = Image.new('RGBA', (w * ss, h * ss), bg)

    @property
    def size(self):
        return self.im.size

    def p(self, x, y):
        return ((x - self.ox) * self.ss, (y - self.oy) * self.ss)

    def ps(self, pts):
        return [self.p(x, y) for x, y in pts]

    # masks (L images, 255 inside)
    def blank(self):
        return Image.new('L', self.size, 0)

    def poly(self, pts):
        m = self.blank()
        ImageDraw.Draw(m).polygon(self.ps(pts), fill=255)
        return m

    def ellipse(self, cx, cy, rx, ry=None):
        ry = rx if ry is None else ry
        m = self.blank()
        ImageDraw.Draw(m).ellipse([self.p(cx - rx, cy - ry), self.p(cx + rx, cy + ry)], fill=255)
        return m

    def rect(self, x0, y0, x1, y1, r=0):
        m = self.blank()
        box = [self.p(x0, y0), (self.p(x1, y1)[0] - 1, self.p(x1, y1)[1] - 1)]
        if r:
            ImageDraw.Draw(m).rounded_rectangle(box, radius=r * self.ss, fill=255)
        else:
            ImageDraw.Draw(m).rectangle(box, fill=255)
        return m

    def stroke(self, pts, width, closed=False):
        m = self.blank()
        d = ImageDraw.Draw(m)
        sp = self.ps(pts + pts[:1] if closed else pts)
        w = max(1, round(width * self.ss))
        d.line(sp, fill=255, width=w, joint='curve')
        if not closed:
            r = w / 2
            for x, y in (sp[0], sp[-1]):
                d.ellipse([x - r, y - r, x + r, y + r], fill=255)
        return m

    def outline(self, pts, width):
        return self.stroke(pts, width, closed=True)

    def text(self, s, x, y, px, name, anchor='ms', tracking=0.0, stroke=0):
        """Text mask; tracking is extra space between letters in px."""
        f = font(name, px * self.ss)
        widths = [f.getlength(ch) for ch in s]
        total = sum(widths) + tracking * self.ss * (len(s) - 1)
        sx, sy = self.p(x, y)
        if anchor[0] == 'm':
            sx -= total / 2
        elif anchor[0] == 'r':
            sx -= total
        m = self.blank()
        d = ImageDraw.Draw(m)
        for ch, w in zip(s, widths):
            d.text((sx, sy), ch, font=f, fill=255, anchor='l' + anchor[1],
                   stroke_width=round(stroke * self.ss), stroke_fill=255)
            sx += w + tracking * self.ss
        return m

    # fills: gradients are made only for the part a mask covers
    def vgrad(self, y0, y1, stops):
        col = Image.new('RGBA', (1, self.size[1]))
        col.putdata([ramp(stops, ((i + 0.5) / self.ss + self.oy - y0) / (y1 - y0))
                     for i in range(self.size[1])])
        return Fill(lambda b: col.crop((0, b[1], 1, b[3])).resize((b[2] - b[0], b[3] - b[1]), Image.NEAREST))

    def hgrad(self, x0, x1, stops):
        row = Image.new('RGBA', (self.size[0], 1))
        row.putdata([ramp(stops, ((i + 0.5) / self.ss + self.ox - x0) / (x1 - x0))
                     for i in range(self.size[0])])
        return Fill(lambda b: row.crop((b[0], 0, b[2], 1)).resize((b[2] - b[0], b[3] - b[1]), Image.NEAREST))

    def rgrad(self, cx, cy, rx, ry, stops):
        w, h = round(2 * rx * self.ss), round(2 * ry * self.ss)
        disc = lut_image(unit_disc().resize((w, h), Image.BILINEAR), stops)
        x, y = self.p(cx - rx, cy - ry)
        x, y = round(x), round(y)

        def region(b):
            out = Image.new('RGBA', (b[2] - b[0], b[3] - b[1]), ramp(stops, 1.0))
            out.paste(disc, (x - b[0], y - b[1]))
            return out
        return Fill(region)

    def halo(self, cx, cy, rx, ry, stops):
        self.paint(self.rect(cx - rx, cy - ry, cx + rx, cy + ry), self.rgrad(cx, cy, rx, ry, stops))

    def full(self):
        return Image.new('L', self.size, 255)

    # painting
    def paint(self, mask, fill, opacity=1.0):
        box = mask.getbbox()
        if not box:
            return mask
        size = (box[2] - box[0], box[3] - box[1])
        layer = fill.make(box) if isinstance(fill, Fill) else Image.new('RGBA', size, rgba(fill))
        alpha = ImageChops.multiply(layer.getchannel('A'), mask.crop(box))
        if opacity != 1.0:
            alpha = scale_alpha(alpha, opacity)
        layer.putalpha(alpha)
        self.im.alpha_composite(layer, dest=box[:2])
        return mask

    def blur(self, mask, radius):
        return mask.filter(ImageFilter.GaussianBlur(radius * self.ss))

    def glow(self, mask, radius, fill, opacity=1.0):
        self.paint(self.blur(mask, radius), fill, opacity)

    def edge(self, mask, dx, dy, soften=0.0):
        """The band of mask that a shift by (dx, dy) px uncovers: a lit or
        shaded rim on the side facing away from the shift."""
        band = ImageChops.subtract(mask, shifted(mask, round(dx * self.ss), round(dy * self.ss)))
        return self.blur(band, soften) if soften else band

    def rim(self, mask, width):
        """An inner band along the whole outline of mask."""
        return ImageChops.multiply(mask, ImageChops.invert(self.blur(mask, width)))

    def place(self, other):
        """Composites another canvas, drawn at the same scale, at its origin."""
        x, y = self.p(other.ox, other.oy)
        self.im.alpha_composite(other.im, dest=(round(x), round(y)))

    def result(self):
        return self.im.resize((self.w, self.h), Image.BOX)


def shade_round(cv, mask, x0, x1, depth=120):
    """Darkens both sides of a part so it reads as rounded."""
    cv.paint(mask, cv.hgrad(x0, x1, [(0, (0, 0, 0, depth)), (0.35, (0, 0, 0, 0)),
                                     (0.65, (0, 0, 0, 0)), (1, (0, 0, 0, depth))]))


def tinted(mask, colour):
    layer = Image.new('RGBA', mask.size, rgba(colour))
    layer.putalpha(ImageChops.multiply(mask, Image.new('L', mask.size, rgba(colour)[3])))
    return layer


def save_webp(img, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    img.save(path, 'WEBP', lossless=True, quality=100, method=6)


# ---------------------------------------------------------------- background

STEEL = [(0, (132, 142, 162)), (0.45, (70, 78, 98)), (1, (30, 34, 46))]
STEEL_DARK = [(0, (96, 104, 124)), (0.5, (48, 54, 70)), (1, (22, 25, 34))]
CRIMSON = [(0, (118, 26, 38)), (0.6, (70, 14, 24)), (1, (34, 6, 12))]
GILT = [(0, GOLD_HI), (0.5, GOLD), (1, BRONZE_LO)]


def armour(cv, pts, x0, x1, y0, y1, stops=STEEL, trim=None):
    """A plate: gradient fill, rounded shading, a lit top edge and a dark outline."""
    m = cv.poly(pts)
    cv.paint(m, cv.vgrad(y0, y1, stops))
    shade_round(cv, m, x0, x1)
    cv.paint(cv.edge(m, 0, 2.5, 0.6), (220, 226, 240), 0.45)
    cv.paint(cv.outline(pts, 1.4), INK, 0.85)
    if trim:
        cv.paint(cv.stroke(trim, 1.6), GOLD, 0.9)
    return m


def draw_knight(bg):
    """A knight in a great helm, both hands on a planted greatsword."""
    cv = Canvas(420, 572, origin=(0, 40))
    ax = 215  # the figure's axis
    sil = cv.blank()

    def add(m):
        nonlocal sil
        sil = ImageChops.lighter(sil, m)
        return m

    # warm backlight, kept well inside the picture so it fades to nothing
    cv.halo(ax, 330, 195, 255, [(0, (255, 120, 40, 110)), (0.45, (190, 70, 30, 55)), (1, (90, 30, 20, 0))])
    cv.halo(ax, 588, 180, 18, [(0, (0, 0, 0, 150)), (1, (0, 0, 0, 0))])

    # cape
    cape = path((166, 206), ((118, 300), (72, 470), (48, 574)),
                ((80, 584), (118, 590), (150, 576)), ((180, 590), (200, 592), (222, 580)),
                ((250, 590), (285, 590), (310, 576)), ((340, 588), (366, 584), (384, 570)),
                ((356, 470), (312, 300), (264, 206)))
    m = add(cv.poly(cape))
    cv.paint(m, cv.vgrad(200, 590, CRIMSON))
    shade_round(cv, m, 48, 384, 150)
    for x_top, x_bot in ((185, 110), (200, 160), (232, 262), (248, 330)):
        fold = path((x_top, 240), ((x_top + (x_bot - x_top) * 0.3, 360), (x_bot, 470), (x_bot, 578)))
        cv.paint(cv.stroke(fold, 5), (20, 4, 8), 0.5)
        cv.paint(cv.stroke([(x + 4, y) for x, y in fold], 2), (160, 50, 56), 0.25)

    # horsehair plume rising from the helm and falling behind the shoulder
    plume = path((206, 110), ((196, 80), (160, 64), (124, 74)), ((88, 86), (70, 124), (68, 166)),
                 ((66, 200), (76, 230), (92, 250)), ((96, 214), (104, 176), (122, 146)),
                 ((140, 116), (180, 104), (224, 112)))
    m = add(cv.poly(plume))
    cv.paint(m, cv.vgrad(72, 232, CRIMSON))
    shade_round(cv, m, 90, 224, 90)
    for k in range(6):
        strand = path((208 - k * 3, 108 + k), ((190 - k * 4, 82 + k * 5), (132 - k * 2, 74 + k * 7),
                                                (96 + k * 5, 110 + k * 5)), ((78 + k * 5, 140 + k * 6),
                                                                             (76 + k * 5, 190 + k * 2),
                                                                             (90 + k * 3, 238 - k * 8)))
        cv.paint(cv.stroke(strand, 1.1), (200, 80, 80) if k % 2 else (30, 6, 10), 0.4)

    # legs
    for side in (1, -1):
        def s(pts):
            return pts if side == 1 else mirror(pts, ax)
        add(armour(cv, s([(168, 398), (207, 398), (202, 470), (172, 470)]), 160, 215, 398, 470))
        add(armour(cv, s([(172, 488), (204, 488), (200, 566), (178, 566)]), 165, 210, 488, 566))
        add(armour(cv, s([(176, 562), (204, 562), (207, 588), (150, 590), (152, 578)]),
                   150, 210, 562, 590, STEEL_DARK))
        m = add(cv.ellipse(*((188, 478) if side == 1 else (2 * ax - 188, 478)), 18, 14))
        cv.paint(m, cv.vgrad(464, 492, STEEL))
        cv.paint(cv.edge(m, 0, 2.5, 0.6), (230, 230, 240), 0.5)
        cv.paint(cv.rim(m, 1.2), INK, 0.7)

    # tassets over the hips
    for i, y in enumerate((436, 420, 404, 388)):
        w = 58 - i * 4
        add(armour(cv, [(ax - w, y - 16), (ax + w, y - 16), (ax + w + 8, y + 8), (ax - w - 8, y + 8)],
                   ax - w - 8, ax + w + 8, y - 16, y + 8, STEEL_DARK,
                   trim=[(ax - w - 7, y + 6), (ax + w + 7, y + 6)]))

    # breastplate, belt and gorget
    chest = [(158, 212), (272, 212), (284, 262), (268, 348), (250, 384), (180, 384), (162, 348), (146, 262)]
    m = add(armour(cv, chest, 146, 284, 212, 384))
    cv.paint(cv.stroke([(ax, 222), (ax, 376)], 2), (200, 206, 222), 0.35)
    cv.paint(cv.stroke(path((168, 300), ((190, 318), (240, 318), (262, 300))), 1.4), INK, 0.6)
    add(armour(cv, [(176, 370), (254, 370), (256, 386), (174, 386)], 174, 256, 370, 386,
               [(0, (70, 48, 30)), (1, (30, 20, 14))]))
    cv.paint(cv.rect(206, 370, 224, 386, 3), cv.vgrad(370, 386, GILT))
    add(armour(cv, [(190, 184), (240, 184), (248, 214), (182, 214)], 182, 248, 184, 214, STEEL_DARK))

    # arms and pauldrons
    for side in (1, -1):
        def s(pts):
            return pts if side == 1 else mirror(pts, ax)
        add(armour(cv, s([(126, 252), (162, 252), (168, 312), (136, 316)]), 120, 170, 252, 316))
        add(armour(cv, s([(138, 304), (168, 300), (212, 336), (204, 366), (184, 362)]),
                   136, 212, 300, 366, STEEL_DARK))
        ex, ey = (151, 310) if side == 1 else (2 * ax - 151, 310)
        m = add(cv.ellipse(ex, ey, 15, 13))
        cv.paint(m, cv.vgrad(ey - 13, ey + 13, STEEL))
        cv.paint(cv.rim(m, 1.2), INK, 0.7)
        for k, (cx, cy, rx, ry) in enumerate(((140, 262, 30, 16), (146, 246, 37, 20), (158, 226, 44, 28))):
            if side == -1:
                cx = 2 * ax - cx
            m = add(cv.ellipse(cx, cy, rx, ry))
            cv.paint(m, cv.vgrad(cy - ry, cy + ry, STEEL))
            shade_round(cv, m, cx - rx, cx + rx, 90)
            cv.paint(cv.edge(m, 0, 3, 0.8), (230, 232, 245), 0.5)
            band = ImageChops.multiply(cv.rim(m, 1.3), cv.rect(cx - rx - 2, cy, cx + rx + 2, cy + ry + 2))
            cv.paint(band, GOLD, 0.9)

    # greatsword, planted point down in front of the legs
    blade = [(205, 390), (225, 390), (223, 560), (215, 592), (207, 560)]
    m = add(cv.poly(blade))
    cv.paint(m, cv.vgrad(390, 592, [(0, (214, 222, 236)), (0.6, (138, 148, 168)), (1, (86, 94, 112))]))
    cv.paint(m, cv.hgrad(205, 225, [(0, (0, 0, 0, 0)), (0.5, (0, 0, 0, 0)), (0.52, (0, 0, 0, 80)),
                                    (1, (0, 0, 0, 80))]))
    cv.paint(cv.stroke([(ax, 396), (ax, 548)], 1.2), (40, 44, 56), 0.7)
    cv.paint(cv.outline(blade, 1.2), INK, 0.8)
    guard = [(156, 375), (274, 375), (280, 383), (274, 391), (156, 391), (150, 383)]
    m = add(cv.poly(guard))
    cv.paint(m, cv.vgrad(375, 391, GILT))
    cv.paint(cv.outline(guard, 1.2), INK, 0.9)
    for gx in (150, 280):
        m = add(cv.ellipse(gx, 383, 6))
        cv.paint(m, cv.vgrad(377, 389, GILT))
        cv.paint(cv.rim(m, 1), INK, 0.8)
    m = add(cv.rect(210, 316, 220, 340))
    cv.paint(m, (52, 34, 22))
    m = add(cv.ellipse(ax, 316, 10))
    cv.paint(m, cv.vgrad(306, 326, GILT))
    cv.paint(cv.rim(m, 1.2), INK, 0.8)
    cv.paint(cv.ellipse(ax, 316, 3.5), (170, 30, 30))

    # gauntlets, one above the other on the grip
    for top in (332, 352):
        fist = [(194, top), (236, top), (241, top + 10), (236, top + 21), (194, top + 21), (189, top + 10)]
        add(armour(cv, fist, 189, 241, top, top + 21))
        for kx in (201, 210, 219, 228):
            knuckle = cv.rect(kx - 3.5, top + 3, kx + 3.5, top + 9, 2)
            cv.paint(knuckle, cv.vgrad(top + 3, top + 9, STEEL))
            cv.paint(cv.rim(knuckle, 0.8), INK, 0.7)

    # great helm with a burning eye slit
    helm = path((184, 192), (184, 136), ((184, 116), (198, 104), (ax, 104)),
                ((232, 104), (246, 116), (246, 136)), (246, 192), (232, 198), (198, 198))
    m = add(cv.poly(helm))
    cv.paint(m, cv.vgrad(104, 198, STEEL))
    shade_round(cv, m, 184, 246, 140)
    cv.paint(cv.edge(m, 0, 3, 0.8), (236, 238, 250), 0.5)
    cv.paint(cv.outline(helm, 1.4), INK, 0.9)
    cv.paint(cv.stroke([(ax, 106), (ax, 196)], 2.2), (190, 196, 212), 0.45)
    cv.paint(cv.stroke([(186, 138), (244, 138)], 1.6), GOLD, 0.8)
    slit = cv.rect(189, 146, 241, 152, 2)
    cv.paint(slit, INK)
    eye = cv.rect(192, 148, 238, 150, 1)
    cv.glow(eye, 4, EMBER, 0.9)
    cv.paint(eye, (255, 190, 90))
    for hx, hy in ((228, 166), (234, 166), (228, 174), (234, 174), (228, 182), (234, 182)):
        cv.paint(cv.ellipse(hx, hy, 1.4), INK, 0.9)

    # backlight catching every outer edge
    cv.paint(scale_alpha(cv.rim(sil, 2.2), 2.2), (255, 170, 90), 0.75)
    cv.paint(scale_alpha(cv.rim(sil, 0.8), 2.0), (255, 214, 150), 0.6)
    bg.place(cv)


def draw_kestrel(bg):
    """A kestrel perched on a crag in front of a pale moon, looking at the panel."""
    cv = Canvas(273, 540, origin=(1040, 72))
    rnd = random.Random(1183)
    sil = cv.blank()

    def add(m):
        nonlocal sil
        sil = ImageChops.lighter(sil, m)
        return m

    # moon and halo, fading out before the picture's right edge
    mx, my, mr = 1182, 250, 92
    cv.halo(mx, my, 124, 124, [(0, (255, 226, 170, 90)), (0.7, (230, 170, 100, 40)), (1, (200, 140, 80, 0))])
    moon = cv.ellipse(mx, my, mr)
    cv.paint(moon, cv.rgrad(mx - 24, my - 26, 120, 120, [(0, (255, 244, 214)), (0.6, (236, 206, 150)),
                                                         (1, (196, 150, 96))]), 0.92)
    for cx, cy, r in ((1152, 214, 15), (1214, 262, 22), (1170, 300, 10), (1210, 206, 8), (1236, 300, 9)):
        cv.paint(cv.ellipse(cx, cy, r), (176, 134, 90), 0.22)
    cv.glow(moon, 3, (255, 230, 180), 0.5)

    cv.halo(1186, 590, 110, 14, [(0, (0, 0, 0, 150)), (1, (0, 0, 0, 0))])

    # the crag
    crag = [(1116, 440), (1132, 430), (1176, 428), (1222, 432), (1248, 444), (1256, 480), (1272, 520),
            (1276, 560), (1270, 588), (1240, 592), (1200, 588), (1160, 594), (1124, 588), (1100, 584),
            (1098, 548), (1106, 500)]
    m = add(cv.poly(crag))
    cv.paint(m, cv.vgrad(428, 592, [(0, (74, 78, 98)), (0.4, (40, 42, 56)), (1, (12, 13, 19))]))
    for facet, k in (([(1130, 430), (1176, 428), (1160, 470), (1118, 470)], 0.18),
                     ([(1222, 432), (1252, 444), (1262, 480), (1236, 520), (1214, 470)], -0.35),
                     ([(1106, 500), (1140, 492), (1150, 560), (1124, 588), (1100, 584), (1098, 548)], -0.25),
                     ([(1236, 520), (1272, 520), (1276, 560), (1262, 572)], -0.4)):
        cv.paint(cv.poly(facet), (200, 210, 240) if k > 0 else (0, 0, 0), abs(k))
    for crack in ([(1176, 428), (1160, 470), (1168, 520)], [(1214, 470), (1236, 520), (1262, 572)],
                  [(1140, 492), (1150, 560)]):
        cv.paint(cv.stroke(crack, 1.1), INK, 0.6)
    cv.paint(cv.edge(m, 0, 3, 0.6), (230, 220, 200), 0.35)

    # tail and folded wing behind the body
    tail = path((1196, 380), ((1214, 410), (1228, 450), (1240, 488)), ((1236, 496), (1226, 498), (1218, 496)),
                ((1208, 460), (1196, 430), (1180, 404)))
    m = add(cv.poly(tail))
    cv.paint(m, cv.vgrad(380, 498, [(0, (118, 126, 142)), (0.78, (92, 98, 116)), (0.8, (22, 20, 24)),
                                    (0.92, (22, 20, 24)), (0.94, (226, 216, 196)), (1, (206, 196, 176))]))
    cv.paint(cv.outline(tail, 1.2), INK, 0.9)

    # body
    body = path((1136, 226), ((1128, 250), (1124, 290), (1130, 330)), ((1138, 372), (1156, 404), (1182, 410)),
                ((1204, 412), (1216, 390), (1218, 360)), ((1220, 320), (1212, 270), (1196, 232)),
                ((1184, 210), (1150, 208), (1136, 226)))
    m = add(cv.poly(body))
    cv.paint(m, cv.vgrad(220, 410, [(0, (236, 196, 146)), (1, (176, 114, 62))]))
    shade_round(cv, m, 1124, 1220, 110)
    for _ in range(34):
        x = rnd.uniform(1134, 1176)
        y = rnd.uniform(262, 396)
        if m.getpixel(tuple(round(v) for v in cv.p(x, y))):
            cv.paint(cv.poly(leaf((x, y - 4), 88, 8, 3.6)), (80, 44, 24), 0.8)
    cv.paint(cv.outline(body, 1.2), INK, 0.9)

    # legs gripping the crag
    for lx in (1152, 1172):
        cv.paint(cv.stroke([(lx + 1, 400), (lx, 429)], 4.2), cv.hgrad(lx - 2, lx + 2, [(0, (250, 200, 80)),
                                                                                  (1, (190, 130, 30))]))
        for dx in (-7, -2, 4):
            claw = path((lx + dx * 0.5, 428), ((lx + dx, 430), (lx + dx * 1.5, 432), (lx + dx * 1.6, 436)), n=6)
            cv.paint(cv.stroke(claw, 1.8), (232, 176, 52))
            cv.paint(cv.stroke(claw[-2:], 1.2), INK)

    # the folded wing: rufous coverts with black bars, dark primaries to the tips
    wing = path((1180, 236), ((1160, 262), (1156, 300), (1168, 340)), ((1182, 380), (1206, 420), (1234, 470)),
                ((1232, 440), (1228, 400), (1222, 360)), ((1216, 300), (1208, 254), (1180, 236)))
    m = add(cv.poly(wing))
    cv.paint(m, cv.vgrad(236, 470, [(0, (196, 108, 52)), (0.55, (160, 82, 40)), (0.6, (44, 36, 40)),
                                    (1, (26, 22, 28))]))
    for i in range(7):
        t = i / 6
        y = 262 + t * 84
        bar = path((1166 + t * 8, y + 6), ((1180 + t * 6, y), (1198 + t * 4, y - 2), (1214, y - 6)), n=10)
        cv.paint(ImageChops.multiply(cv.stroke(bar, 2.2), m), (48, 26, 18), 0.75)
    for i in range(5):
        x = 1186 + i * 8
        feather = path((x - 10, 340 + i * 6), ((x, 380 + i * 6), (x + 14, 420 + i * 4), (x + 30, 454 + i * 2)),
                       n=12)
        cv.paint(ImageChops.multiply(cv.stroke(feather, 0.9), m), (120, 110, 110), 0.45)
    cv.paint(cv.edge(m, -2.5, 0, 0.5), (255, 214, 150), 0.35)
    cv.paint(cv.outline(wing, 1.2), INK, 0.9)

    # head: blue-grey cap, pale cheek, the dark moustache stripe
    head = path((1134, 212), ((1138, 194), (1152, 184), (1166, 184)), ((1184, 184), (1196, 196), (1198, 214)),
                ((1200, 232), (1192, 244), (1180, 248)), ((1160, 252), (1140, 246), (1134, 230)))
    m = add(cv.poly(head))
    cv.paint(m, cv.vgrad(184, 250, [(0, (136, 148, 170)), (1, (92, 102, 122))]))
    cheek = path((1134, 218), ((1140, 236), (1156, 250), (1176, 248)), ((1168, 236), (1150, 222), (1134, 218)))
    cv.paint(cv.poly(cheek), (240, 230, 208))
    cv.paint(cv.poly(leaf((1150, 214), 96, 24, 7.5)), (36, 30, 34))
    cv.paint(cv.outline(head, 1.2), INK, 0.9)
    beak = path((1137, 204), ((1128, 202), (1118, 208), (1116, 222)), ((1120, 218), (1126, 216), (1136, 220)),
                n=10)
    m = add(cv.poly(beak))
    cv.paint(m, cv.vgrad(202, 222, [(0, (110, 116, 130)), (1, (30, 30, 38))]))
    cv.paint(cv.poly([(1137, 203), (1131, 204), (1130, 214), (1137, 216)]), (236, 184, 64))
    cv.paint(cv.outline(beak, 1), INK, 0.9)
    cv.paint(cv.ellipse(1150, 204, 6.2), (244, 196, 74))
    cv.paint(cv.ellipse(1150, 204, 4.6), (22, 16, 16))
    cv.paint(cv.ellipse(1148.6, 202.6, 1.3), (255, 255, 255))
    cv.paint(cv.stroke(path((1154, 190), ((1162, 188), (1172, 190), (1180, 196)), n=8), 1.4), (200, 210, 226),
             0.45)

    # moonlight catching the outline, but not the foot of the crag
    fade = cv.vgrad(530, 580, [(0, (0, 0, 0, 255)), (1, (0, 0, 0, 0))]).make((0, 0) + cv.size).getchannel('A')
    lit = ImageChops.multiply(scale_alpha(cv.rim(sil, 2.0), 2.2), fade)
    cv.paint(lit, (255, 220, 160), 0.7)
    bg.place(cv)


def draw_panel(cv):
    x0, y0, x1, y1 = PANEL
    outer = cv.rect(x0, y0, x1, y1, 12)
    cv.glow(outer, 5, (0, 0, 0), 0.8)
    cv.paint(outer, cv.vgrad(y0, y1, [(0, GOLD_HI), (0.15, GOLD), (0.6, BRONZE), (1, BRONZE_LO)]))
    cv.paint(cv.rect(x0 + 2, y0 + 2, x1 - 2, y1 - 2, 10), INK)
    body = cv.rect(x0 + 3, y0 + 3, x1 - 3, y1 - 3, 9)
    cv.paint(body, cv.vgrad(y0, y1, [(0, NAVY_HI), (0.3, NAVY), (1, NAVY_LO)]))
    cv.paint(body, cv.rgrad(730, 118, 330, 120, [(0, (90, 110, 160, 60)), (1, (90, 110, 160, 0))]))
    cv.paint(body, cv.rgrad(730, 640, 420, 200, [(0, (0, 0, 0, 70)), (1, (0, 0, 0, 0))]))
    hair = ImageChops.subtract(cv.rect(x0 + 6, y0 + 6, x1 - 6, y1 - 6, 7),
                               cv.rect(x0 + 7, y0 + 7, x1 - 7, y1 - 7, 6))
    cv.paint(hair, GOLD, 0.22)
    # gilt corner brackets
    for cx, cy, dx, dy in ((x0, y0, 1, 1), (x1, y0, -1, 1), (x0, y1, 1, -1), (x1, y1, -1, -1)):
        arm = [(cx + dx * 30, cy + dy * 6), (cx + dx * 6, cy + dy * 6), (cx + dx * 6, cy + dy * 30)]
        cv.paint(cv.stroke(arm, 1.6), GOLD, 0.8)
        d = [(cx + dx * 11, cy + dy * 7), (cx + dx * 15, cy + dy * 11), (cx + dx * 11, cy + dy * 15),
             (cx + dx * 7, cy + dy * 11)]
        cv.paint(cv.poly(d), GOLD, 0.8)


def draw_header(cv):
    """The dark banner that holds the links and the close mark."""
    x0, y0, x1, y1 = HEADER
    yc = (y0 + y1) / 2
    shape = [(x0, yc), (x0 + 16, y0), (x1 - 16, y0), (x1, yc), (x1 - 16, y1), (x0 + 16, y1)]
    m = cv.poly(shape)
    cv.glow(m, 5, (0, 0, 0), 0.7)
    cv.paint(m, cv.vgrad(y0, y1, [(0, (14, 19, 30)), (1, (7, 9, 15))]))
    cv.paint(cv.outline(shape, 1.5), cv.vgrad(y0, y1, [(0, GOLD_HI), (0.5, GOLD), (1, BRONZE)]))
    inner = [(x0 + 7, yc), (x0 + 19, y0 + 4), (x1 - 19, y0 + 4), (x1 - 7, yc), (x1 - 19, y1 - 4),
             (x0 + 19, y1 - 4)]
    cv.paint(cv.outline(inner, 1), GOLD, 0.25)
    # a small gilt lozenge balancing the close mark on the other end
    lx = 2 * 730 - (CLOSE_AT[0] + 7.5)
    d = [(lx, yc - 9), (lx + 9, yc), (lx, yc + 9), (lx - 9, yc)]
    cv.paint(cv.outline(d, 1.5), GOLD, 0.85)
    cv.paint(cv.ellipse(lx, yc, 2.5), GOLD_HI, 0.9)


def draw_title(cv):
    cx, base = 730, 142
    px = 56
    m = cv.text('KESTRELON', cx, base, px, SERIF_BOLD, tracking=5)
    outline = cv.text('KESTRELON', cx, base, px, SERIF_BOLD, tracking=5, stroke=1.6)
    cv.glow(outline, 10, (255, 170, 70), 0.28)
    cv.paint(shifted(outline, 0, 3 * SS), (0, 0, 0), 0.8)
    cv.paint(outline, (40, 24, 10))
    cv.paint(m, cv.vgrad(base - 41, base, [(0, (255, 246, 206)), (0.45, (240, 196, 104)),
                                           (0.55, (206, 146, 58)), (1, (150, 92, 34))]))
    cv.paint(cv.edge(m, 0, 1.5, 0.3), (255, 255, 235), 0.5)
    # flanking rules
    bbox = m.getbbox()
    left, right = bbox[0] / SS + cv.ox, bbox[2] / SS + cv.ox
    mid = base - 20
    for a, b, fade in ((left - 16, 440, True), (right + 16, 1020, False)):
        lo, hi = min(a, b), max(a, b)
        stops = [(0, (*GOLD, 0)), (1, (*GOLD, 230))] if fade else [(0, (*GOLD, 230)), (1, (*GOLD, 0))]
        cv.paint(cv.stroke([(lo, mid), (hi, mid)], 1.2), cv.hgrad(lo, hi, stops))
        d = [(a, mid - 5), (a + 5, mid), (a, mid + 5), (a - 5, mid)]
        cv.paint(cv.poly(d), GOLD, 0.95)
    # a quiet rule above the news cards
    cv.paint(cv.stroke([(560, 163), (900, 163)], 1),
             cv.hgrad(560, 900, [(0, (*GOLD, 0)), (0.5, (*GOLD, 140)), (1, (*GOLD, 0))]))


def close_mask():
    cv = Canvas(15, 15)
    m = ImageChops.lighter(cv.stroke([(3.6, 3.6), (11.4, 11.4)], 1.9), cv.stroke([(11.4, 3.6), (3.6, 11.4)], 1.9))
    return m.resize((15, 15), Image.BOX)


def background():
    cv = Canvas(1313, 612)
    draw_knight(cv)
    draw_kestrel(cv)
    draw_panel(cv)
    draw_header(cv)
    draw_title(cv)
    img = cv.result()
    img.alpha_composite(tinted(close_mask(), (214, 210, 200)), CLOSE_AT)
    return img


def close_hover():
    m = close_mask()
    img = tinted(m.filter(ImageFilter.GaussianBlur(1.6)), EMBER)
    img.alpha_composite(tinted(m.filter(ImageFilter.GaussianBlur(0.7)), (255, 170, 60)))
    img.alpha_composite(tinted(m, (255, 236, 200)))
    return img


# ---------------------------------------------------------------- links

def label_mask(text, box):
    """The label's glyphs in its box: caps from LINK_CAP_TOP, LINK_CAP_H tall,
    squeezed sideways only when the box is too narrow."""
    _, by, bw, bh = box
    big = 200
    f = font(COND_BOLD, big)
    cap = -f.getbbox('H', anchor='ls')[1]
    widths = [f.getlength(ch) for ch in text]
    natural = (sum(widths) + 0.07 * big * (len(text) - 1)) * LINK_CAP_H / cap
    squeeze = min(1.0, (bw - 2) / natural)
    # squeezing thins the upright strokes: smear the glyphs sideways to keep
    # their weight, and space them by as much so they do not run together
    bold = round(big * 0.06 * (1 / squeeze - 1))
    track = 0.07 * big + bold
    im = Image.new('L', (round(sum(widths) + track * len(text) + 2 * big), 2 * big), 0)
    d = ImageDraw.Draw(im)
    x, base = big / 2, 1.5 * big
    for ch, w in zip(text, widths):
        for dx in range(0, bold + 1, 2):
            d.text((x + dx, base), ch, font=f, fill=255, anchor='ls')
        x += w + track
    ink = im.getbbox()
    scale = LINK_CAP_H / cap
    out_w = min(round((ink[2] - ink[0]) * scale), bw - 2 if squeeze < 1 else bw - 4)
    sx = (ink[2] - ink[0]) / out_w
    m_x, m_y = sx, cap / LINK_CAP_H  # one output pixel of margin on every side
    crop = (ink[0] - m_x, base - cap - m_y, ink[2] + m_x, base + m_y)
    glyphs = im.resize((out_w + 2, LINK_CAP_H + 2), Image.LANCZOS, box=crop)
    out = Image.new('L', (bw, bh), 0)
    out.paste(glyphs, ((bw - out_w - 2) // 2, LINK_CAP_TOP - 1 - by))
    return out


def chat_mask():
    cv = Canvas(25, 19)
    bubble = cv.rect(2.5, 2, 22.5, 14.5, 5)
    tail = cv.poly([(6, 12), (11, 13), (4.5, 18)])
    m = ImageChops.lighter(bubble, tail)
    for x in (7.5, 12.5, 17.5):
        m = ImageChops.subtract(m, cv.ellipse(x, 8.3, 1.7))
    return m.resize((25, 19), Image.BOX)


def f_mask():
    cv = Canvas(20, 20)
    m = cv.rect(2, 2, 18, 18, 4)
    m = ImageChops.subtract(m, cv.text('f', 11.2, 18, 15, SANS_BOLD))
    return m.resize((20, 20), Image.BOX)


@functools.lru_cache(maxsize=None)
def link_masks():
    out = {}
    for name, text, box in LINKS:
        if text:
            out[name] = label_mask(text, box)
        else:
            out[name] = chat_mask() if name == 'chat' else f_mask()
    return out


def link_bar():
    bar = Image.new('RGBA', (653, 21), (0, 0, 0, 0))
    masks = link_masks()
    for name, _, (x, y, _, _) in LINKS:
        bar.alpha_composite(tinted(masks[name], (*LINK_TEXT, 235)), (x, y))
    return bar


def link_hover(name):
    m = link_masks()[name]
    img = tinted(m.filter(ImageFilter.GaussianBlur(1.4)), (255, 110, 20, 200))
    grad = Image.new('RGBA', (1, m.size[1]))
    grad.putdata([ramp([(0, (255, 236, 160)), (1, (255, 150, 40))], (y + 0.5 - 5) / 12)
                  for y in range(m.size[1])])
    face = grad.resize(m.size, Image.NEAREST)
    face.putalpha(m)
    img.alpha_composite(face)
    return img


# ---------------------------------------------------------------- play button

PLAY_LOOKS = {
    'disabled': dict(face=[(0, (118, 118, 122)), (0.5, (82, 82, 88)), (1, (52, 52, 58))],
                     rim=(30, 30, 34), text=(168, 168, 172), shadow=(24, 24, 28), glow=None),
    'normal': dict(face=[(0, (255, 184, 82)), (0.5, (236, 118, 28)), (1, (168, 66, 10))],
                   rim=(70, 26, 4), text=(255, 246, 226), shadow=(96, 34, 4), glow=(255, 120, 20, 90)),
    'hover': dict(face=[(0, (255, 214, 120)), (0.5, (255, 150, 46)), (1, (206, 86, 14))],
                  rim=(90, 34, 6), text=(255, 255, 245), shadow=(110, 40, 6), glow=(255, 140, 30, 230)),
}


def play_button(look):
    st = PLAY_LOOKS[look]
    cv = Canvas(212, 67)
    x0, y0, x1, y1 = PLATE
    plate = cv.rect(x0, y0, x1, y1, 7)
    cv.paint(shifted(cv.blur(plate, 2.5), 0, 2 * SS), (0, 0, 0), 0.75)
    if st['glow']:
        cv.glow(plate, 4.5, st['glow'])
    cv.paint(plate, st['rim'])
    face = cv.rect(x0 + 1, y0 + 1, x1 - 1, y1 - 1, 6)
    cv.paint(face, cv.vgrad(y0, y1, st['face']))
    cv.paint(cv.edge(face, 0, 1.2), (255, 255, 255), 0.45)
    cv.paint(cv.edge(face, 0, -1.2), (0, 0, 0), 0.3)
    inset = ImageChops.subtract(cv.rect(x0 + 3, y0 + 3, x1 - 3, y1 - 3, 4), cv.rect(x0 + 4, y0 + 4, x1 - 4, y1 - 4, 3))
    cv.paint(inset, (255, 255, 255), 0.18)
    cy = (y0 + y1) / 2
    for dx in (-1, 1):
        dxc = (x0 + x1) / 2 + dx * 62
        d = [(dxc, cy - 4), (dxc + 4, cy), (dxc, cy + 4), (dxc - 4, cy)]
        cv.paint(cv.poly(d), st['text'], 0.6)
    word = cv.text('PLAY', (x0 + x1) / 2, cy + 7.5, 21, SERIF_BOLD, tracking=3)
    cv.paint(shifted(cv.text('PLAY', (x0 + x1) / 2, cy + 7.5, 21, SERIF_BOLD, tracking=3, stroke=0.8), 0, SS),
             st['shadow'], 0.8)
    cv.paint(word, st['text'])
    img = cv.result()
    # the top margin overlaps the progress bars
    img.paste((0, 0, 0, 0), (0, 0, 212, 13))
    return img


# ---------------------------------------------------------------- repair button

# A quieter sibling of Play: a dark plate with a gilt rim, its word in the
# link labels' colour; the hover lights it as a link lights, the disabled look
# is the grey of the Play button's.
REPAIR_LOOKS = {
    'disabled': dict(face=[(0, (40, 42, 48)), (1, (24, 25, 30))], rim=[(0, (92, 92, 98)), (1, (52, 52, 58))],
                     text=(118, 118, 124), glow=None),
    'normal': dict(face=[(0, NAVY_HI), (1, NAVY_LO)], rim=[(0, GOLD), (1, BRONZE_LO)], text=LINK_TEXT, glow=None),
    'hover': dict(face=[(0, (44, 54, 80)), (1, (16, 20, 32))], rim=[(0, GOLD_HI), (1, BRONZE)],
                  text=(255, 220, 150), glow=(255, 120, 20, 150)),
}


def repair_button(look):
    st = REPAIR_LOOKS[look]
    cv = Canvas(*REPAIR_SIZE)
    x0, y0, x1, y1 = REPAIR_PLATE
    plate = cv.rect(x0, y0, x1, y1, 5)
    cv.paint(shifted(cv.blur(plate, 2.0), 0, 2 * SS), (0, 0, 0), 0.7)
    if st['glow']:
        cv.glow(plate, 3.5, st['glow'])
    cv.paint(plate, cv.vgrad(y0, y1, st['rim']))
    face = cv.rect(x0 + 1, y0 + 1, x1 - 1, y1 - 1, 4)
    cv.paint(face, cv.vgrad(y0, y1, st['face']))
    cv.paint(cv.edge(face, 0, 1.0), (255, 255, 255), 0.18)
    word = cv.text('REPAIR', (x0 + x1) / 2, (y0 + y1) / 2 + 4.5, 12, SERIF_BOLD, tracking=2)
    cv.paint(shifted(word, 0, SS), (0, 0, 0), 0.7)
    cv.paint(word, st['text'])
    return cv.result()


# ---------------------------------------------------------------- progress

def progress_track():
    img = Image.new('RGBA', (643, 6))
    px = img.load()
    inside = [(4, 5, 8), (8, 10, 15), (10, 13, 19), (13, 16, 23)]
    for x in range(643):
        for y in range(6):
            edge_x = x in (0, 642)
            if y == 0:
                c = (58, 50, 38)
            elif y == 5:
                c = (104, 86, 58)
            elif edge_x:
                c = (80, 68, 48)
            else:
                c = inside[y - 1]
            a = 150 if edge_x and y in (0, 5) else 255
            px[x, y] = (*c, a)
    return img


def progress_fill():
    img = Image.new('RGBA', (641, 4))
    px = img.load()
    stops = [(0, (214, 74, 8)), (0.55, (250, 140, 26)), (1, (255, 206, 84))]
    shade = [(1.25, 40), (1.05, 0), (0.92, 0), (0.7, 0)]
    for x in range(641):
        c = ramp(stops, x / 640)
        for y in range(4):
            k, add = shade[y]
            px[x, y] = tuple(min(255, round(v * k + add)) for v in c[:3]) + (255,)
    # softened corners round the bar's end at full progress (and keep the
    # file RGBA: an all-opaque picture would be stored without alpha)
    for y in (0, 3):
        px[640, y] = px[640, y][:3] + (170,)
    return img


# ---------------------------------------------------------------- news card

def news_panel():
    cv = Canvas(203, 263)
    card = cv.rect(0, 0, 203, 263, 7)
    cv.paint(card, cv.vgrad(0, 263, [(0, GOLD), (0.5, BRONZE), (1, BRONZE_LO)]))
    inner = cv.rect(1, 1, 202, 262, 6)
    cv.paint(inner, cv.vgrad(0, 263, [(0, (22, 30, 48)), (0.5, (15, 20, 33)), (1, (11, 14, 23))]))
    hair = ImageChops.subtract(cv.rect(3, 3, 200, 260, 5), cv.rect(4, 4, 199, 259, 4))
    cv.paint(hair, GOLD, 0.14)
    # the news picture's frame: shadow, then a gilt line just outside it
    cv.paint(shifted(cv.blur(cv.rect(6, 7, 197, 121), 1.2), SS, SS), (0, 0, 0), 0.8)
    cv.paint(cv.rect(6, 7, 197, 121), cv.vgrad(7, 121, [(0, (190, 150, 84)), (1, (110, 76, 36))]))
    cv.paint(cv.rect(7, 8, 196, 120), (8, 10, 16))
    # separator above the date and type
    cv.paint(cv.rect(12, 234, 191, 235),
             cv.hgrad(12, 191, [(0, (*GOLD, 0)), (0.5, (*GOLD, 150)), (1, (*GOLD, 0))]))
    cv.paint(cv.poly([(101.5, 231.5), (104.5, 234.5), (101.5, 237.5), (98.5, 234.5)]), GOLD, 0.8)
    return cv.result()


# ---------------------------------------------------------------- news pictures

def stars(cv, rnd, count, y_max, colour=(255, 244, 220)):
    for _ in range(count):
        x, y = rnd.uniform(0, cv.w), rnd.uniform(0, y_max)
        cv.paint(cv.ellipse(x, y, rnd.uniform(0.3, 0.8)), colour, rnd.uniform(0.4, 0.9))


def news_harbour():
    """A harbour at dusk: lighthouse, moored ship, town lights on the water."""
    rnd = random.Random(1)
    cv = Canvas(189, 112, bg=(0, 0, 0, 255))
    full = cv.full()
    cv.paint(full, cv.vgrad(0, 72, [(0, (34, 30, 70)), (0.5, (150, 70, 90)), (0.85, (246, 140, 70)),
                                    (1, (255, 196, 110))]))
    stars(cv, rnd, 14, 26)
    cv.paint(full, cv.rgrad(120, 60, 60, 30, [(0, (255, 220, 150, 200)), (1, (255, 180, 90, 0))]))
    cv.paint(cv.ellipse(120, 57, 10), (255, 232, 170))
    hills = path((0, 62), ((30, 52), (50, 58), (80, 60)), ((110, 62), (140, 54), (189, 60)), (189, 74), (0, 74))
    cv.paint(cv.poly(hills), (70, 40, 70))
    sea = cv.rect(0, 70, 189, 112)
    cv.paint(sea, cv.vgrad(70, 112, [(0, (140, 80, 90)), (0.4, (44, 40, 76)), (1, (14, 16, 36))]))
    for i in range(16):
        y = 72 + i * 2.4
        w = 14 - i * 0.6
        cv.paint(cv.stroke([(120 - w + rnd.uniform(-2, 2), y), (120 + w + rnd.uniform(-2, 2), y)], 0.7),
                 (255, 214, 140), 0.8 - i * 0.04)
    # town and quay on the left
    town = [(0, 74), (0, 52), (8, 52), (8, 46), (14, 40), (20, 46), (20, 54), (30, 54), (30, 44), (38, 44),
            (38, 58), (50, 58), (50, 50), (58, 50), (58, 64), (66, 64), (66, 74)]
    cv.paint(cv.poly(town), (24, 18, 34))
    for wx, wy in ((4, 58), (12, 50), (16, 60), (34, 50), (44, 62), (54, 56), (26, 64)):
        cv.paint(cv.rect(wx, wy, wx + 2, wy + 2), (255, 200, 110))
        cv.paint(cv.stroke([(wx + 1, 76 + (wy - 40) * 0.4), (wx + 1, 84 + (wy - 40) * 0.5)], 0.8),
                 (255, 200, 110), 0.5)
    cv.paint(cv.rect(0, 72, 80, 76), (20, 14, 26))
    # lighthouse on a rock
    cv.paint(cv.poly([(160, 74), (168, 58), (182, 60), (189, 74)]), (22, 18, 30))
    cv.paint(cv.poly([(170, 60), (180, 60), (178, 26), (172, 26)]), (230, 220, 210))
    for by in (34, 46):
        cv.paint(cv.poly([(171.5, by), (178.5, by), (178.8, by + 5), (171.2, by + 5)]), (170, 50, 50))
    cv.paint(cv.rect(170, 20, 180, 27), (40, 34, 46))
    beam = cv.poly([(175, 22), (110, 6), (110, 30)])
    cv.paint(beam, cv.hgrad(110, 175, [(0, (255, 240, 180, 0)), (1, (255, 240, 180, 150))]))
    cv.glow(cv.ellipse(175, 23, 3), 3, (255, 230, 150))
    cv.paint(cv.ellipse(175, 23, 2.4), (255, 250, 220))
    # a moored ship
    hull = path((76, 84), (124, 84), ((120, 92), (112, 95), (104, 95)), (90, 95), ((84, 95), (78, 90), (76, 84)))
    cv.paint(cv.poly(hull), (18, 14, 24))
    cv.paint(cv.rect(99, 36, 100.5, 84), (18, 14, 24))
    cv.paint(cv.rect(88, 48, 89.5, 84), (18, 14, 24))
    cv.paint(cv.poly([(100.5, 40), (118, 74), (100.5, 76)]), (236, 214, 180), 0.95)
    cv.paint(cv.poly([(89.5, 52), (80, 78), (89.5, 78)]), (220, 196, 164), 0.95)
    cv.paint(cv.poly([(100.5, 36), (108, 38), (100.5, 40)]), (200, 60, 50))
    cv.paint(cv.rect(76, 96, 124, 104), (14, 16, 34), 0.5)
    return cv.result().convert('RGB')


def news_mountains():
    """A winged drake gliding over moonlit peaks."""
    rnd = random.Random(2)
    cv = Canvas(189, 112, bg=(0, 0, 0, 255))
    full = cv.full()
    cv.paint(full, cv.vgrad(0, 112, [(0, (14, 24, 48)), (0.55, (40, 70, 106)), (1, (110, 140, 160))]))
    stars(cv, rnd, 30, 50)
    cv.paint(full, cv.rgrad(150, 26, 34, 34, [(0, (220, 230, 255, 120)), (1, (200, 220, 255, 0))]))
    cv.paint(cv.ellipse(150, 26, 11), (236, 240, 250))
    cv.paint(cv.ellipse(146, 23, 10), (210, 220, 240), 0.35)
    ranges = [
        ((70, 92, 128), (44, 60, 92), [(0, 70), (20, 52), (34, 62), (58, 36), (80, 60), (104, 46), (130, 64),
                                       (160, 40), (189, 58)]),
        ((44, 58, 88), (26, 34, 56), [(0, 82), (26, 62), (46, 74), (76, 52), (100, 72), (128, 60), (150, 78),
                                      (189, 64)]),
        ((24, 30, 50), (12, 15, 26), [(0, 98), (30, 82), (60, 94), (96, 78), (130, 96), (160, 86), (189, 92)]),
    ]
    for top, bottom, ridge in ranges:
        peak = min(y for _, y in ridge)
        cv.paint(cv.poly(ridge + [(189, 112), (0, 112)]), cv.vgrad(peak, 112, [(0, top), (1, bottom)]))
        # snow on each peak, lit on the moon's side
        for (xa, ya), (xb, yb), (xc, yc) in zip(ridge, ridge[1:], ridge[2:]):
            if yb < ya and yb < yc:
                k = 0.3
                left = (xb + (xa - xb) * k, yb + (ya - yb) * k)
                right = (xb + (xc - xb) * k, yb + (yc - yb) * k)
                low = yb + min(ya - yb, yc - yb) * k
                cap = [(xb, yb), right, (xb + (right[0] - xb) * 0.5, low - 1.5), (xb, low + 1.5),
                       (xb + (left[0] - xb) * 0.5, low - 1), left]
                cv.paint(cv.poly(cap), (226, 232, 246), 0.85)
                cv.paint(cv.poly([(xb, yb), right, (xb + (right[0] - xb) * 0.5, low - 1.5), (xb, low + 1.5)]),
                         (60, 74, 110), 0.5)
        # mist pooling at the foot of the range
        base = max(y for _, y in ridge)
        cv.paint(cv.blur(cv.rect(0, base - 4, 189, base + 4), 3), (150, 170, 200), 0.35)
    # the drake
    cx, cy = 82, 34
    body = path((cx - 30, cy + 4), ((cx - 20, cy - 2), (cx - 6, cy - 2), (cx + 8, cy + 1)),
                ((cx + 20, cy + 3), (cx + 32, cy + 8), (cx + 46, cy + 2)),
                ((cx + 34, cy + 12), (cx + 18, cy + 10), (cx + 6, cy + 8)),
                ((cx - 8, cy + 8), (cx - 20, cy + 8), (cx - 30, cy + 4)))
    wing_a = path((cx - 4, cy + 1), ((cx + 2, cy - 14), (cx + 10, cy - 24), (cx + 22, cy - 30)),
                  ((cx + 18, cy - 20), (cx + 20, cy - 16), (cx + 16, cy - 8)),
                  ((cx + 12, cy - 10), (cx + 10, cy - 6), (cx + 8, cy - 2)))
    wing_b = path((cx - 6, cy + 4), ((cx - 16, cy - 12), (cx - 22, cy - 22), (cx - 14, cy - 34)),
                  ((cx - 10, cy - 24), (cx - 4, cy - 18), (cx + 2, cy - 14)),
                  ((cx + 2, cy - 8), (cx + 2, cy - 2), (cx + 2, cy + 2)))
    head = [(cx - 30, cy + 4), (cx - 36, cy + 1), (cx - 42, cy + 3), (cx - 38, cy + 6), (cx - 30, cy + 7)]
    dark = (10, 14, 26)
    for shape in (wing_b, body, head, wing_a):
        cv.paint(cv.poly(shape), dark)
    cv.paint(cv.stroke([(cx - 14, cy - 34), (cx - 12, cy - 38)], 1), dark)
    cv.paint(cv.ellipse(cx - 35, cy + 3, 0.8), (255, 140, 60))
    return cv.result().convert('RGB')


def news_festival():
    """Lantern festival: strings of lanterns over rooftops, fireworks above."""
    rnd = random.Random(3)
    cv = Canvas(189, 112, bg=(0, 0, 0, 255))
    full = cv.full()
    cv.paint(full, cv.vgrad(0, 112, [(0, (16, 12, 40)), (0.6, (56, 26, 64)), (1, (120, 46, 50))]))
    stars(cv, rnd, 18, 40)
    for fx, fy, r, col in ((40, 22, 16, (255, 120, 160)), (140, 16, 13, (255, 214, 120)),
                           (98, 30, 9, (140, 220, 255))):
        cv.paint(full, cv.rgrad(fx, fy, r * 1.6, r * 1.6, [(0, (*col, 70)), (1, (*col, 0))]))
        for k in range(18):
            a = 2 * math.pi * k / 18 + rnd.uniform(-0.1, 0.1)
            ln = r * rnd.uniform(0.75, 1.0)
            cv.paint(cv.stroke([(fx + math.cos(a) * r * 0.25, fy + math.sin(a) * r * 0.25),
                                (fx + math.cos(a) * ln, fy + math.sin(a) * ln)], 0.6), col, 0.9)
            cv.paint(cv.ellipse(fx + math.cos(a) * ln, fy + math.sin(a) * ln, 0.8), (255, 255, 240), 0.8)
    roofs = [(0, 112), (0, 80), (10, 74), (30, 74), (40, 80), (40, 70), (54, 60), (68, 70), (68, 78),
             (84, 78), (92, 66), (112, 58), (132, 66), (140, 78), (150, 78), (150, 70), (162, 64), (176, 70),
             (176, 76), (189, 76), (189, 112)]
    cv.paint(cv.poly(roofs), (22, 12, 24))
    for wx, wy in ((16, 86), (28, 92), (52, 78), (60, 90), (104, 76), (118, 76), (110, 92), (160, 84),
                   (172, 94)):
        cv.paint(cv.rect(wx, wy, wx + 3, wy + 4), (255, 190, 90), 0.9)
    # lantern strings
    for (x0, y0), (x1, y1), sag in (((-4, 36), (193, 44), 22), ((-4, 56), (193, 50), 16)):
        line = [(x0 + (x1 - x0) * t, y0 + (y1 - y0) * t + sag * 4 * t * (1 - t)) for t in
                (i / 40 for i in range(41))]
        cv.paint(cv.stroke(line, 0.7), (120, 84, 80))
        for i in range(3, 40, 5):
            lx, ly = line[i]
            ly += 4
            cv.glow(cv.ellipse(lx, ly, 4), 4, (255, 140, 40), 0.8)
            lantern = cv.ellipse(lx, ly, 3.6, 4.4)
            cv.paint(lantern, cv.vgrad(ly - 4.4, ly + 4.4, [(0, (255, 214, 120)), (1, (230, 70, 30))]))
            cv.paint(cv.rect(lx - 1.6, ly - 5.4, lx + 1.6, ly - 4.2), (40, 24, 30))
            cv.paint(cv.rect(lx - 1.2, ly + 4.2, lx + 1.2, ly + 5.2), (40, 24, 30))
    # crowd silhouettes along the bottom
    for i in range(26):
        x = i * 7.6 + rnd.uniform(-1.5, 1.5)
        h = rnd.uniform(8, 12)
        cv.paint(cv.ellipse(x, 112 - h, 2.4), (10, 6, 12))
        cv.paint(cv.rect(x - 3.4, 112 - h + 2, x + 3.4, 113, 2), (10, 6, 12))
    return cv.result().convert('RGB')


# ---------------------------------------------------------------- output

def build():
    pics = {
        '102-background.webp': background(),
        '103-play-disabled.webp': play_button('disabled'),
        '104-play.webp': play_button('normal'),
        '111-close-hover.webp': close_hover(),
        '112-news-panel.webp': news_panel(),
        '113-link-bar.webp': link_bar(),
        '115-progress-track.webp': progress_track(),
        '116-progress-fill.webp': progress_fill(),
        '117-play-hover.webp': play_button('hover'),
        '118-repair.webp': repair_button('normal'),
        '119-repair-hover.webp': repair_button('hover'),
        '120-repair-disabled.webp': repair_button('disabled'),
    }
    for number, (name, _, _) in zip(range(105, 111), LINKS):
        pics['%d-link-%s-hover.webp' % (number, name)] = link_hover(name)
    demo = {
        'news-1.webp': news_harbour(),
        'news-2.webp': news_mountains(),
        'news-3.webp': news_festival(),
    }
    return pics, demo


def preview(pics, demo, path):
    """The whole window as the launcher composes it, over a checkerboard."""
    win = Image.new('RGBA', (1339, 612))
    px = win.load()
    for y in range(612):
        for x in range(1339):
            px[x, y] = (128, 128, 128, 255) if (x // 16 + y // 16) % 2 else (104, 104, 104, 255)
    win.alpha_composite(pics['102-background.webp'])
    win.alpha_composite(pics['113-link-bar.webp'], LINK_BAR_AT)
    x, y = LINK_BAR_AT[0] + LINKS[1][2][0], LINK_BAR_AT[1] + LINKS[1][2][1]
    win.alpha_composite(pics['106-link-register-hover.webp'], (x, y))
    for (cx, cy), name in zip(NEWS_CARDS, sorted(demo)):
        win.alpha_composite(pics['112-news-panel.webp'], (cx, cy))
        win.alpha_composite(demo[name].convert('RGBA'), (cx + NEWS_PICTURE_AT[0], cy + NEWS_PICTURE_AT[1]))
    fill = pics['116-progress-fill.webp']
    for (tx, ty), part in zip(TRACKS, (0.62, 0.35)):
        win.alpha_composite(pics['115-progress-track.webp'], (tx, ty))
        win.alpha_composite(fill.crop((0, 0, round(641 * part), 4)), (tx + 1, ty + 1))
    win.alpha_composite(pics['104-play.webp'], PLAY_AT)
    win.alpha_composite(pics['118-repair.webp'], REPAIR_AT)
    win.convert('RGB').save(path)


# The application icon: the kestrel's head and breast before the moon, cut
# from the window picture, at every size Windows asks for.
ICON_BOX = (1085, 150, 1285, 350)
ICON_SIZES = [(16, 16), (24, 24), (32, 32), (48, 48), (64, 64), (128, 128), (256, 256)]


def save_icon(background, path):
    square = background.crop(ICON_BOX).resize((256, 256), Image.LANCZOS)
    square.save(path, format='ICO', sizes=ICON_SIZES)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--preview', metavar='PATH', help='also write a PNG of the composed window')
    ap.add_argument('--icon-only', action='store_true', help='only make launcher.ico from 102-background.webp')
    args = ap.parse_args()
    if args.icon_only:
        save_icon(Image.open(os.path.join(HERE, '102-background.webp')).convert('RGBA'),
                  os.path.join(HERE, 'launcher.ico'))
        return
    pics, demo = build()
    save_icon(pics['102-background.webp'], os.path.join(HERE, 'launcher.ico'))
    for name, img in pics.items():
        save_webp(img, os.path.join(HERE, name))
    for name, img in demo.items():
        save_webp(img, os.path.join(DEMO, name))
    if args.preview:
        preview(pics, demo, args.preview)


if __name__ == '__main__':
    main()
