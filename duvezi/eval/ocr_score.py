"""Scores OCR output against the truth lines of an image.

Comparison form of a line (`normalize`): Unicode NFKC (so full-width colons and digits count
as their ASCII forms), every run of white space made one space, no space at either end, and
no space next to a CJK character (Chinese is written without word gaps; a reader's spacing
around it is not an error).

Matching (`match`): on one image, every pair of a truth line and a read line whose similarity
is at least MATCH_FLOOR is a candidate; pairs are taken greedily by falling similarity (ties:
closer relative position on the page, then truth order, then read order), each line at most
once. A truth line left without a partner was missed; a read line left over is extra. A
detector that merges two truth lines therefore gets at most one of them, and one that splits
a line gets only its better half.

Per matched line: exact when both comparison forms are equal; similarity is
1 - edit distance / length of the longer form (Levenshtein over code points); a word gap is a
space of the truth's comparison form, and it was dropped when the minimal edit script deletes
or replaces it. Missed lines count as similarity 0 and not exact.
"""

import unicodedata

import Levenshtein

MATCH_FLOOR = 0.5


def is_cjk(ch):
    o = ord(ch)
    return (0x2E80 <= o <= 0x9FFF) or (0xF900 <= o <= 0xFAFF) or (0xFE30 <= o <= 0xFE4F) \
        or (0x20000 <= o <= 0x2FA1F)


def normalize(text):
    s = unicodedata.normalize("NFKC", text)
    s = " ".join(s.split())
    out = []
    for i, ch in enumerate(s):
        if ch == " " and (is_cjk(s[i - 1]) or is_cjk(s[i + 1])):
            continue
        out.append(ch)
    return "".join(out)


def similarity(a, b):
    if not a and not b:
        return 1.0
    return 1.0 - Levenshtein.distance(a, b) / max(len(a), len(b))


def gap_changes(truth, read):
    """(word gaps in truth, gaps dropped, gaps added) for two comparison forms."""
    gaps = truth.count(" ")
    dropped = added = 0
    for op, si, di in Levenshtein.editops(truth, read):
        if op in ("delete", "replace") and truth[si] == " ":
            dropped += 1
        if op in ("insert", "replace") and read[di] == " ":
            added += 1
    return gaps, dropped, added


def match(truths, reads):
    """Pairs (truth index, read index, similarity) chosen as the module text says."""
    nt, nr = max(1, len(truths)), max(1, len(reads))
    cands = []
    for ti, t in enumerate(truths):
        for ri, r in enumerate(reads):
            # The similarity cannot reach the floor when the lengths differ too much.
            if min(len(t), len(r)) < MATCH_FLOOR * max(len(t), len(r)):
                continue
            s = similarity(t, r)
            if s >= MATCH_FLOOR:
                cands.append((-s, abs(ti / nt - ri / nr), ti, ri))
    cands.sort()
    used_t, used_r, pairs = set(), set(), []
    for neg, _, ti, ri in cands:
        if ti in used_t or ri in used_r:
            continue
        used_t.add(ti)
        used_r.add(ri)
        pairs.append((ti, ri, -neg))
    return pairs


def score_image(truth_lines, read_lines):
    """Per-line records and the count of extra read lines for one image."""
    truths = [normalize(t) for t in truth_lines]
    reads = [r for r in (normalize(x) for x in read_lines) if r]
    pairs = {ti: (ri, s) for ti, ri, s in match(truths, reads)}
    lines = []
    for ti, t in enumerate(truths):
        rec = {"truth": t, "read": None, "exact": False, "similarity": 0.0,
               "gaps": t.count(" "), "dropped": 0, "added": 0, "matched": False}
        if ti in pairs:
            ri, s = pairs[ti]
            gaps, dropped, added = gap_changes(t, reads[ri])
            rec.update(read=reads[ri], exact=(t == reads[ri]), similarity=s, dropped=dropped,
                       added=added, matched=True)
        lines.append(rec)
    return lines, len(reads) - len(pairs)


class Totals:
    def __init__(self):
        self.lines = self.exact = self.missed = self.extra = 0
        self.sim = 0.0
        self.gaps = self.dropped = self.added = 0

    def add(self, lines, extra):
        for r in lines:
            self.lines += 1
            self.exact += r["exact"]
            self.sim += r["similarity"]
            self.missed += not r["matched"]
            if r["matched"]:
                self.gaps += r["gaps"]
                self.dropped += r["dropped"]
                self.added += r["added"]
        self.extra += extra

    def exact_share(self):
        return self.exact / self.lines if self.lines else 0.0

    def mean_similarity(self):
        return self.sim / self.lines if self.lines else 0.0
