#!/usr/bin/env python3
"""Writes the C++ table of the HTML standard's named character references.

The names and their characters come from Python's html.entities.html5, Python's copy of the
WHATWG HTML standard's table (CC BY 4.0). Usage: html_entities.py <output .cpp>
"""
import html.entities
import sys


def c_string(data: bytes) -> str:
    out = []
    for b in data:
        if 0x20 <= b < 0x7F and chr(b) not in '"\\?':
            out.append(chr(b))
        else:
            out.append("\\%03o" % b)  # octal: never runs into the next character
    return '"' + "".join(out) + '"'


def main() -> None:
    table = html.entities.html5
    names = sorted(table, key=lambda n: n.encode("ascii"))
    lines = [
        "// Generated at build time by cmake/html_entities.py from Python's html.entities.html5",
        "// (the WHATWG HTML standard's named character references, CC BY 4.0). Do not edit.",
        '#include "tools/web/html_entities_internal.h"',
        "",
        "namespace tavrin {",
        "",
        "const HtmlEntity kHtmlEntities[] = {",
    ]
    for n in names:
        lines.append("    {%s, %s}," % (c_string(n.encode("ascii")), c_string(table[n].encode("utf-8"))))
    lines += [
        "};",
        "",
        "const size_t kHtmlEntityCount = %d;" % len(names),
        "",
        "}  // namespace tavrin",
        "",
    ]
    with open(sys.argv[1], "w", encoding="ascii") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
