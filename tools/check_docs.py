#!/usr/bin/env python3
"""The manual kept in step with the programs and with itself.

- Every option that `tarvel-flash --help` and `tarvel-flash COMMAND --help` list appears in the
  command reference (docs/tarvel-flash.md), and every command in the manual page
  (packaging/man/tarvel-flash.1.scd); so does every option of `tarvel-sim --help` in
  docs/simulator.md.
- Every relative link of README.md and docs/*.md names a file that is there, and every anchor
  (#...) a heading of that page, as mkdocs makes their ids.

    check_docs.py SOURCE_DIR BUILD_DIR
"""
import os
import re
import subprocess
import sys

OPTION = re.compile(r"(?<![\w-])(--[a-z][a-z0-9-]*|-[a-zA-Z](?=[, ]))")
LINK = re.compile(r"\]\(([^)\s]+)\)")
FENCE = re.compile(r"^```")


def help_text(program, *args):
    done = subprocess.run([program, *args, "--help"], capture_output=True, text=True, timeout=30)
    return done.stdout


def options_of(text):
    """The options a help text lists in its Options: section (the first word of each entry)."""
    found, inside = set(), False
    for line in text.splitlines():
        if line.strip().endswith(":") and not line.startswith(" "):
            inside = line.strip() in ("Options:", "OPTIONS:")
            continue
        if inside and line.startswith("  ") and not line.startswith("      "):
            head = line.strip().split("  ")[0]
            found.update(m for m in OPTION.findall(head) if m.startswith("--"))
    return found


def commands_of(text):
    found, inside = [], False
    for line in text.splitlines():
        if line.strip() == "Subcommands:":
            inside = True
            continue
        if inside:
            if not line.startswith("  "):
                break
            word = line.split()[0]
            if not line.startswith("   "):
                found.append(word)
    return found


def slug(heading):
    """The id mkdocs (Python-Markdown's toc) gives a heading."""
    text = re.sub(r"`([^`]*)`", r"\1", heading)
    text = re.sub(r"[^\w\s-]", "", text).strip().lower()
    return re.sub(r"[-\s]+", "-", text)


def headings(path):
    ids, fenced = set(), False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if FENCE.match(line):
                fenced = not fenced
            elif not fenced and line.startswith("#"):
                ids.add(slug(line.lstrip("#").strip()))
    return ids


def links(path):
    fenced = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if FENCE.match(line):
                fenced = not fenced
                continue
            if fenced:
                continue
            line = re.sub(r"`[^`]*`", "", line)
            for target in LINK.findall(line):
                yield number, target


def main():
    source, build = sys.argv[1], sys.argv[2]
    faults = []
    flash = os.path.join(build, "tarvel-flash")
    reference = open(os.path.join(source, "docs/tarvel-flash.md"), encoding="utf-8").read()
    manual = open(os.path.join(source, "packaging/man/tarvel-flash.1.scd"), encoding="utf-8").read()
    top = help_text(flash)
    commands = commands_of(top)
    if not commands:
        faults.append("tarvel-flash --help lists no commands")
    checked = 0
    for command, text in [("", top)] + [(c, help_text(flash, c)) for c in commands]:
        for option in sorted(options_of(text)):
            checked += 1
            if not re.search(re.escape(option) + r"(?![\w-])", reference):
                where = f"tarvel-flash {command} --help".replace("  ", " ")
                faults.append(f"{where} lists {option}, which docs/tarvel-flash.md does not name")
        if command and f"*{command}*" not in manual:
            faults.append(f"the command {command} is not in packaging/man/tarvel-flash.1.scd")
    sim_doc = open(os.path.join(source, "docs/simulator.md"), encoding="utf-8").read()
    for option in sorted(options_of(help_text(os.path.join(build, "tarvel-sim")))):
        checked += 1
        if not re.search(re.escape(option) + r"(?![\w-])", sim_doc):
            faults.append(f"tarvel-sim --help lists {option}, which docs/simulator.md does not name")
    pages = [os.path.join(source, "README.md")] + sorted(
        os.path.join(source, "docs", n) for n in os.listdir(os.path.join(source, "docs"))
        if n.endswith(".md"))
    link_count = 0
    for page in pages:
        for number, target in links(page):
            if re.match(r"^[a-z]+:", target):
                continue  # an address of the web, or mailto:
            link_count += 1
            file, _, anchor = target.partition("#")
            there = os.path.normpath(os.path.join(os.path.dirname(page), file)) if file else page
            where = f"{os.path.relpath(page, source)}:{number}"
            if not os.path.exists(there):
                faults.append(f"{where}: the link {target} names no file")
            elif anchor and there.endswith(".md") and anchor not in headings(there):
                faults.append(f"{where}: the link {target} names no heading of that page")
    for fault in faults:
        print("docs:", fault, file=sys.stderr)
    if faults:
        return 1
    print(f"docs: ok ({len(commands)} commands, {checked} options documented, "
          f"{link_count} links resolve)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
