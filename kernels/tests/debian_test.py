#!/usr/bin/env python3
"""The kernel cache's own housekeeping (kernels/debian.py), without apt."""

import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import debian  # noqa: E402


class PutInPlace(unittest.TestCase):
    """A kernel made anew replaces the one of an older cache, which still
    holds its files, as well as taking an empty place."""

    def test_over_an_older_cache_and_into_none(self):
        for older in ({"release": "old\n", "modules/order": "virtio\n"},
                      None):
            with self.subTest(older=older), \
                    tempfile.TemporaryDirectory() as tmp:
                base = Path(tmp, "linux-6.1.0-1-armmp_6.1.1-1")
                if older is not None:
                    for name, text in older.items():
                        (base / name).parent.mkdir(parents=True,
                                                   exist_ok=True)
                        (base / name).write_text(text)
                made = Path(tmp, ".armmp-x")
                (made / "modules").mkdir(parents=True)
                (made / "release").write_text("new\n")
                (made / "modules" / "order").write_text("virtio vfat\n")
                debian.put_in_place(made, base)
                self.assertFalse(made.exists())
                self.assertEqual((base / "release").read_text(), "new\n")
                self.assertEqual((base / "modules" / "order").read_text(),
                                 "virtio vfat\n")


# The parts of vfb.c that the 4-bit mode changes, as linux-source has them.
VFB_C = """\
static int vfb_check_var(struct fb_var_screeninfo *var,
\t\t\t struct fb_info *info)
{
\tif (var->bits_per_pixel <= 1)
\t\tvar->bits_per_pixel = 1;
\telse if (var->bits_per_pixel <= 8)
\t\tvar->bits_per_pixel = 8;
\telse if (var->bits_per_pixel <= 16)
\t\tvar->bits_per_pixel = 16;
\tswitch (var->bits_per_pixel) {
\tcase 1:
\tcase 8:
\t\tvar->red.offset = 0;
\t\tvar->red.length = 8;
\t\tbreak;
\t}
\treturn 0;
}

static int vfb_set_par(struct fb_info *info)
{
\tswitch (info->var.bits_per_pixel) {
\tcase 1:
\t\tinfo->fix.visual = FB_VISUAL_MONO01;
\t\tbreak;
\tcase 8:
\t\tinfo->fix.visual = FB_VISUAL_PSEUDOCOLOR;
\t\tbreak;
\t}
\treturn 0;
}
"""


class PatchVfb(unittest.TestCase):
    """vfb.c keeps 4 bits a pixel once patched, as a palette; a vfb.c that
    no longer matches is refused, naming the piece, not built half
    patched."""

    def test_the_4_bit_mode(self):
        text = debian.patch_vfb(VFB_C)
        check, set_par = text.split("static int vfb_set_par")
        self.assertIn("\telse if (var->bits_per_pixel <= 4)\n"
                      "\t\tvar->bits_per_pixel = 4;\n"
                      "\telse if (var->bits_per_pixel <= 8)\n", check)
        self.assertIn("\tcase 4:\n\t\tvar->red.offset = 0;\n"
                      "\t\tvar->red.length = 4;\n", check)
        self.assertIn("\tcase 4:\n\tcase 8:\n\t\tinfo->fix.visual = "
                      "FB_VISUAL_PSEUDOCOLOR;", set_par)
        # The other depths as they were.
        self.assertEqual(text.count("var->red.length = 8;"), 1)

    def test_a_source_that_no_longer_matches(self):
        cases = [
            ("a piece gone",
             VFB_C.replace("\tcase 8:\n\t\tinfo->fix.visual",
                           "\tcase 8: info->fix.visual"),
             "'case 8:...' is found 0 times"),
            ("a piece twice",
             VFB_C + "\telse if (var->bits_per_pixel <= 8)\n"
             "\t\tvar->bits_per_pixel = 8;\n",
             "'else if (var->bits_per_pixel <= 8)...' is found 2 times"),
            ("patched already", debian.patch_vfb(VFB_C), "is found"),
        ]
        for name, text, said in cases:
            with self.subTest(name):
                with self.assertRaises(debian.Failure) as caught:
                    debian.patch_vfb(text, "vfb.c_6.1.1-1")
                self.assertIn("vfb.c_6.1.1-1: the 4-bit mode cannot be added",
                              str(caught.exception))
                self.assertIn(said, str(caught.exception))

    def test_the_key_follows_the_edits(self):
        # A prepared kernel is kept only under the key of the same edits.
        self.assertEqual(debian.vfb_key(list(debian.VFB_4BIT)),
                         debian.VFB_KEY)
        self.assertNotEqual(debian.vfb_key(debian.VFB_4BIT[:2]),
                            debian.VFB_KEY)


if __name__ == "__main__":
    unittest.main()
