#!/usr/bin/python3
"""The README, the operations guide and the manual page against each other and
against the settings' own list (kSettingVariables in src/settings.hpp, the
names envSetup reads):

- each document's tables of variables name every setting, and all three
  name the same variables;
- their exit-status tables name the same variables under status 1 and under
  status 2;
- within each document, a variable whose row says it refuses a start with
  status 1 (or stops with status 2) is named under that status.

Usage: consistency_test.py SOURCE_DIR
"""

import re
import sys
from pathlib import Path

ROOT = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parents[2])
NAME = re.compile(r"\b[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)*\b")


def settings_variables():
    header = (ROOT / "src/settings.hpp").read_text()
    found = re.search(r"kSettingVariables\s*=\s*\{(.*?)\};", header, re.S)
    if not found:
        sys.exit("src/settings.hpp: no kSettingVariables")
    return re.findall(r'"([A-Z0-9_]+)"', found.group(1))


def markdown_section(text, heading):
    """The lines of the section under heading, up to the next heading of its
    level or above."""
    lines = text.splitlines()
    level = heading.split()[0]
    start = lines.index(heading) + 1
    end = next((i for i in range(start, len(lines))
                if re.match(r"#{1,%d} " % len(level), lines[i])), len(lines))
    return lines[start:end]


def markdown_tables(lines, first_header):
    """Rows (lists of cells) of the tables whose first header cell is
    first_header."""
    rows, inside = [], False
    for line in lines:
        if not line.startswith("|"):
            inside = False
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not inside:
            inside = cells[0] == first_header
            continue
        if set(cells[0]) <= set("-: "):
            continue
        rows.append(cells)
    return rows


def backticked_names(cell):
    return [n for n in re.findall(r"`([^`]+)`", cell) if NAME.fullmatch(n)]


def roff_section(text, name):
    lines = text.splitlines()
    start = lines.index(".SH " + name) + 1
    end = next((i for i in range(start, len(lines)) if lines[i].startswith(".SH ")), len(lines))
    return lines[start:end]


def roff_entries(lines):
    """The .TP entries of a section: (tag line, body text)."""
    entries, i = [], 0
    while i < len(lines):
        if lines[i] == ".TP" and i + 1 < len(lines):
            body = []
            j = i + 2
            while j < len(lines) and lines[j] != ".TP":
                body.append(lines[j])
                j += 1
            entries.append((lines[i + 1], roff_text(body)))
            i = j
        else:
            i += 1
    return entries


def roff_text(lines):
    """The words of roff lines, macros and escapes dropped."""
    words = []
    for line in lines:
        if line.startswith(".\\\""):
            continue
        line = re.sub(r"^\.[A-Z]+\s*", "", line)
        line = line.replace("\\-", "-").replace("\\c", "").replace("\\&", "").replace('"', "")
        words.append(line)
    return " ".join(words)


class Document:
    def __init__(self, name):
        self.name = name
        self.variables = {}  # name: the text of its row
        self.statuses = {}   # status: its text


def readme():
    doc = Document("README.md")
    text = (ROOT / "README.md").read_text()
    for cells in markdown_tables(markdown_section(text, "## Configuration"), "Variable"):
        for name in backticked_names(cells[0]):
            doc.variables[name] = " ".join(cells[1:])
    for cells in markdown_tables(markdown_section(text, "## Output and exit statuses"), "Status"):
        doc.statuses[cells[0]] = " ".join(cells[1:])
    return doc


def operations():
    doc = Document("docs/operations.md")
    text = (ROOT / "docs/operations.md").read_text()
    for cells in markdown_tables(markdown_section(text, "## Configuring"), "Variable"):
        for name in backticked_names(cells[0]):
            doc.variables[name] = " ".join(cells[1:])
    for cells in markdown_tables(markdown_section(text, "## Exit statuses"), "Status"):
        doc.statuses[cells[0]] = " ".join(cells[1:])
    return doc


def manual():
    doc = Document("packaging/ipset-allowlist-agent.8")
    text = (ROOT / "packaging/ipset-allowlist-agent.8").read_text()
    for tag, body in roff_entries(roff_section(text, "ENVIRONMENT")):
        for name in NAME.findall(roff_text([tag])):
            doc.variables[name] = body
    for tag, body in roff_entries(roff_section(text, "EXIT STATUS")):
        doc.statuses[roff_text([tag]).strip()] = body
    return doc


def main():
    settings = settings_variables()
    docs = [readme(), operations(), manual()]
    problems = []
    for doc in docs:
        if not doc.variables:
            problems.append(f"{doc.name}: no table of variables found")
        for name in settings:
            if name not in doc.variables:
                problems.append(f"{doc.name}: no row for {name}, which the agent reads (src/settings.hpp)")
    for doc in docs:
        for other in docs:
            for name in sorted(set(other.variables) - set(doc.variables) - set(settings)):
                problems.append(f"{doc.name}: no row for {name}, which {other.name} lists")

    # The names that count in the status tables: every variable any table lists.
    vocabulary = set(settings).union(*(d.variables for d in docs))

    def named(text):
        return set(NAME.findall(text)) & vocabulary

    for status in ("1", "2"):
        for doc in docs:
            if status not in doc.statuses:
                problems.append(f"{doc.name}: no exit status {status}")
        present = [d for d in docs if status in d.statuses]
        for doc in present:
            for other in present:
                for name in sorted(named(other.statuses[status]) - named(doc.statuses[status])):
                    problems.append(f"{doc.name}: exit status {status} does not name {name}, "
                                    f"which {other.name} names there")
        for doc in present:
            for name, row in sorted(doc.variables.items()):
                if re.search(rf"\bstatus {status}\b", row) and name not in named(doc.statuses[status]):
                    problems.append(f"{doc.name}: the row of {name} says status {status}, "
                                    f"but exit status {status} does not name it")
    for line in problems:
        print(line)
    if problems:
        return 1
    print(f"{len(settings)} settings, {len(vocabulary)} variables and exit statuses 1 and 2 agree "
          f"in {', '.join(d.name for d in docs)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
