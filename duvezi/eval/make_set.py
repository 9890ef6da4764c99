#!/usr/bin/env python3
"""Renders the OCR evaluation set: screen-like PNG images and the exact text of every line.

Every image is drawn by one ImageMagick `convert` call with Debian fonts (DejaVu, Liberation,
JetBrains Mono, Noto Sans CJK SC). The content comes from a seeded generator, so the same
script always draws the same set. Output, in OUT (never in the repository):

  OUT/<name>.png       the image
  OUT/<name>.txt       its truth lines, one a line
  OUT/manifest.json    [{"name", "category", "theme", "lang", "px", "spacing", "lines": [...]}]

A line of the truth is one drawn string, as a reader would type it: leading and trailing
spaces are not part of it. Lines are never clipped: the canvas is sized from a generous
estimate of each string's width.

Usage: make_set.py OUT [--only NAME,...]
"""

import argparse
import json
import os
import random
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

# Bump when the drawing or the content changes; the runner regenerates a set whose stamp differs.
SET_VERSION = "5"

SANS = ["DejaVu-Sans", "Liberation-Sans"]
SERIF = ["DejaVu-Serif", "Liberation-Serif"]
MONO = ["DejaVu-Sans-Mono", "Liberation-Mono", "JetBrains-Mono-Regular"]
CJK = "Noto-Sans-CJK-SC"

LIGHT = {"bg": "#ffffff", "panel": "#f3f4f6", "fg": "#1f2328", "dim": "#59636e",
         "accent": "#0969da", "border": "#d0d7de"}
DARK = {"bg": "#1e1e1e", "panel": "#252526", "fg": "#e6e6e6", "dim": "#a0a0a0",
        "accent": "#4fc1ff", "border": "#3c3c3c"}

WORDS = ("account access action active added address admin after agent alert all allow "
         "apply archive assign attach audit auto backup balance batch before billing branch "
         "browse budget build cache cancel change channel check choose clear client close "
         "cloud code comment commit community confirm connect contact copy create current "
         "customer daily data default delete deploy design detail device display document "
         "download draft edit email enable error event export false feature file filter "
         "folder follow format friday general group health help history home import inbox "
         "install invite issue item language latest layout level license limit link local "
         "login manage member memory merge message model monday monthly network never new "
         "notes notify offline online open option order output owner page panel password "
         "payment pending plugin policy preview privacy profile project public queue quick "
         "recent record refresh region release remove reply report request reset restore "
         "review role save schedule search secure select send server session settings share "
         "show sign size source status storage submit support sync system table team theme "
         "ticket today token total track update upload usage user value version view window "
         "workspace yearly").split()
NAMES = ["Alice", "Bruno", "Chen Wei", "Dana", "Elif", "Farid", "Grace", "Hiro", "Ines",
         "Jonas", "Kofi", "Lena", "Mateo", "Nadia", "Omar", "Priya", "Quinn", "Rosa"]
ZH = ["设置", "文件", "打开", "保存", "搜索", "用户", "项目", "会议", "今天", "明天", "更新",
      "版本", "下载", "上传", "发送", "消息", "团队", "报告", "完成", "失败", "成功", "服务器",
      "数据库", "测试", "运行", "时间", "日期", "价格", "订单", "支付", "账户", "密码", "通知",
      "已读", "未读", "删除", "编辑", "复制", "共享", "权限"]
ZH_SENT = ["请在明天之前完成", "我们已经更新了", "这个版本修复了", "会议改到下午", "请检查你的",
           "所有测试都通过了", "服务器正在重启", "已发送到你的邮箱", "欢迎加入我们的团队"]
EN_TERMS = ["Python 3.12", "API", "GitHub", "v2.4.1", "CPU", "JSON", "Linux", "OCR",
            "PDF", "USB-C", "Wi-Fi", "HTTP 404", "iPhone 15", "SQL", "Docker", "8 GB"]


def esc(text):
    """-annotate reads % escapes and backslashes: draw them literally."""
    return text.replace("\\", "\\\\").replace("%", "%%")


def est_width(text, px, mono=False):
    """Generous width estimate in pixels, so that no line is ever clipped."""
    w = 0.0
    for ch in text:
        if ord(ch) >= 0x2E80:
            w += 1.05 * px
        elif mono:
            w += 0.62 * px
        else:
            w += (0.78 if ch.isupper() or ch in "mwMW@%&" else 0.62) * px
    return int(w) + 4


class Canvas:
    """Collects drawing arguments for one convert call."""

    def __init__(self, theme):
        self.t = theme
        self.ops = []
        self.lines = []
        self.right = 0
        self.bottom = 0

    def rect(self, x0, y0, x1, y1, color):
        self.ops += ["-fill", color, "-stroke", "none", "-draw",
                     f"rectangle {x0},{y0} {x1},{y1}"]

    def text(self, x, baseline, text, font, px, color, mono=False, truth=True):
        self.ops += ["-font", font, "-pointsize", str(px), "-fill", color,
                     "-annotate", f"+{x}+{baseline}", esc(text)]
        if truth and text.strip():
            self.lines.append(text.strip())
        self.right = max(self.right, x + est_width(text, px, mono))
        self.bottom = max(self.bottom, baseline + int(px * 0.4) + 2)

    def render(self, path, width=None, height=None, margin=16):
        w = max(width or 0, self.right + margin)
        h = max(height or 0, self.bottom + margin)
        cmd = ["convert", "-size", f"{w}x{h}", f"xc:{self.t['bg']}"] + self.ops + [path]
        subprocess.run(cmd, check=True)
        return w, h


def words(rng, n, cap=False):
    ws = [rng.choice(WORDS) for _ in range(n)]
    if cap:
        ws[0] = ws[0].capitalize()
    return " ".join(ws)


def price(rng):
    v = rng.choice([rng.randint(1, 99), rng.randint(100, 9999), rng.randint(10000, 999999)])
    cents = rng.randint(0, 99)
    return f"{v:,}.{cents:02d}"


def date(rng):
    return f"{rng.randint(2019, 2027)}-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}"


def clock(rng):
    return f"{rng.randint(0, 23):02d}:{rng.randint(0, 59):02d}"


# ---- categories ------------------------------------------------------------------------

def ui_page(rng, theme):
    """A settings page: sidebar, heading, labelled rows and buttons, 11 to 20 px."""
    t = LIGHT if theme == "light" else DARK
    c = Canvas(t)
    font = rng.choice(SANS)
    px = rng.randint(11, 20)
    lh = int(px * 2.2)
    side_w = int(px * 0.7 * 14) + 40
    c.rect(0, 0, side_w, 900, t["panel"])
    y = 24 + px
    for _ in range(rng.randint(5, 8)):
        c.text(16, y, words(rng, rng.randint(1, 2), cap=True)[:14].rstrip(), font, px, t["fg"])
        y += lh
    x = side_w + 60
    hp = min(px + 6, 26)
    y = 24 + hp
    c.text(x, y, words(rng, rng.randint(2, 3), cap=True), font + "-Bold", hp, t["fg"])
    y += int(hp * 1.9)
    for _ in range(rng.randint(4, 7)):
        label = words(rng, rng.randint(2, 4), cap=True)
        c.text(x, y, label, font, px, t["fg"])
        y += int(px * 1.5)
        kind = rng.random()
        if kind < 0.4:
            detail = f"{words(rng, rng.randint(3, 6), cap=True)} ({rng.randint(1, 500)} items)"
        elif kind < 0.7:
            detail = f"Last {rng.choice(['changed', 'synced', 'saved'])} {date(rng)} at {clock(rng)}"
        else:
            detail = f"{words(rng, rng.randint(4, 7), cap=True)}."
        c.text(x, y, detail, font, max(11, px - 2), t["dim"])
        y += lh
    bx = x
    for label in (rng.choice(["Save", "Apply", "Done", "Update"]), "Cancel"):
        bw = est_width(label, px) + 24
        c.rect(bx, y - px - 6, bx + bw, y + int(px * 0.5), t["accent"] if label != "Cancel" else t["panel"])
        c.text(bx + 12, y, label, font, px, "#ffffff" if label != "Cancel" else t["fg"])
        bx += bw + 3 * px
    return c


CODE = [
    "def {f}({a}, {b}=None):",
    "    return {a}.get('{k}', {n})",
    "for i in range({n}):",
    "    {a} += {b}[i] * {n}",
    "if ({a} != nullptr && {b}->size() > {n}) {{",
    "    std::vector<int> {a}({n}, 0);",
    "const {a} = await fetch(`/api/{k}/${{id}}`);",
    "    {a}.push({{ id: {n}, name: '{k}' }});",
    "#include <{k}.hpp>",
    "// {w}",
    "    # {w}",
    "let {a}: Vec<u32> = {b}.iter().map(|x| x + {n}).collect();",
    "    assert_eq!({a}.len(), {n});",
    "SELECT {a}, COUNT(*) FROM {k} WHERE {b} > {n} GROUP BY {a};",
    "    raise ValueError(f\"bad {k}: {{{a}!r}}\")",
    "{a}[{n}] = {b}[{n} - 1] + {b}[{n} - 2];",
    "}} else {{",
    "    print(\"{w}\", {a}, sep=', ')",
]
IDENTS = ["count", "items", "offset", "result", "buffer", "config", "user_id", "rows",
          "total", "value", "nodes", "key_map", "limit", "path", "cache", "score"]


def code_line(rng):
    a, b = rng.sample(IDENTS, 2)
    return rng.choice(CODE).format(f=rng.choice(["parse", "load_config", "merge", "to_json"]),
                                   a=a, b=b, k=rng.choice(IDENTS), n=rng.randint(0, 4096),
                                   w=words(rng, rng.randint(3, 6), cap=True))


def code_page(rng, theme):
    t = LIGHT if theme == "light" else DARK
    c = Canvas(t)
    font = rng.choice(MONO)
    px = rng.randint(12, 16)
    lh = int(px * rng.choice([1.3, 1.4, 1.5]))
    mono_lines(c, rng, code_line, rng.randint(12, 20), 12, 16 + px, font, px, lh, t["fg"])
    return c


def mono_lines(c, rng, make_line, count, x, y, font, px, lh, color):
    """Monospace lines whose leading spaces become indentation."""
    for _ in range(count):
        line = make_line(rng)
        indent = len(line) - len(line.lstrip(" "))
        c.text(x + indent * int(px * 0.6), y, line.lstrip(" "), font, px, color, mono=True)
        y += lh


SHELL = [
    "$ git commit -m \"{w}\"",
    "[main {h}] {w}",
    " {n} files changed, {m} insertions(+), {k} deletions(-)",
    "$ ls -la /var/log/{p}",
    "-rw-r--r-- 1 root adm {m} {mon} {d} {t} {p}.log",
    "drwxr-xr-x 2 root root 4096 {mon} {d} {t} {p}",
    "$ ping -c 3 10.0.{n}.{k}",
    "64 bytes from 10.0.{n}.{k}: icmp_seq=1 ttl=64 time={ms} ms",
    "$ docker ps --format '{{{{.Names}}}}: {{{{.Status}}}}'",
    "{p}-worker: Up {n} hours",
    "$ df -h /home",
    "/dev/nvme0n1p2 {n}G  {k}G  {m}G  {pc}% /home",
    "npm ERR! code E{m}",
    "error: cannot open '{p}.txt': No such file or directory",
    "$ curl -s https://example.com/api/v{n}/{p}?limit={k}",
    "{h} {w} ({name}, {n} days ago)",
]


def shell_line(rng):
    return rng.choice(SHELL).format(
        w=words(rng, rng.randint(2, 5), cap=True), h=f"{rng.getrandbits(28):07x}",
        n=rng.randint(1, 250), m=rng.randint(100, 99999), k=rng.randint(0, 250),
        p=rng.choice(IDENTS).replace("_", "-"), mon=rng.choice(["Jan", "Mar", "Jul", "Oct", "Dec"]),
        d=rng.randint(1, 28), t=clock(rng), ms=f"{rng.uniform(0.1, 90):.2f}",
        pc=rng.randint(1, 99), name=rng.choice(NAMES))


def shell_page(rng, theme):
    t = dict(DARK, bg="#0c0c0c", fg=rng.choice(["#cccccc", "#e5e5e5", "#33ff66"]))
    if theme == "light":
        t = dict(LIGHT, bg="#fdfdfd")
    c = Canvas(t)
    font = rng.choice(MONO)
    px = rng.randint(12, 16)
    lh = int(px * rng.choice([1.2, 1.3]))
    mono_lines(c, rng, shell_line, rng.randint(14, 22), 10, 12 + px, font, px, lh, t["fg"])
    return c


def numbers_page(rng, theme, invoice=False):
    t = LIGHT if theme == "light" else DARK
    c = Canvas(t)
    font = rng.choice(SANS + MONO[:1])
    mono = font in MONO
    px = rng.randint(12, 18)
    lh = int(px * 1.6)
    y = 16 + px
    lines = []
    if invoice:
        lines.append("Invoice 2026-12-17: total due 1,234.56 EUR")
    cur = rng.choice(["EUR", "USD", "GBP", "CHF"])
    for _ in range(rng.randint(9, 14)):
        k = rng.random()
        if k < 0.2:
            lines.append(f"Invoice {date(rng)}: total due {price(rng)} {cur}")
        elif k < 0.35:
            lines.append(f"Tax ({rng.randint(5, 25)}%): {price(rng)} {cur}")
        elif k < 0.5:
            lines.append(f"Order #{rng.randint(10000, 999999)} shipped on {date(rng)} at {clock(rng)}")
        elif k < 0.62:
            lines.append(f"Phone: +{rng.randint(1, 49)} {rng.randint(100, 999)} {rng.randint(1000, 9999)} {rng.randint(100, 999)}")
        elif k < 0.75:
            lines.append(f"Version {rng.randint(0, 9)}.{rng.randint(0, 40)}.{rng.randint(0, 99)} released {date(rng)}")
        elif k < 0.87:
            lines.append(f"{rng.randint(1, 999)} items x {price(rng)} = {price(rng)} {cur}")
        else:
            lines.append(f"Balance on {rng.randint(1, 28)}/{rng.randint(1, 12)}/{rng.randint(2020, 2027)}: -{price(rng)}")
    for line in lines:
        c.text(20, y, line, font, px, t["fg"], mono=mono)
        y += lh
    return c


PUNCT = [
    "e.g., see section {n}.{k} (page {m}); it's \"{w}\" -- not '{v}'!",
    "Q: {w}? A: yes/no [maybe] {{optional}} <required>",
    "https://docs.example.org/{p}/v{n}.{k}/index.html#{p}-{k}",
    "mail: {p}.{q}@example.com, cc: team+{p}@example.org;",
    "~/projects/{p}/src/{q}.cpp:{m}:{k}: warning: unused '{p}' [-Wunused]",
    "Note: {w}... (done: {n}/{m}; failed: {k})",
    "[{t}] WARN {p}::{q} -> retry #{k} in {n}ms",
    "\"{w},\" she said; \"{v}!\"",
    "#{n} @{p} {w}: {n}% done, ETA {t}",
    "a+b=c; x*y/z <= {n}; f(x) != g(y) && h[{k}] == {m}",
]


def punct_page(rng, theme):
    t = LIGHT if theme == "light" else DARK
    c = Canvas(t)
    font = rng.choice(SANS + MONO)
    mono = font in MONO
    px = rng.randint(12, 18)
    lh = int(px * 1.5)
    y = 16 + px
    for _ in range(rng.randint(8, 12)):
        a, b = rng.sample(IDENTS, 2)
        line = rng.choice(PUNCT).format(
            n=rng.randint(1, 99), k=rng.randint(0, 60), m=rng.randint(100, 999),
            w=words(rng, rng.randint(2, 4), cap=True), v=words(rng, 2), p=a.replace("_", "-"),
            q=b.replace("_", ""), t=clock(rng))
        c.text(20, y, line, font, px, t["fg"], mono=mono)
        y += lh
    return c


def zh_line(rng):
    k = rng.random()
    if k < 0.3:
        return f"{rng.choice(ZH_SENT)}{rng.choice(ZH)}，{rng.choice(ZH)}{rng.choice(ZH)}。"
    if k < 0.55:
        return f"{rng.choice(ZH)}{rng.choice(ZH)} {rng.choice(EN_TERMS)} {rng.choice(ZH)}{rng.choice(ZH)}"
    if k < 0.75:
        return f"{rng.choice(ZH)}：{date(rng)} {clock(rng)}"
    if k < 0.9:
        return f"{rng.choice(ZH)}{rng.choice(ZH)}（{rng.randint(1, 99)}）"
    return f"{rng.choice(ZH_SENT)} {rng.choice(EN_TERMS)}"


def mixed_page(rng, theme):
    t = LIGHT if theme == "light" else DARK
    c = Canvas(t)
    px = rng.randint(13, 20)
    lh = int(px * rng.choice([1.5, 1.8, 2.0]))
    y = 16 + px
    for _ in range(rng.randint(7, 12)):
        line = zh_line(rng) if rng.random() < 0.8 else words(rng, rng.randint(3, 6), cap=True)
        c.text(20, y, line, CJK, px, t["fg"])
        y += lh
    return c


def chat_page(rng, theme, spacing):
    """Dense chat: name and time, then message lines at 1.15 to 1.3 line spacing."""
    t = LIGHT if theme == "light" else DARK
    c = Canvas(t)
    font = rng.choice(SANS)
    px = rng.randint(13, 15)
    lh = int(round(px * spacing))
    y = 12 + px
    for _ in range(rng.randint(4, 6)):
        c.text(16, y, f"{rng.choice(NAMES)}  {clock(rng)}", font + "-Bold", px, t["fg"])
        y += lh
        for _ in range(rng.randint(1, 3)):
            msg = words(rng, rng.randint(4, 10), cap=True)
            if rng.random() < 0.3:
                msg += rng.choice(["?", "!", ".", " :)", f" at {clock(rng)}", f" ({rng.randint(2, 9)} files)"])
            c.text(16, y, msg, font, px, t["fg"])
            y += lh
        y += int(px * 0.6)
    return c


def doc_page(rng, theme, spacing):
    """A document page: heading and paragraphs at 1.15 to 1.3 line spacing."""
    t = LIGHT if theme == "light" else DARK
    c = Canvas(t)
    font = rng.choice(SANS + SERIF)
    px = rng.randint(12, 16)
    lh = int(round(px * spacing))
    y = 20 + px + 6
    c.text(24, y, words(rng, rng.randint(3, 5), cap=True), font + "-Bold", px + 6, t["fg"])
    y += int((px + 6) * 1.6)
    for _ in range(rng.randint(3, 4)):
        for i in range(rng.randint(3, 5)):
            line = words(rng, rng.randint(8, 12), cap=(i == 0))
            if rng.random() < 0.4:
                line += rng.choice([",", ".", ";", f" ({rng.randint(1, 99)}%)", f" {rng.randint(1, 2000)}"])
            c.text(24, y, line, font, px, t["fg"])
            y += lh
        y += int(px * 0.8)
    return c


def small_page(rng, theme):
    """Status bars, tooltips and table cells at 11 to 12 px."""
    t = LIGHT if theme == "light" else DARK
    c = Canvas(t)
    font = rng.choice(SANS)
    px = rng.choice([11, 11, 12])
    y = 10 + px
    for _ in range(rng.randint(10, 16)):
        k = rng.random()
        if k < 0.3:
            line = f"{words(rng, 2, cap=True)}: {rng.randint(1, 999)} of {rng.randint(1000, 5000)}"
        elif k < 0.5:
            line = f"Ln {rng.randint(1, 900)}, Col {rng.randint(1, 120)}  UTF-8  LF"
        elif k < 0.7:
            line = f"{words(rng, rng.randint(3, 7), cap=True)}"
        else:
            line = f"Updated {date(rng)} {clock(rng)} by {rng.choice(NAMES)}"
        c.text(12, y, line, font, px, rng.choice([t["fg"], t["dim"]]))
        y += int(px * rng.choice([1.6, 1.8, 2.0]))
    return c


def plan():
    """(name, category, theme, lang, px-note, spacing, builder) for every image."""
    items = []

    def add(name, category, theme, lang, spacing, build):
        items.append((name, category, theme, lang, spacing, build))

    for i in range(16):
        th = "light" if i < 8 else "dark"
        add(f"ui-{th}-{i % 8:02d}", "ui", th, "en", None, lambda r, th=th: ui_page(r, th))
    for i in range(10):
        th = "light" if i % 2 == 0 else "dark"
        add(f"code-{th}-{i:02d}", "code", th, "en", None, lambda r, th=th: code_page(r, th))
    for i in range(6):
        th = "dark" if i < 4 else "light"
        add(f"shell-{th}-{i:02d}", "shell", th, "en", None, lambda r, th=th: shell_page(r, th))
    for i in range(6):
        th = "light" if i % 2 == 0 else "dark"
        add(f"numbers-{th}-{i:02d}", "numbers", th, "en", None,
            lambda r, th=th, i=i: numbers_page(r, th, invoice=(i == 0)))
    for i in range(5):
        th = "light" if i % 2 == 0 else "dark"
        add(f"punct-{th}-{i:02d}", "punct", th, "en", None, lambda r, th=th: punct_page(r, th))
    for i in range(8):
        th = "light" if i % 2 == 0 else "dark"
        add(f"mixed-{th}-{i:02d}", "mixed-zh", th, "zh+en", None, lambda r, th=th: mixed_page(r, th))
    for i in range(8):
        th = "light" if i % 2 == 0 else "dark"
        sp = [1.15, 1.2, 1.25, 1.3][i % 4]
        add(f"chat-{th}-{i:02d}", "chat", th, "en", sp, lambda r, th=th, sp=sp: chat_page(r, th, sp))
    for i in range(8):
        th = "light" if i % 2 == 0 else "dark"
        sp = [1.15, 1.2, 1.25, 1.3][i % 4]
        add(f"doc-{th}-{i:02d}", "doc", th, "en", sp, lambda r, th=th, sp=sp: doc_page(r, th, sp))
    for i in range(6):
        th = "light" if i % 2 == 0 else "dark"
        add(f"small-{th}-{i:02d}", "small", th, "en", None, lambda r, th=th: small_page(r, th))
    return items


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--only", default="", help="comma-separated image names")
    ap.add_argument("--jobs", type=int, default=4)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    only = set(filter(None, args.only.split(",")))
    items = [it for it in plan() if not only or it[0] in only]
    if only and len(items) != len(only):
        sys.exit(f"make_set: unknown image names in --only: {sorted(only - {it[0] for it in items})}")

    def draw(index_item):
        index, (name, category, theme, lang, spacing, build) = index_item
        # Seeded per name, so a subset draws exactly the images of the full set.
        rng = random.Random(f"ocr-eval/{SET_VERSION}/{name}")
        canvas = build(rng)
        w, h = canvas.render(os.path.join(args.out, name + ".png"))
        with open(os.path.join(args.out, name + ".txt"), "w", encoding="utf-8") as f:
            f.writelines(line + "\n" for line in canvas.lines)
        return {"name": name, "category": category, "theme": theme, "lang": lang,
                "spacing": spacing, "width": w, "height": h, "lines": canvas.lines}

    with ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        records = list(pool.map(draw, enumerate(items)))
    with open(os.path.join(args.out, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump({"version": SET_VERSION, "images": records}, f, ensure_ascii=False, indent=1)
    print(f"make_set: {len(records)} images, {sum(len(r['lines']) for r in records)} lines in {args.out}")


if __name__ == "__main__":
    main()
