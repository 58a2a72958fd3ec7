#!/usr/bin/python3
"""Writes the PNG images of the texture tests, one per kind of PNG that vpak
has to read, and beside each its pixels as straight 8-bit RGBA (NAME.rgba),
decoded by Pillow (which has a PNG decoder of its own, not libpng's). Run it
again only to change the images; the outputs are committed.

Needs python3-pil (Pillow) and ImageMagick's convert."""
import os
import subprocess
import tempfile

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))


def pixel(x, y, seed):
    return ((x * 37 + y * 11 + seed) & 0xFF, (x * 5 + y * 53 + 2 * seed) & 0xFF, (x * 71 + y * 3 + 3 * seed) & 0xFF)


def rgba_image(w, h):
    im = Image.new("RGBA", (w, h))
    for y in range(h):
        for x in range(w):
            r, g, b = pixel(x, y, 1)
            # Every alpha from opaque to clear, colour kept under clear pixels.
            a = (x * 23 + y * 41) & 0xFF if (x + y) % 5 else 0
            im.putpixel((x, y), (r, g, b, a))
    return im


def main():
    images = {
        # 13 x 7: odd sizes, varied alpha, colour under transparent pixels
        "rgba8": rgba_image(13, 7),
        "rgb8": Image.new("RGB", (5, 3)),
        "grey8": Image.new("L", (4, 5)),
        "greyalpha8": Image.new("LA", (3, 4)),
        "palette": Image.new("P", (6, 4)),
    }
    for y in range(3):
        for x in range(5):
            images["rgb8"].putpixel((x, y), pixel(x, y, 7))
    for y in range(5):
        for x in range(4):
            images["grey8"].putpixel((x, y), (x * 60 + y * 13) & 0xFF)
    for y in range(4):
        for x in range(3):
            images["greyalpha8"].putpixel((x, y), ((x * 90 + y) & 0xFF, (y * 80 + x * 7) & 0xFF))
    pal = images["palette"]
    pal.putpalette([v for i in range(8) for v in pixel(i, 0, 3)])
    for y in range(4):
        for x in range(6):
            pal.putpixel((x, y), (x + y) % 8)
    for name, im in images.items():
        if name == "palette":
            im.save(os.path.join(HERE, name + ".png"), transparency=2)  # index 2 is clear (tRNS)
        else:
            im.save(os.path.join(HERE, name + ".png"))

    for name, im in images.items():
        with open(os.path.join(HERE, name + ".rgba"), "wb") as f:
            f.write(Image.open(os.path.join(HERE, name + ".png")).convert("RGBA").tobytes())

    # 16 bits a sample, written by ImageMagick from raw samples. The decoders
    # at hand reduce such samples to 8 bits differently (Pillow keeps the high
    # byte, ImageMagick truncates), so the expected pixels are the samples
    # scaled with rounding, the accurate reduction; Pillow's reading of the
    # file must agree with the samples' high bytes.
    samples = [(x * 9001 + y * 4099 + c * 20011) & 0xFFFF for y in range(3) for x in range(4) for c in range(4)]
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "raw16")
        with open(raw, "wb") as f:
            f.write(b"".join(v.to_bytes(2, "big") for v in samples))
        png = os.path.join(HERE, "rgba16.png")
        subprocess.run(["convert", "-size", "4x3", "-depth", "16", "-endian", "MSB", "rgba:" + raw, png], check=True)
    assert Image.open(png).tobytes() == bytes(v >> 8 for v in samples)
    with open(os.path.join(HERE, "rgba16.rgba"), "wb") as f:
        f.write(bytes((v * 255 + 32767) // 65535 for v in samples))

if __name__ == "__main__":
    main()
