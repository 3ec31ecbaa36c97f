#!/usr/bin/env python3
"""readme-to-man.py [README.md] [OUT] - makes the manual page sqxsum.1 from
the README's query guide (the part between <!-- man begin --> and
<!-- man end -->), so that the two never disagree.  Without OUT, writes
scripts/man/sqxsum.1; with --check, fails when that file is not current.

Understood: ### and #### headings, paragraphs, "- " lists (with continued
lines), ``` blocks, | tables | (each row a tagged paragraph), `code`,
**bold** and *italics*."""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def escape(text):
    return text.replace("\\", "\\e")


def inline(text):
    text = escape(text.replace("\\|", "|"))
    text = re.sub(r"`([^`]*)`", lambda m: "\\fB" + m.group(1) + "\\fR", text)
    text = re.sub(r"\*\*([^*]+)\*\*", r"\\fB\1\\fR", text)
    text = re.sub(r"(?<![\w*])\*([^*\s][^*]*)\*(?![\w*])", r"\\fI\1\\fR", text)
    return text


def line_start(text):
    """A roff text line must not start with a dot or a quote."""
    return "\\&" + text if text[:1] in (".", "'") else text


def convert(markdown):
    out = []
    lines = markdown.split("\n")
    i = 0
    paragraph = []

    def flush():
        if paragraph:
            out.append(".PP")
            out.append(line_start(inline(" ".join(paragraph))))
            paragraph.clear()

    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            flush()
            out.append(".PP\n.RS 4\n.nf")
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                out.append(line_start(escape(lines[i])))
                i += 1
            out.append(".fi\n.RE")
        elif line.startswith("#### "):
            flush()
            out.append(".SS " + inline(line[5:]))
        elif line.startswith("### "):
            flush()
            out.append(".SH " + inline(line[4:]).upper())
        elif line.startswith("|"):
            flush()
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                cells = [c.strip() for c in re.split(r"(?<!\\)\|", lines[i].strip())[1:-1]]
                rows.append(cells)
                i += 1
            i -= 1
            header, body = rows[0], [r for r in rows[2:]]
            for row in body:
                out.append(".TP")
                out.append(line_start(inline(row[0])))
                rest = [f"{header[k]}: {row[k]}" if k > 1 else row[k] for k in range(1, len(row)) if row[k]]
                out.append(line_start(inline("; ".join(rest))) if rest else "\\&")
        elif line.startswith("- "):
            flush()
            item = [line[2:]]
            while i + 1 < len(lines) and lines[i + 1].startswith("  ") and lines[i + 1].strip():
                i += 1
                item.append(lines[i].strip())
            out.append(".IP \\(bu 2")
            out.append(line_start(inline(" ".join(item))))
        elif not line.strip():
            flush()
        else:
            paragraph.append(line.strip())
        i += 1
    flush()
    return "\n".join(out) + "\n"


def page(readme):
    match = re.search(r"<!-- man begin -->\n(.*?)<!-- man end -->", readme, re.S)
    if not match:
        sys.exit("readme-to-man: no <!-- man begin --> ... <!-- man end --> section")
    head = (
        ".\\\" Made by scripts/readme-to-man.py from README.md: edit the README.\n"
        ".TH SQXSUM 1 \"\" \"sqxsum 1.0\" \"User Commands\"\n"
        ".SH NAME\nsqxsum \\- summary statistics over CSV files with a small SQL\n"
        ".SH SYNOPSIS\n\\fBsqxsum\\fR [\\fIoptions\\fR] \\fI'QUERY'\\fR\n.br\n"
        "\\fBsqxsum\\fR [\\fIoptions\\fR] \\fB\\-f\\fR \\fIquery.sql\\fR\n"
        ".SH DESCRIPTION\n\\fBsqxsum\\fR runs one SQL\\-like summary query over a CSV file and prints\n"
        "its result as a table, as lines, as CSV or as JSON.\n"
    )
    return head + convert(match.group(1))


def main():
    arguments = [a for a in sys.argv[1:] if a != "--check"]
    readme_path = arguments[0] if arguments else os.path.join(HERE, "..", "README.md")
    out_path = arguments[1] if len(arguments) > 1 else os.path.join(HERE, "man", "sqxsum.1")
    with open(readme_path, encoding="utf-8") as f:
        text = page(f.read())
    if "--check" in sys.argv:
        with open(out_path, encoding="utf-8") as f:
            if f.read() != text:
                sys.exit(f"{out_path} is not current: run python3 scripts/readme-to-man.py")
        return
    with open(out_path, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
