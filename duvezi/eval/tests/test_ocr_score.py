"""Scorer cases: comparison form, matching of read lines to truth lines, word gaps."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import ocr_score  # noqa: E402


class Normalize(unittest.TestCase):
    def test_forms(self):
        cases = [
            ("  a   b\tc ", "a b c"),
            ("设置：2022-05-06 07:21", "设置:2022-05-06 07:21"),  # full-width colon is ":"
            ("报告团队 HTTP 404 测试", "报告团队HTTP 404测试"),  # no gaps beside Chinese
            ("使 用 中 文", "使用中文"),
            ("ＡＢＣ１２", "ABC12"),
        ]
        for text, want in cases:
            self.assertEqual(ocr_score.normalize(text), want, text)


class Gaps(unittest.TestCase):
    def test_dropped_and_added(self):
        cases = [
            ("total due 1,234.56 EUR", "totaldue1,234.56EUR", (3, 3, 0)),
            ("total due", "total due", (1, 0, 0)),
            ("total due", "tota l due", (1, 0, 1)),
            ("a b", "a_b", (1, 1, 0)),  # a gap read as another character is dropped too
        ]
        for truth, read, want in cases:
            self.assertEqual(ocr_score.gap_changes(truth, read), want, (truth, read))


class Matching(unittest.TestCase):
    def test_merged_lines_score_one_of_them(self):
        truths = ["Alice 10:42", "See you at the station tomorrow"]
        lines, extra = ocr_score.score_image(truths, ["Alice 10:42 See you at the station tomorrow"])
        self.assertEqual([r["matched"] for r in lines], [False, True])
        self.assertFalse(lines[1]["exact"])
        self.assertEqual(extra, 0)

    def test_order_does_not_matter_and_leftovers_are_extra(self):
        truths = ["Invoice 2026-12-17: total due 1,234.56 EUR", "Tax (20%): 205.76 EUR"]
        reads = ["Tax (20%): 205.76 EUR", "12", "Invoice 2026-12-17: total due 1,234.56EUR"]
        lines, extra = ocr_score.score_image(truths, reads)
        self.assertEqual([r["exact"] for r in lines], [False, True])
        self.assertEqual(lines[0]["dropped"], 1)
        self.assertEqual(extra, 1)

    def test_dissimilar_read_is_not_a_match(self):
        lines, extra = ocr_score.score_image(["Settings"], ["zzzzqqqq"])
        self.assertFalse(lines[0]["matched"])
        self.assertEqual(lines[0]["similarity"], 0.0)
        self.assertEqual(extra, 1)

    def test_totals(self):
        t = ocr_score.Totals()
        t.add(*ocr_score.score_image(["a b", "c d"], ["a b", "cd"]))
        self.assertEqual((t.lines, t.exact, t.gaps, t.dropped), (2, 1, 2, 1))
        self.assertAlmostEqual(t.mean_similarity(), (1.0 + 2 / 3) / 2)


if __name__ == "__main__":
    unittest.main()
