#!/usr/bin/env python3
"""The comparison side of bench_markup_reader: the same rule table applied with parsel.

Usage: markup_reader_parsel.py <pages dir> <rules.json> <page count> [<records out.json>]

Reads every page of the folder (page_*.html, addresses in urls.json), then times one pass that
turns each page into one record with the rules' meaning: CSS text joins the trimmed text pieces,
XPath text is the whole text trimmed, "outer_html" is the node's .get(), attributes are read by name, "href", "src", "data-src" and
"content" values are made absolute, "trim" cuts texts, regular expressions run over the raw page.
Prints one JSON line: {"pages": n, "cpu": processor seconds, "seconds": elapsed seconds}.
"""
import json
import os
import re
import sys
import time
from urllib.parse import urljoin

from parsel import Selector

ABS_ATTRS = {"href", "src", "data-src", "content"}


def abs_one(value, base, attr):
    if not isinstance(value, str) or not value or not base:
        return value
    if attr in ABS_ATTRS or value.startswith(("/", "./", "../")):
        return urljoin(base, value)
    return value


def read_nodes(nodes, attr, css):
    values = []
    for node in nodes:
        if attr == "text":
            if css:
                values.append("".join(t.strip() for t in node.xpath(".//text()").getall()))
            else:
                values.append(node.xpath("string()").get().strip())
        elif attr == "outer_html":
            values.append(node.get())
        else:
            values.append(node.attrib.get(attr))
    return values


def compile_rules(rules):
    compiled = []
    for name, rule in rules.items():
        entry = {"name": name, "rule": rule, "multi": bool(rule.get("multi"))}
        if rule.get("css"):
            entry.update(kind="css", query=rule["css"], attr=rule.get("attr", "text"))
        elif rule.get("xpath"):
            entry.update(kind="xpath", query=rule["xpath"], attr=rule.get("attr", "text"))
        else:
            spec = rule["regex"]
            flags = 0
            for letter, flag in (("i", re.I), ("m", re.M), ("s", re.S)):
                if letter in spec.get("flags", ""):
                    flags |= flag
            entry.update(kind="regex", regex=re.compile(spec.get("pattern", ""), flags),
                         group=int(spec.get("group", 1)), attr=rule.get("attr", ""))
        entry["trim"] = int(rule.get("trim") or 0)
        compiled.append(entry)
    return compiled


def apply(html, url, compiled):
    sel = None
    record = {}
    for f in compiled:
        if f["kind"] == "regex":
            rx, g = f["regex"], f["group"]
            if f["multi"]:
                value = [m.group(g) for m in rx.finditer(html)]
            else:
                m = rx.search(html)
                value = m.group(g) if m else None
        else:
            if sel is None:
                sel = Selector(text=html)
            css = f["kind"] == "css"
            nodes = sel.css(f["query"]) if css else sel.xpath(f["query"])
            values = read_nodes(nodes, f["attr"], css)
            value = values if f["multi"] else (values[0] if values else None)
        if isinstance(value, list):
            value = [abs_one(v, url, f["attr"]) for v in value]
        else:
            value = abs_one(value, url, f["attr"])
        n = f["trim"]
        if n > 0 and value is not None:
            if isinstance(value, str):
                value = value[:n]
            else:
                value = [v[:n] if isinstance(v, str) else v for v in value]
        record[f["name"]] = value
    return record


def main():
    folder, rules_path, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    out_path = sys.argv[4] if len(sys.argv) > 4 else None
    with open(rules_path, encoding="utf-8") as fh:
        rules = json.load(fh)
    with open(os.path.join(folder, "urls.json"), encoding="utf-8") as fh:
        urls = json.load(fh)
    pages = []
    for i, url in enumerate(urls[:count]):
        with open(os.path.join(folder, "page_%03d.html" % i), encoding="utf-8") as fh:
            pages.append((fh.read(), url))
    compiled = compile_rules(rules)
    cpu = time.process_time()
    start = time.perf_counter()
    records = [apply(html, url, compiled) for html, url in pages]
    seconds = time.perf_counter() - start
    cpu = time.process_time() - cpu
    if out_path:
        with open(out_path, "w", encoding="utf-8") as fh:
            json.dump(records, fh, ensure_ascii=False)
    print(json.dumps({"pages": len(pages), "cpu": cpu, "seconds": seconds}), flush=True)


if __name__ == "__main__":
    main()
